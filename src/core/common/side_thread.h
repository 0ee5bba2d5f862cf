// A helper thread of one operation: it starts at once and is joined when the object goes,
// however the operation ends, so it never outlives the data it works on. What its work
// throws is kept and rethrown by join().
#pragma once

#include <pthread.h>

#include <exception>
#include <thread>
#include <utility>

namespace ov {

class SideThread {
 public:
  /// Runs `work` on a new thread named `name` (at most 15 characters).
  template <class Fn>
  SideThread(const char* name, Fn work)
      : thread_([this, name, work = std::move(work)]() mutable {
          pthread_setname_np(pthread_self(), name);
          try {
            work();
          } catch (...) {
            failed_ = std::current_exception();
          }
        }) {}
  ~SideThread() {
    if (thread_.joinable()) thread_.join();
  }
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  /// Waits for the work; rethrows what it threw.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  std::exception_ptr failed_;  // before the thread, which may set it as soon as it starts
  std::thread thread_;
};

}  // namespace ov
