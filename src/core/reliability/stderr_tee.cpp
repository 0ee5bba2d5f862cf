#include "core/reliability/stderr_tee.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/text.h"
#include "core/reliability/logging.h"
#include "core/reliability/signal_safe.h"

namespace ov {

namespace {

constexpr const char* READER_NAME = "lm-stderr";

// A line longer than this is logged in pieces.
constexpr size_t LINE_CAP = 8192;

struct Tee {
  std::mutex mu;  // one pump at a time keeps chunks and lines in order
  bool stopped = false;
};

// The line being assembled lives in static storage, not in a std::string, so that the
// fatal-signal handler can still log a last partial line.
char g_partial[LINE_CAP];
std::atomic<size_t> g_partial_len{0};

Tee& the_tee() {
  static Tee* tee = new Tee;  // never destroyed: exit handlers still drain through it
  return *tee;
}

std::atomic<bool> g_installed{false};
std::atomic<bool> g_active{false};
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_orig_fd{-1};
std::atomic<bool> g_pumping{false};  // a chunk is between the pipe and its destinations
// Set by a signal handler that drains the pipe itself: the reader stops before its next read,
// so the two never take the same bytes or touch the unfinished line at once. The reader
// raises g_pumping before it looks at this flag and the handler raises this flag before it
// looks at g_pumping (both sequentially consistent), so one of them always sees the other.
std::atomic<bool> g_signal_drain{false};
std::atomic<pid_t> g_reader_tid{0};

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return trim(s).empty();
  return true;
}

void emit(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  if (!blank(line)) log_info_as(READER_NAME, line);
}

// Adds a chunk to the line being assembled, logging every line it completes.
// REQUIRES: the tee's mutex held.
void take(const char* p, size_t n) {
  size_t len = g_partial_len.load();
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n' || len == LINE_CAP) {
      emit(std::string_view(g_partial, len));
      len = 0;
      if (p[i] == '\n') continue;
    }
    g_partial[len++] = p[i];
  }
  g_partial_len.store(len);
}

// REQUIRES: the tee's mutex held.
void flush_partial() {
  emit(std::string_view(g_partial, g_partial_len.load()));
  g_partial_len.store(0);
}

// Reads until the pipe is empty. REQUIRES: the tee's mutex held. False at end of file.
bool pump() {
  int fd = g_read_fd.load();
  char buf[16384];
  for (;;) {
    g_pumping.store(true);
    if (g_signal_drain.load()) {
      g_pumping.store(false);
      return true;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sigsafe::write_all(g_orig_fd.load(), buf, static_cast<size_t>(n));
      take(buf, static_cast<size_t>(n));
      continue;
    }
    g_pumping.store(false);
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN: drained
  }
}

void reader() {
  pthread_setname_np(pthread_self(), READER_NAME);
  g_reader_tid.store(::gettid());
  // A closed terminal must not kill the program through this thread: the write just fails.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Tee& t = the_tee();
  for (;;) {
    pollfd p{g_read_fd.load(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.stopped || g_signal_drain.load()) return;
    if (!pump()) {
      flush_partial();
      return;
    }
  }
}

void drain_at_exit() { drain_stderr_tee(true); }

}  // namespace

void install_stderr_tee() {
  if (g_installed.exchange(true)) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  int orig = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (orig < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  g_orig_fd.store(orig);
  g_read_fd.store(p[0]);
  std::fflush(stderr);
  // fd 2 is the write end from now on; dup2 leaves it inheritable, like any standard error.
  if (::dup2(p[1], 2) < 0) {
    ::close(p[0]);
    ::close(p[1]);
    ::close(orig);
    g_read_fd.store(-1);
    return;
  }
  ::close(p[1]);
  try {
    std::thread(reader).detach();
  } catch (...) {
    ::dup2(orig, 2);
    return;
  }
  g_active.store(true);
  std::atexit(drain_at_exit);
  std::at_quick_exit(drain_at_exit);
}

bool stderr_tee_active() { return g_active.load(); }

void drain_stderr_tee(bool final) {
  if (!g_active.load()) return;
  Tee& t = the_tee();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.stopped) return;
  if (final) {
    std::fflush(stderr);
    // Back to the terminal first: everything written before this point is then in the pipe.
    ::dup2(g_orig_fd.load(), 2);
  }
  bool open = pump();
  if (final || !open) {
    flush_partial();
    t.stopped = true;
    g_active.store(false);
  }
}

void drain_stderr_tee_signal_safe(int wait_ms) {
  int fd = g_read_fd.load();
  if (fd < 0 || !g_active.load()) return;
  g_signal_drain.store(true);
  if (g_reader_tid.load() != ::gettid()) {
    for (int i = 0; i < wait_ms && g_pumping.load(); ++i) {
      timespec ms{0, 1000000};
      ::nanosleep(&ms, nullptr);
    }
    // Still busy (stuck writing to the terminal, say): leave the pipe and the line alone
    // rather than race it.
    if (g_pumping.load()) return;
  }
  static char line[LINE_CAP];  // static: the alternate signal stack is small
  static size_t used = 0;
  // The reader's unfinished line comes first.
  used = g_partial_len.exchange(0);
  std::memcpy(line, g_partial, used);
  auto flush_line = [] {
    size_t n = used;
    while (n && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) --n;
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) any = line[i] != ' ' && line[i] != '\t';
    if (any) log_line_signal_safe("INFO", READER_NAME, line, n);
    used = 0;
  };
  char buf[2048];
  for (int rounds = 0; rounds < 64; ++rounds) {  // bounded: a writer may still be writing
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sigsafe::write_all(g_orig_fd.load(), buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || used == LINE_CAP) flush_line();
      if (buf[i] != '\n') line[used++] = buf[i];
    }
  }
  if (used) flush_line();
}

}  // namespace ov
