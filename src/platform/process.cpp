#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ov {

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    i = j + 1;
  }
  return std::nullopt;
}

namespace {

// A child that exits without reading its input must not kill us with SIGPIPE: block it for
// this thread during the write and take back the one the write raised, if any.
ssize_t write_no_sigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult r;
  if (argv.empty()) {
    r.error = "no program";
    return r;
  }
  auto exe = find_on_path(argv[0]);
  if (!exe) {
    r.error = argv[0] + ": not found";
    return r;
  }
  int out_p[2], err_p[2], in_p[2];
  if (::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC) || ::pipe2(in_p, O_CLOEXEC)) {
    r.error = std::strerror(errno);
    return r;
  }
  std::vector<std::string> args = argv;
  std::string prog = *exe;
  bool self_nice = false;
  if (opts.lowest_priority) {
    if (::access("/usr/bin/nice", X_OK) == 0) {
      args.insert(args.begin(), {"/usr/bin/nice", "-n", "19"});
      args[3] = *exe;
      prog = "/usr/bin/nice";
    } else {
      self_nice = true;
    }
  }
  int devnull = -1;
  if (opts.discard_output) devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Only async-signal-safe calls between fork and exec: other threads may hold locks.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so a time-out stops the whole tree
    ::dup2(in_p[0], 0);
    ::dup2(devnull >= 0 ? devnull : out_p[1], 1);
    ::dup2(devnull >= 0 ? devnull : err_p[1], 2);
    if (self_nice) ::setpriority(PRIO_PROCESS, 0, 19);
    ::execve(prog.c_str(), cargv.data(), environ);
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here: no race with an early kill
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    r.error = std::strerror(errno);
    ::close(in_p[1]);
    ::close(out_p[0]);
    ::close(err_p[0]);
    return r;
  }
  r.started = true;

  // Standard input is written in the same poll loop so a chatty child never deadlocks us.
  std::string input = opts.input.value_or("");
  size_t in_off = 0;
  int in_fd = in_p[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto t_end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long long>(opts.timeout_s * 1000));
  int fds[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  // With output discarded the pipes' write ends are already closed: nothing to read.
  bool open_[2] = {devnull < 0, devnull < 0};
  char buf[65536];
  while (open_[0] || open_[1] || in_fd >= 0) {
    pollfd pf[3];
    int np = 0;
    int map[3];
    for (int k = 0; k < 2; ++k)
      if (open_[k]) {
        pf[np] = {fds[k], POLLIN, 0};
        map[np++] = k;
      }
    if (in_fd >= 0) {
      pf[np] = {in_fd, POLLOUT, 0};
      map[np++] = 2;
    }
    int wait_ms = 200;
    if (opts.abort && opts.abort->load()) {
      ::kill(-pid, SIGKILL);
      break;
    }
    if (opts.timeout_s > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 200));
    }
    int pr = ::poll(pf, static_cast<nfds_t>(np), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < np && pr > 0; ++i) {
      if (!pf[i].revents) continue;
      int k = map[i];
      if (k == 2) {
        ssize_t w = write_no_sigpipe(in_fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) in_off = input.size();
        if (in_off >= input.size() || (pf[i].revents & (POLLERR | POLLHUP))) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t n = ::read(fds[k], buf, sizeof buf);
      if (n > 0) {
        size_t room = opts.max_output > sinks[k]->size() ? opts.max_output - sinks[k]->size() : 0;
        sinks[k]->append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open_[k] = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_p[0]);
  ::close(err_p[0]);
  int st = 0;
  // The streams are closed, but the child may still run (it may have closed them itself):
  // the time limit and the abort flag still hold while waiting for its exit.
  bool reaped = false;
  for (int nap_ms = 1; !r.timed_out && (opts.timeout_s > 0 || opts.abort);) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (opts.abort && opts.abort->load()) {
      ::kill(-pid, SIGKILL);
      break;
    }
    if (opts.timeout_s > 0 && std::chrono::steady_clock::now() >= t_end) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    ::usleep(static_cast<useconds_t>(nap_ms) * 1000);
    nap_ms = std::min(nap_ms * 2, 20);
  }
  while (!reaped && ::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace ov
