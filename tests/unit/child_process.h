// Runs a piece of a test in a forked child, for what must not happen to the test runner
// itself: swapping its standard error, crashing, ending the process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace ovt {

struct ChildEnd {
  bool exited = false;  // ended through exit/_exit (status), else by a signal
  int status = -1;
  int signal = 0;
  bool timed_out = false;  // still running at the deadline: killed, and the test failed
};

/// Waits for the child `pid` up to `seconds`; past that it is killed (SIGKILL), reaped, and the
/// running test fails, so a hung child cannot hang the whole run.
inline ChildEnd wait_child(pid_t pid, double seconds = 120) {
  ChildEnd end;
  if (pid < 0) return end;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &st, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      end.timed_out = true;
      ADD_FAILURE() << "forked child " << pid << " still running after " << seconds << " s; killed";
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r != pid) return end;
  if (WIFEXITED(st)) {
    end.exited = true;
    end.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    end.signal = WTERMSIG(st);
  }
  return end;
}

/// Forks; the child runs `body` and then _exit(0) unless `body` ended it otherwise. The child
/// is waited for as wait_child does.
inline ChildEnd run_in_child(const std::function<void()>& body, double seconds = 120) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return wait_child(pid, seconds);
}

}  // namespace ovt
