// The one way the program runs another program: arguments as a vector (never a shell),
// output captured, an optional time limit and the lowest scheduling priority on request.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace ov {

struct RunResult {
  bool started = false;   // false when the program could not be run at all
  bool timed_out = false; // killed at the time limit
  int status = -1;        // exit status, or -1 when killed by a signal
  std::string out, err;   // captured standard output and error
  std::string error;      // why it could not start
};

struct RunOptions {
  double timeout_s = 0;          // 0 means no limit
  bool lowest_priority = false;  // through /usr/bin/nice -n 19, else the child lowers its own
  const std::atomic<bool>* abort = nullptr;  // when it turns true the child is killed
  std::optional<std::string> input;  // written to standard input
  size_t max_output = 64u << 20;     // bytes kept of each stream
  // Output goes to /dev/null and only the exit is awaited: for tools that leave a daemon
  // behind holding their output open (clipboard owners).
  bool discard_output = false;
};

/// Runs argv[0] (looked up on PATH when it has no slash) with the arguments.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts = {});

/// The full path of a program on PATH, or absent.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace ov
