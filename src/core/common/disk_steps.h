// Pieces every unit that writes the user's files shares: an owned file descriptor, the
// system error for an errno, and the seam through which tests fail one named disk step.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

namespace ov {

/// Owns an open descriptor (or -1) and closes it once.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

/// Throws the system error for `err` (EIO when it is 0) naming `what`.
[[noreturn]] inline void throw_errno(int err, const std::string& what) {
  throw std::system_error(err ? err : EIO, std::generic_category(), what);
}

/// A test's hook over the named disk steps of one unit: it answers the errno a step should
/// fail with, or 0 to go on. Unset (the program's case) a step costs one atomic load.
template <class Step>
class FaultSeam {
 public:
  using Hook = std::function<int(Step, const std::string& path)>;
  void set(Hook hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
    set_.store(static_cast<bool>(hook_), std::memory_order_release);
  }
  /// The errno the test wants for this step; 0: go on as usual.
  int injected(Step s, const std::string& path) const {
    if (!set_.load(std::memory_order_acquire)) return 0;
    Hook h;
    {
      std::lock_guard<std::mutex> l(mu_);
      h = hook_;
    }
    return h ? h(s, path) : 0;
  }
  /// Throws the injected error, if any, as the step's system error.
  void step(Step s, const std::string& path) const {
    if (int err = injected(s, path)) throw std::system_error(err, std::generic_category(), path);
  }

 private:
  mutable std::mutex mu_;
  Hook hook_;
  std::atomic<bool> set_{false};
};

}  // namespace ov
