// The shared progress record of the running scan. Written by the scan thread and its
// readers, read by the progress endpoint without stopping them: every field is a whole
// value (atomics for numbers, a locked copy for texts), so no reader sees a torn value.
#pragma once

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ov {

/// A text field written and read whole.
class SharedText {
 public:
  void set(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
  }
  std::string get() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

/// Seconds since the epoch, as a real number.
double now_seconds();

struct Progress {
  enum Stage { kIdle = 0, kCounting, kScanning, kDone };
  std::atomic<int> stage{kIdle};
  std::atomic<long long> counted{0}, songs_total{0};
  std::atomic<double> scan_t0{NAN}, bar_t0{NAN}, elapsed_s{NAN};

  SharedText phase;   // the phase text shown to the user
  SharedText folder;  // the folder of the record read last
  SharedText pk;      // time-left phase key; "walk" before the first phase

  std::atomic<long long> seen{0}, n{0}, total{0}, collide{0}, c320{0}, cached{0};
  std::atomic<double> t0{NAN};
  std::atomic<long long> cache_hits{0}, rd_n{0};
  std::atomic<double> rd_t0{NAN};  // NaN while no real read started
  std::atomic<bool> slow_drive{false}, quick{false}, fake_on{false};

  /// Start and end (NaN until over) of each time-left phase, and its units.
  struct PhaseTimes {
    double start = NAN, end = NAN;
    long long units = 0;
  };
  std::map<std::string, PhaseTimes> eta_phases() const;

  // --- stage changes ---
  /// stage "counting"; counters and the bar cleared; scan_t0 = now.
  void start(double now);
  /// stage "scanning"; counted and songs_total = files; bar_t0 = now.
  void set_counted(long long files, double now);
  /// stage "done"; elapsed_s = now - scan_t0 rounded to one decimal.
  void done(double now);
  /// Ends the current time-left phase and starts `key` with `units`.
  void phase_begin(const std::string& key, long long units, double now);

 private:
  mutable std::mutex eta_mu_;
  std::map<std::string, PhaseTimes> eta_;
};

/// The process-wide progress record.
extern Progress PROG;

}  // namespace ov
