#include "core/scan/progress.h"

#include <chrono>

#include "core/common/numbers.h"

namespace ov {

Progress PROG;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::map<std::string, Progress::PhaseTimes> Progress::eta_phases() const {
  std::lock_guard<std::mutex> l(eta_mu_);
  return eta_;
}

void Progress::start(double now) {
  stage = kCounting;
  counted = 0;
  songs_total = 0;
  scan_t0 = now;
  bar_t0 = NAN;
  elapsed_s = NAN;
}

void Progress::set_counted(long long files, double now) {
  stage = kScanning;
  counted = files;
  songs_total = files;
  bar_t0 = now;
}

void Progress::done(double now) {
  stage = kDone;
  double t0v = scan_t0.load();
  elapsed_s = std::isnan(t0v) ? 0.0 : round_places(now - t0v, 1);
}

void Progress::phase_begin(const std::string& key, long long units, double now) {
  {
    std::lock_guard<std::mutex> l(eta_mu_);
    std::string cur = pk.get();
    auto it = eta_.find(cur);
    if (it != eta_.end() && !std::isnan(it->second.start) && std::isnan(it->second.end))
      it->second.end = now;
    auto& p = eta_[key];
    p.start = now;
    p.end = NAN;
    p.units = units;
  }
  pk.set(key);
  n = 0;
  total = units;
  t0 = now;
}

}  // namespace ov
