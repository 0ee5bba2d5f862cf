/*
 * Keeps the state of a running scan, turns it into a bar percentage and a time left, and learns
 * what each phase costs for later scans. The stage moves from counting to scanning to done, while
 * phases opened by phase_begin set the current key, its units and its start and end times. There
 * are two separate time estimates: snapshot smooths the speed of the bar itself, and estimate adds
 * up remaining units times cost per phase. The phase times, costs and smoothing state are guarded
 * by eta_mu_; the counters are read without it. eta_begin must precede the phases, since it clears
 * their times, and eta_finish closes the last one and saves the costs.
 */
#include "core/scan/progress.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/common/numbers.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov {

Progress PROG;

namespace {

// lo and hi are percentages of the whole bar. The bands join end to end, and tags must stay first
// because percent falls back to the first entry.
struct Band {
  const char* key;
  double lo, hi;
};
// The share of the bar each phase fills; phases that do not run are jumped over.
constexpr Band BANDS[] = {{"tags", 0, 88}, {"hash", 88, 93}, {"group", 93, 95}, {"fake320", 95, 98},
                          {"build", 98, 99.5}};
// estimate adds the cost of the phases listed after the current one, so this must be the order in
// which they run.
constexpr const char* ORDER[] = {"tags", "hash", "group", "fake320", "build"};
constexpr double HIDE_S = 3.0;       // no time left during the bar's first seconds
constexpr double MIN_FRAC = 0.03;    // songs to read before a time left is shown...
constexpr long long MIN_FLOOR = 100;
constexpr long long MIN_CAP = 1500;
constexpr double TAU = 6.0;          // smoothing time constant, seconds
constexpr double ALPHA = 0.5;        // weight of a scan's observed cost when learning

const Band* band_of(const std::string& key) {
  for (const auto& b : BANDS)
    if (key == b.key) return &b;
  return nullptr;
}

bool in_order(const std::string& key) {
  for (const char* k : ORDER)
    if (key == k) return true;
  return false;
}

}  // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The hash, group and build costs are multiples of the time to read one song's tags, so they scale
// with the speed of the drive; fake320 is in plain seconds per unit. An unknown key costs 0.
double EtaRates::get(const std::string& key) const {
  if (key == "hash") return hash;
  if (key == "group") return group;
  if (key == "build") return build;
  if (key == "fake320") return fake320;
  return 0;
}

std::map<std::string, Progress::PhaseTimes> Progress::eta_phases() const {
  std::lock_guard<std::mutex> l(eta_mu_);
  return eta_;
}

EtaRates Progress::rates() const {
  std::lock_guard<std::mutex> l(eta_mu_);
  return rates_;
}

// NAN marks a time that is not known yet: without bar_t0 no time left is worked out, and without
// elapsed_s no elapsed time is reported. The seen counter is not reset here but in eta_begin.
void Progress::start(double now) {
  stage = kCounting;
  counted = 0;
  songs_total = 0;
  scan_t0 = now;
  bar_t0 = NAN;
  elapsed_s = NAN;
  std::lock_guard<std::mutex> l(eta_mu_);
  ema_ = {};
}

void Progress::set_counted(long long files, double now) {
  stage = kScanning;
  counted = files;
  songs_total = files;
  bar_t0 = now;
  std::lock_guard<std::mutex> l(eta_mu_);
  // Dropping the smoothing state makes the next poll take its first speed from the new bar_t0.
  ema_ = {};
}

void Progress::done(double now) {
  stage = kDone;
  double t0v = scan_t0.load();
  elapsed_s = std::isnan(t0v) ? 0.0 : round_places(now - t0v, 1);
}

// Before the first phase the key is "walk", which has no band, so it is treated as tags. That band
// advances by seen, the later ones by n: 500 of 1000 songs seen gives 44, and fake320 at 40 of 80
// gives 96.5. A total of zero leaves the bar at the start of its band.
double Progress::percent() const {
  std::string key = pk.get();
  const Band* b = band_of(key);
  double frac;
  if (!b || key == "tags") {
    b = &BANDS[0];
    long long tot = songs_total.load();
    if (!tot) tot = total.load();
    frac = tot > 0 ? std::min(1.0, static_cast<double>(seen.load()) / static_cast<double>(tot)) : 0.0;
  } else {
    long long tot = total.load();
    frac = tot > 0 ? std::min(1.0, static_cast<double>(n.load()) / static_cast<double>(tot)) : 0.0;
  }
  return round_places(b->lo + (b->hi - b->lo) * frac, 2);
}

bool Progress::enough_samples() const {
  std::string key = pk.get();
  if (key != "tags" && band_of(key)) return true;  // past reading tags
  long long tot = songs_total.load();
  if (!tot) tot = total.load();
  // Three percent of the songs, held between 100 and 1500 but never above the total: 1000 songs
  // need 100, 10,000 need 300, 100,000 need 1500, and 40 need all 40.
  long long need = std::min(tot, std::max(MIN_FLOOR, std::min(MIN_CAP, static_cast<long long>(static_cast<double>(tot) * MIN_FRAC))));
  return seen.load() >= need;
}

// Not a plain read: each poll during scanning may advance the shared smoothing state, which is why
// it takes the lock.
ProgressSnapshot Progress::snapshot(double now) {
  ProgressSnapshot s;
  int st = stage.load();
  s.counted = counted.load();
  s.total = songs_total.load();
  s.elapsed_s = std::isnan(elapsed_s.load()) ? std::nullopt : std::optional<double>(elapsed_s.load());
  if (st == kCounting) {
    s.stage = "counting";
    s.label = "Counting songs\u2026 " + with_commas(s.counted) + " found";
  } else if (st == kScanning) {
    s.stage = "scanning";
    double p = percent();
    s.pct = p;
    s.done = std::min(seen.load(), s.total);
    s.label = with_commas(s.done) + " of " + with_commas(s.total) + " songs";
    s.scanning = true;
    s.slow_drive = slow_drive.load();
    s.quick = quick.load();
    s.cache_hits = cache_hits.load();
    std::optional<double> left;
    double b0 = bar_t0.load();
    if (!std::isnan(b0)) {
      std::lock_guard<std::mutex> l(eta_mu_);
      if (!ema_.set) {
        ema_.set = true;
        ema_.t = now;
        ema_.pct = p;
        // The first poll has no earlier one to compare with, so it starts from the average speed
        // since the bar began, in percent per second. At zero percent the speed stays absent and a
        // later poll supplies it.
        ema_.rate = (p > 0 && now - b0 > 0) ? std::optional<double>(p / (now - b0)) : std::nullopt;
      } else {
        double dt = now - ema_.t;
        if (dt >= 0.2) {  // closer polls change nothing, so two pollers count as one
          // A bar that steps back counts as standing still, not as a negative speed.
          double inst = std::max(0.0, (p - ema_.pct) / dt);
          // The weight grows with the gap between polls, so the smoothing hardly depends on how
          // often callers ask: a 1 s gap gives the new speed about 15%, a 6 s gap about 63%.
          double w = 1 - std::exp(-dt / TAU);
          ema_.rate = ema_.rate ? *ema_.rate + w * (inst - *ema_.rate) : inst;
          ema_.t = now;
          ema_.pct = p;
        }
      }
      bool hidden = now - b0 < HIDE_S || !ema_.rate || *ema_.rate <= 0;
      // At 40% and 0.5 percent per second, the remaining 60 take 120 s.
      if (!hidden) left = std::max(0.0, (100 - p) / *ema_.rate);
    }
    if (left && enough_samples()) {
      s.eta_s = round_places(*left, 1);
      s.eta_text = fmt_left(*left);
    }
  } else if (st == kDone) {
    s.stage = "done";
    s.pct = 100;
    s.done = s.total;
    if (s.elapsed_s) {
      s.elapsed_text = fmt_elapsed(*s.elapsed_s);
      s.label = "Done in " + s.elapsed_text;
    }
  }
  return s;
}

// Minutes are rounded before hours are split off, so 3590 s becomes 60 minutes and reads "about 1
// hr left", never "60 min".
std::string fmt_left(double s) {
  if (s < 60) return "less than a minute left";
  long long m = std::max<long long>(1, static_cast<long long>(std::nearbyint(s / 60)));
  if (m < 60) return "about " + std::to_string(m) + " min left";
  long long h = m / 60, mm = m % 60;
  if (mm == 0) return "about " + std::to_string(h) + " hr left";
  return "about " + std::to_string(h) + " hr " + std::to_string(mm) + " min left";
}

std::string fmt_elapsed(double s) {
  long long t = static_cast<long long>(std::nearbyint(s));
  if (t < 60) return std::to_string(t) + " s";
  if (t < 3600) return std::to_string(t / 60) + " min " + std::to_string(t % 60) + " s";
  return std::to_string(t / 3600) + " hr " + std::to_string((t % 3600) / 60) + " min";
}

// ---- time-left estimate ----

EtaRates load_rates(const std::string& folder) {
  // Every failure returns the default costs. The four keys must all be numbers or none is used,
  // but a value of zero or less only leaves its own default in place.
  EtaRates r;
  try {
    std::ifstream in(fs::path(folder) / "eta_rates.json");
    if (!in) return r;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return r;
    for (const char* k : {"hash", "group", "build", "fake320"})
      if (!j.contains(k) || !j[k].is_number() || j[k].is_boolean()) return r;
    auto take = [&](const char* k, double& slot) {
      double v = j[k].get<double>();
      if (v > 0) slot = v;
    };
    take("hash", r.hash);
    take("group", r.group);
    take("build", r.build);
    take("fake320", r.fake320);
  } catch (...) {
  }
  return r;
}

void Progress::eta_begin(const std::string& folder, bool fake) {
  EtaRates r = load_rates(folder);
  {
    std::lock_guard<std::mutex> l(eta_mu_);
    eta_.clear();
    rates_ = r;
  }
  // "walk" is in neither table, so estimate gives nothing until the first phase begins.
  pk.set("walk");
  fake_on = fake;
  seen = 0;
  collide = 0;
  c320 = 0;
  cached = 0;
}

void Progress::phase_begin(const std::string& key, long long units, double now) {
  {
    std::lock_guard<std::mutex> l(eta_mu_);
    std::string cur = pk.get();
    auto it = eta_.find(cur);
    // Starting a phase also ends the one still running, so callers need no separate end call.
    if (it != eta_.end() && !std::isnan(it->second.start) && std::isnan(it->second.end))
      it->second.end = now;
    auto& p = eta_[key];
    p.start = now;
    p.end = NAN;
    p.units = units;
  }
  n = 0;
  total = units;
  t0 = now;
  // The key is set last, so a reader that sees the new phase also finds its counters already
  // reset.
  pk.set(key);
}

// Seconds per song for reading tags, the yardstick for the other costs. The caller must hold
// eta_mu_. A finished phase gives its exact average, as 60 s over 3000 songs gives 0.02; a running
// one needs 20 songs first.
std::optional<double> Progress::tag_cost(double now) const {
  auto it = eta_.find("tags");
  if (it == eta_.end() || std::isnan(it->second.start)) return std::nullopt;
  const auto& t = it->second;
  if (!std::isnan(t.end)) {
    if (t.units <= 0) return std::nullopt;
    return (t.end - t.start) / static_cast<double>(t.units);
  }
  long long done = n.load();
  if (done < 20) return std::nullopt;
  return (now - t.start) / static_cast<double>(done);
}

std::optional<double> Progress::estimate(double now) const {
  std::string cur = pk.get();
  if (!in_order(cur)) return std::nullopt;
  std::lock_guard<std::mutex> l(eta_mu_);
  auto tc = tag_cost(now);
  if (!tc) return std::nullopt;
  auto cost = [&](const std::string& k) { return k == "fake320" ? rates_.get(k) : rates_.get(k) * *tc; };

  std::map<std::string, double> units;
  for (auto& [k, v] : eta_) units[k] = static_cast<double>(v.units);
  double tot = units.count("tags") ? units["tags"] : 0;
  double seen_n = static_cast<double>(seen.load());
  if (seen_n <= 0) seen_n = cur == "tags" ? static_cast<double>(n.load()) : tot;
  seen_n = std::max(1.0, seen_n);
  // A phase not yet begun is projected from the share found so far: 10 collisions in 200 of 1000
  // songs suggest 50 units to hash.
  if (!units.count("hash")) units["hash"] = tot * static_cast<double>(collide.load()) / seen_n;
  if (!units.count("fake320")) units["fake320"] = tot * static_cast<double>(c320.load()) / seen_n;
  if (!units.count("group")) units["group"] = tot;
  if (!units.count("build")) units["build"] = tot;
  double cached_n = static_cast<double>(cached.load());
  // Cached items take part in neither the units nor the progress below, so they do not make the
  // measured cost look too low.
  if (cur == "fake320") units["fake320"] = std::max(0.0, units["fake320"] - cached_n);

  double left;
  if (cur == "tags") {
    left = std::max(0.0, tot - static_cast<double>(n.load())) * *tc;
  } else {
    double np = static_cast<double>(n.load()) - (cur == "fake320" ? cached_n : 0);
    double u = units[cur];
    auto it = eta_.find(cur);
    double started = it != eta_.end() ? it->second.start : now;
    double used = cost(cur);
    double elapsed = now - started;
    if (np >= 20 && elapsed > 0.5) {
      double live = elapsed / np;
      // Trust moves from the learned cost to the measured one over the first tenth of the phase:
      // with 1000 units, 50 done weigh both equally and 100 done use only the measured one.
      double w = std::min(1.0, np / std::max(1.0, u * 0.1));
      used = w * live + (1 - w) * cost(cur);
    }
    left = std::max(0.0, u - std::max(0.0, np)) * used;
  }
  bool after = false;
  for (const char* k : ORDER) {
    if (after) {
      if (std::string(k) == "fake320" && !fake_on.load()) continue;
      left += units[k] * cost(k);
    }
    if (cur == k) after = true;
  }
  return std::max(0.0, left);
}

// Returns absent, saving nothing, when the tag cost is unknown, since the other costs cannot be
// expressed without it.
std::optional<EtaRates> Progress::eta_finish(const std::string& folder, double now) {
  EtaRates learned;
  {
    std::lock_guard<std::mutex> l(eta_mu_);
    auto it = eta_.find(pk.get());
    if (it != eta_.end() && std::isnan(it->second.end)) it->second.end = now;
    auto tc = tag_cost(now);
    if (!tc) return std::nullopt;
    learned = rates_;
    for (const char* k : {"hash", "group", "build", "fake320"}) {
      auto p = eta_.find(k);
      if (p == eta_.end() || std::isnan(p->second.start) || std::isnan(p->second.end)) continue;
      double units = static_cast<double>(p->second.units);
      if (std::string(k) == "fake320") units -= static_cast<double>(cached.load());
      // Phases under 50 units keep their old cost, as so short a run says little about it.
      if (units < 50) continue;
      double per = (p->second.end - p->second.start) / units;
      double observed = std::string(k) == "fake320" ? per : per / *tc;
      double old = learned.get(k);
      // Half old, half new: a cost of 0.4 observed at 0.6 becomes 0.5, so one odd scan cannot
      // replace what was learned.
      double nv = ALPHA * observed + (1 - ALPHA) * old;
      if (std::string(k) == "hash") learned.hash = nv;
      else if (std::string(k) == "group") learned.group = nv;
      else if (std::string(k) == "build") learned.build = nv;
      else learned.fake320 = nv;
    }
    rates_ = learned;
  }
  try {
    fs::create_directories(folder);
    nlohmann::json j = {{"hash", learned.hash}, {"group", learned.group}, {"build", learned.build},
                        {"fake320", learned.fake320}};
    // The costs go to a side file that is closed and then renamed over the real one, so the old
    // costs stay readable while the new ones are written.
    auto tmp = fs::path(folder) / "eta_rates.json.tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << j.dump();
      if (!out) throw std::runtime_error("write");
    }
    fs::rename(tmp, fs::path(folder) / "eta_rates.json");
  } catch (...) {
    // An unwritable costs file only means the costs are not saved.
  }
  return learned;
}

}  // namespace ov
