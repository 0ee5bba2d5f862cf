// The one busy lock over every operation that changes files. It is taken without
// waiting: a second such request is answered at once with the busy reply. A hold is a
// movable value, so a request can hand its hold to the background job it starts (a scan
// keeps the lock for its whole run) and the lock is released exactly once, whoever ends.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace ov::session {

class BusyLock;

class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(BusyHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  BusyHold& operator=(BusyHold&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { release(); }

  bool held() const { return lock_ != nullptr; }
  /// Gives the lock back now (a second call does nothing).
  inline void release();

 private:
  friend class BusyLock;
  explicit BusyHold(BusyLock* l) : lock_(l) {}
  BusyLock* lock_ = nullptr;
};

class BusyLock {
 public:
  /// A hold when the lock was free, else absent. Never waits.
  std::optional<BusyHold> try_hold() {
    bool expect = false;
    if (!busy_.compare_exchange_strong(expect, true)) return std::nullopt;
    return BusyHold(this);
  }
  bool held() const { return busy_.load(); }

 private:
  friend class BusyHold;
  std::atomic<bool> busy_{false};
};

inline void BusyHold::release() {
  if (lock_) std::exchange(lock_, nullptr)->busy_.store(false);
}

}  // namespace ov::session
