// The owner of every long-lived thread of the process: the scan started from the pages
// today, the background workers of later features tomorrow. A job is named (the name is
// its thread's name in log lines), started through one call and always joined: stopping
// sets the process's cancel flag, waits for the jobs to finish up to a deadline, then
// joins them. Nothing is ever detached, so no thread outlives the objects it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::session {

class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  /// Stops and joins every job.
  ~Jobs();

  /// Runs `fn` on a new thread named `name` (at most 15 bytes shown). An exception that
  /// leaves `fn` is logged, never lost. Finished jobs are joined on the next start.
  /// `stop`, when given, asks `fn` to end early (a job with its own stop flag, which the
  /// process's cancel flag does not reach); stop_all and stop call it.
  void start(const std::string& name, std::function<void()> fn, std::function<void()> stop = {});
  /// Sets the cancel flag, waits up to `deadline` for the jobs to end, then joins them
  /// (a job past its deadline is logged by name and still joined: threads are never
  /// killed, and every job polls the cancel flag). Answers whether all ended in time.
  bool stop_all(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// Asks the jobs named `name` to stop (their stop function; the cancel flag is left
  /// alone, so other jobs go on), waits up to `deadline` for them, then joins them.
  bool stop(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// Names of the jobs still running.
  std::vector<std::string> running() const;

 private:
  struct Job {
    std::string name;
    std::thread thread;
    std::function<void()> stop;
    bool done = false;
  };
  void reap();  // REQUIRES: mu_ not held; joins finished jobs

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Job> jobs_;
};

}  // namespace ov::session
