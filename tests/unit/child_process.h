// Runs a piece of a test in a forked child, for what must not happen to the test runner
// itself: swapping its standard error, crashing, ending the process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace ovt {

struct ChildEnd {
  bool exited = false;  // ended through exit/_exit (status), else by a signal
  int status = -1;
  int signal = 0;
};

/// Forks; the child runs `body` and then _exit(0) unless `body` ended it otherwise.
inline ChildEnd run_in_child(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  ChildEnd end;
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return end;
  if (WIFEXITED(st)) {
    end.exited = true;
    end.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    end.signal = WTERMSIG(st);
  }
  return end;
}

}  // namespace ovt
