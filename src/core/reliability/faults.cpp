#include "core/reliability/faults.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/reliability/logging.h"
#include "core/reliability/signal_safe.h"
#include "core/reliability/stderr_tee.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS};
// 64 KiB: room for the handler's buffers and backtrace() even when the thread's own stack is gone.
constexpr size_t ALT_STACK_BYTES = 64 * 1024;
// Bounds on asking the other threads for their stacks: a thread that blocks the dump signal
// or is stuck must not keep a crashing process alive.
constexpr int DUMP_WAIT_PER_THREAD_MS = 250;
constexpr int DUMP_WAIT_TOTAL_MS = 3000;
constexpr int MAX_FRAMES = 64;

std::atomic<int> g_fault_fd{-1};
std::atomic<int> g_task_dir_fd{-1};
std::atomic<bool> g_installed{false};
int g_dump_signal = 0;
std::atomic<pid_t> g_dump_target{0};
std::atomic<pid_t> g_dump_done{0};
std::atomic<pid_t> g_crashing{0};
char g_default_name[16];  // what an unnamed thread is called by the kernel: the program's name

pid_t tid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    default: return "signal";
  }
}

// The kernel's name of a thread, read from /proc (open/read/close are async-signal-safe).
void thread_comm(pid_t tid, char* out, size_t cap) {
  out[0] = '\0';
  sigsafe::Buf path;
  path.add("/proc/self/task/");
  path.add_num(static_cast<uint64_t>(tid));
  path.add("/comm");
  path.add_char('\0');
  int fd = ::open(path.data, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, out, cap - 1);
  ::close(fd);
  if (n <= 0) n = 0;
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\0')) --n;
  out[n] = '\0';
}

// The name log lines use (see log_thread_name), built without allocation.
void log_name(pid_t tid, const char* comm, sigsafe::Buf& out) {
  if (comm[0] && std::strcmp(comm, g_default_name) != 0) {
    out.add(comm);
  } else if (tid == ::getpid()) {
    out.add("main");
  } else {
    out.add("thread-");
    out.add_num(static_cast<uint64_t>(tid));
  }
  out.add_char('\0');
}

void thread_header(int fd, const char* title, pid_t tid) {
  char name[32];
  thread_comm(tid, name, sizeof name);
  sigsafe::Buf b;
  b.add(title);
  b.add(" thread ");
  b.add_num(static_cast<uint64_t>(tid));
  b.add(" \"");
  b.add(name);
  b.add("\":\n");
  sigsafe::write_buf(fd, b);
}

// Not inlined, so that `skip` counts frames reliably: this one plus the handler.
__attribute__((noinline)) void write_stack(int fd, int skip) {
  void* frames[MAX_FRAMES];
  int n = ::backtrace(frames, MAX_FRAMES);
  if (n > skip) ::backtrace_symbols_fd(frames + skip, n - skip, fd);
}

void dump_handler(int, siginfo_t*, void*) {
  int saved = errno;
  pid_t me = tid_now();
  int fd = g_fault_fd.load();
  if (g_dump_target.load() == me && fd >= 0) {
    thread_header(fd, "---", me);
    write_stack(fd, 2);
    g_dump_done.store(me);
  }
  errno = saved;
}

struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

void dump_other_threads(int fd, pid_t me) {
  int dir = g_task_dir_fd.load();
  if (dir < 0 || g_dump_signal == 0) return;
  if (::lseek(dir, 0, SEEK_SET) != 0) return;
  pid_t pid = ::getpid();
  int budget = DUMP_WAIT_TOTAL_MS;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t tid = 0;
      bool digits = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c && digits; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        else tid = tid * 10 + (*c - '0');
      }
      if (!digits || tid == me) continue;
      g_dump_done.store(0);
      g_dump_target.store(tid);
      if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) == 0) {
        int waited = 0;
        while (g_dump_done.load() != tid && waited < DUMP_WAIT_PER_THREAD_MS && budget > 0) {
          sleep_ms(1);
          ++waited;
          --budget;
        }
        if (g_dump_done.load() != tid) {
          sigsafe::Buf b;
          b.add("--- thread ");
          b.add_num(static_cast<uint64_t>(tid));
          b.add(" did not answer\n");
          sigsafe::write_buf(fd, b);
        }
      }
      g_dump_target.store(0);
    }
  }
}

void fatal_handler(int sig, siginfo_t* info, void*) {
  pid_t me = tid_now();
  pid_t expected = 0;
  if (g_crashing.compare_exchange_strong(expected, me)) {
    drain_stderr_tee_signal_safe(100);
    int fd = g_fault_fd.load();
    char name[32];
    thread_comm(me, name, sizeof name);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (fd >= 0) {
      sigsafe::Buf h;
      h.add("\n=== ");
      h.add_time(now.tv_sec, 0);
      h.add(" UTC: fatal signal ");
      h.add(signal_name(sig));
      h.add(" (");
      h.add_num(static_cast<uint64_t>(sig));
      h.add(") in pid ");
      h.add_num(static_cast<uint64_t>(::getpid()));
      if ((sig == SIGSEGV || sig == SIGBUS) && info) {
        h.add(", fault address ");
        h.add_hex(reinterpret_cast<uintptr_t>(info->si_addr));
      }
      h.add(" ===\n");
      sigsafe::write_buf(fd, h);
      thread_header(fd, "--- crashing", me);
      write_stack(fd, 2);
      dump_other_threads(fd, me);
      sigsafe::write_all(fd, "=== end ===\n", 12);
      ::fsync(fd);
    }
    sigsafe::Buf m;
    m.add("fatal signal ");
    m.add(signal_name(sig));
    m.add("; the stacks are in faults.log");
    sigsafe::Buf who;
    log_name(me, name, who);
    log_line_signal_safe("ERROR", who.data, m.data, m.n);
    // Lines written to standard error while we wrote the stacks.
    drain_stderr_tee_signal_safe(200);
  } else if (expected != me) {
    // Another thread is already reporting; it ends the process shortly.
    sleep_ms(10000);
  }
  // The default action, re-raised: the exit status shows the real signal. The signal stays
  // blocked until this handler returns, then kills the process.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), me, sig);
}

// SIGTERM, SIGHUP or Ctrl+C left at their default: the process would end before the tee's
// reader passed on the last lines. Drain them, then end the same way.
void quit_handler(int sig) {
  drain_stderr_tee_signal_safe(100);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), tid_now(), sig);
}

}  // namespace

void* install_alt_stack() {
  stack_t old{};
  if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return nullptr;
  void* mem = std::malloc(ALT_STACK_BYTES);
  if (!mem) return nullptr;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = ALT_STACK_BYTES;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return nullptr;
  }
  return mem;
}

void remove_alt_stack(void* stack) {
  if (!stack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  std::free(stack);
}

void install_fault_handler(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  int fd = ::open((folder / "faults.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int old = g_fault_fd.exchange(fd);
  if (old >= 0) ::close(old);
  if (g_installed.exchange(true)) return;

  std::strncpy(g_default_name, program_invocation_short_name, sizeof g_default_name - 1);
  // backtrace() loads libgcc on first use, which allocates: do it now, not in the handler.
  void* warm[4];
  ::backtrace(warm, 4);
  g_task_dir_fd.store(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  install_alt_stack();  // the installing (main) thread keeps it for life

  g_dump_signal = SIGRTMIN + 6;
  struct sigaction dump{};
  dump.sa_sigaction = dump_handler;
  dump.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(g_dump_signal, &dump, nullptr);

  struct sigaction fatal{};
  fatal.sa_sigaction = fatal_handler;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (int s : FATAL_SIGNALS) ::sigaction(s, &fatal, nullptr);

  for (int s : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old{};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction quit{};
    quit.sa_handler = quit_handler;
    quit.sa_flags = SA_ONSTACK;
    sigemptyset(&quit.sa_mask);
    ::sigaction(s, &quit, nullptr);
  }
}

}  // namespace ov
