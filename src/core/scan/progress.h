// The shared progress record of the running scan, and the figures the start page shows
// from it: the bar that only moves forward, "X of Y songs", a smoothed time left that
// stays hidden until it can be trusted, and the time a finished scan took.
//
// Written by the scan thread and its readers, read by the progress endpoint without
// stopping them: every field is a whole value (atomics for numbers, a locked copy for
// texts and the small maps), so no reader ever sees a torn value. Every operation that
// depends on time takes `now` (seconds since the epoch) so tests can inject a clock.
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

/// Learned costs per unit of the phases after reading tags (ratios to the tag cost, except
/// fake320 in seconds per file).
struct EtaRates {
  double hash = 0.15, group = 0.02, build = 0.06, fake320 = 0.018;
  double get(const std::string& key) const;
};

/// What the page is sent about the bar.
struct ProgressSnapshot {
  std::string stage = "idle";
  long long counted = 0, done = 0, total = 0;
  std::optional<double> pct, eta_s, elapsed_s;
  std::string eta_text, label, elapsed_text;
  bool scanning = false;  // the three fields below are sent only while scanning
  bool slow_drive = false, quick = false;
  long long cache_hits = 0;
};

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
  EtaRates rates() const;

  // --- the bar ---
  /// stage "counting"; counters and the bar cleared; scan_t0 = now.
  void start(double now);
  /// stage "scanning"; counted and songs_total = files; bar_t0 = now; smoothing cleared.
  void set_counted(long long files, double now);
  /// stage "done"; elapsed_s = now - scan_t0 rounded to one decimal (0 without a start).
  void done(double now);
  /// Percent of the bar (two decimals).
  double percent() const;
  /// Whether enough songs were read for a time left to be shown.
  bool enough_samples() const;
  /// The page's figures; updates the smoothing state.
  ProgressSnapshot snapshot(double now);

  // --- the time-left estimate ---
  /// Resets the estimate's fields for a new scan; costs come from `folder`/eta_rates.json.
  void eta_begin(const std::string& folder, bool fake_on);
  /// Ends the current time-left phase and starts `key` with `units`.
  void phase_begin(const std::string& key, long long units, double now);
  /// Seconds left, or absent while there is not enough signal.
  std::optional<double> estimate(double now) const;
  /// Learns this scan's costs and saves them in `folder`; absent when nothing was learned.
  std::optional<EtaRates> eta_finish(const std::string& folder, double now);

 private:
  std::optional<double> tag_cost(double now) const;  // REQUIRES: eta_mu_ held
  mutable std::mutex eta_mu_;
  std::map<std::string, PhaseTimes> eta_;
  EtaRates rates_;
  struct Ema {
    bool set = false;
    double t = 0, pct = 0;
    std::optional<double> rate;
  } ema_;
};

/// The process-wide progress record.
extern Progress PROG;

/// The time-left text: "less than a minute left", "about 2 min left", "about 1 hr 30 min left".
std::string fmt_left(double seconds);
/// The elapsed text: "42 s", "1 min 15 s", "1 hr 3 min".
std::string fmt_elapsed(double seconds);
/// Costs: defaults, replaced by the saved ones in `folder`/eta_rates.json.
EtaRates load_rates(const std::string& folder);

}  // namespace ov
