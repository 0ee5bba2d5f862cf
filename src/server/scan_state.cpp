#include "server/scan_state.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/common/app.h"
#include "core/common/numbers.h"
#include "core/common/text.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/scan/fake320.h"
#include "core/scan/grouping.h"
#include "core/scan/scan.h"
#include "platform/ffmpeg.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The scan reads genre tags only once the user agreed to the genre breakdown.
bool genre_agreed() {
  try {
    std::ifstream in(ov_home() / "genre_agreement.json");
    if (!in) return false;
    auto j = nlohmann::json::parse(in, nullptr, false);
    auto truthy = [](const nlohmann::json& v) {
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
      return false;
    };
    return j.is_object() && j.contains("agreed") && j.contains("at") && truthy(j["agreed"]) && truthy(j["at"]);
  } catch (...) {
    return false;
  }
}

nlohmann::json num_or_null(double v) { return std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v); }

}  // namespace

std::optional<std::string> LoadedScan::path(long long id) const {
  std::lock_guard<std::mutex> l(mu);
  if (id < 0 || static_cast<size_t>(id) >= paths.size()) return std::nullopt;
  return paths[static_cast<size_t>(id)];
}

size_t LoadedScan::count() const {
  std::lock_guard<std::mutex> l(mu);
  return paths.size();
}

std::vector<std::string> LoadedScan::paths_copy() const {
  std::lock_guard<std::mutex> l(mu);
  return paths;
}

void LoadedScan::set_path(size_t id, std::string p) {
  std::lock_guard<std::mutex> l(mu);
  if (id < paths.size()) paths[id] = std::move(p);
}

std::shared_ptr<LoadedScan> ScanState::current() const {
  std::lock_guard<std::mutex> l(mu_);
  return cur_;
}

void ScanState::drop_data() {
  std::lock_guard<std::mutex> l(mu_);
  if (!cur_) return;
  // A fresh record without the document: readers holding the old one finish with it.
  auto next = std::make_shared<LoadedScan>();
  next->root = cur_->root;
  next->realroot = cur_->realroot;
  next->scan_no = cur_->scan_no;
  next->session = cur_->session;
  next->freed = cur_->freed;
  next->cleaned = cur_->cleaned;
  next->paths = cur_->paths_copy();
  cur_ = std::move(next);
}

void ScanState::load(const std::string& root, const ScanResult& scan, uint64_t dupe_bytes, int min_kbps,
                     bool quick) {
  auto next = std::make_shared<LoadedScan>();
  next->root = root;
  std::error_code ec;
  auto real = fs::weakly_canonical(fs::absolute(root, ec), ec);
  next->realroot = ec ? root : real.string();
  next->data = std::make_shared<ResultData>(build_data(root, scan.records, dupe_bytes, min_kbps, quick));
  next->view = std::make_shared<ResultView>(next->data);
  next->paths.reserve(scan.records.size());
  for (const auto& r : scan.records) next->paths.push_back(r.path);
  std::lock_guard<std::mutex> l(mu_);
  next->scan_no = ++loads_;
  cur_ = std::move(next);
}

void ScanState::set_scan_result(nlohmann::json j) {
  std::lock_guard<std::mutex> l(result_mu_);
  scan_result_ = std::move(j);
}

nlohmann::json ScanState::scan_result() const {
  std::lock_guard<std::mutex> l(result_mu_);
  return scan_result_;
}

std::string clean_scan_folder(const std::string& text) {
  std::string s = trim(text);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) s = home_dir().string() + s.substr(1);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ' ') continue;  // "\ " pasted from a terminal
    out += s[i];
  }
  return out;
}

nlohmann::json do_scan(ScanState& state, const std::string& folder, int min_kbps, bool quick,
                       const std::set<std::string>& find) {
  auto t_start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "Scanning %s (read-only)...\n", folder.c_str());
  state.set_state("scanning");
  PROG.n = 0;
  PROG.total = 0;
  PROG.t0 = 0.0;
  PROG.folder.set(folder);
  PROG.phase.set("Counting songs");
  PROG.start(now_seconds());
  bool fake_on = !quick && usable_ffmpeg().has_value();
  PROG.eta_begin(app_home().string(), fake_on);
  PROG.quick = quick;
  CANCEL.clear();

  struct Idle {  // whatever happens, the state goes back to idle
    ScanState& s;
    ~Idle() {
      s.set_state("idle");
      if (PROG.stage.load() != Progress::kDone) PROG.stage = Progress::kIdle;
    }
  } idle{state};

  ScanOptions so;
  so.find = find;
  so.min_kbps = min_kbps;
  so.progress = true;
  so.read_genres = genre_agreed();
  ScanResult res;
  try {
    res = scan(folder, so);
    if (!quick) {
      auto cands = fake320_candidates(res);
      mark_fake320(cands);
    }
  } catch (const Cancelled&) {
    return {{"error", "Scan cancelled. Nothing was changed."}, {"cancelled", true}};
  }
  uint64_t extra = dupe_bytes(res.records, res.exact_groups);
  PROG.phase.set("Building results");
  PROG.phase_begin("build", static_cast<long long>(res.records.size()), now_seconds());
  state.drop_data();
  state.load(folder, res, extra, min_kbps, quick);
  size_t files = res.records.size();
  res = ScanResult{};
  ::malloc_trim(0);
  PROG.eta_finish(app_home().string(), now_seconds());
  PROG.done(now_seconds());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
  std::fprintf(stderr, "Done: %zu files in %llds\n", files, static_cast<long long>(std::nearbyint(secs)));
  return {{"ok", true}};
}

nlohmann::json progress_reply(ScanState& state, double now) {
  auto& P = PROG;
  nlohmann::json j;
  std::string st = state.state();
  j["state"] = st.empty() ? "idle" : st;
  j["n"] = P.n.load();
  j["total"] = P.total.load();
  double t0 = P.t0.load();
  j["t0"] = std::isnan(t0) ? 0.0 : t0;
  j["folder"] = P.folder.get();
  j["phase"] = P.phase.get();
  j["quick"] = P.quick.load();
  j["scan_result"] = state.scan_result();
  j["counted"] = P.counted.load();
  j["songs_total"] = P.songs_total.load();
  j["scan_t0"] = num_or_null(P.scan_t0.load());
  j["bar_t0"] = num_or_null(P.bar_t0.load());
  j["elapsed_s"] = num_or_null(P.elapsed_s.load());
  std::string pk = P.pk.get();
  j["pk"] = pk.empty() ? "walk" : pk;
  j["fake_on"] = P.fake_on.load();
  j["seen"] = P.seen.load();
  j["collide"] = P.collide.load();
  j["c320"] = P.c320.load();
  j["cached"] = P.cached.load();
  j["slow_drive"] = P.slow_drive.load();
  j["cache_hits"] = P.cache_hits.load();
  j["rd_n"] = P.rd_n.load();
  j["rd_t0"] = num_or_null(P.rd_t0.load());

  ProgressSnapshot s = P.snapshot(now);
  j["stage"] = s.stage;
  j["counted"] = s.counted;
  j["done"] = s.done;
  if (st != "organizing") j["total"] = s.total;
  j["pct"] = s.pct ? nlohmann::json(*s.pct) : nlohmann::json(nullptr);
  j["eta_s"] = s.eta_s ? nlohmann::json(*s.eta_s) : nlohmann::json(nullptr);
  j["eta_text"] = s.eta_text;
  j["label"] = s.label;
  j["elapsed_s"] = s.elapsed_s ? nlohmann::json(*s.elapsed_s) : nlohmann::json(nullptr);
  j["elapsed_text"] = s.elapsed_text;
  if (s.scanning) {
    j["slow_drive"] = s.slow_drive;
    j["quick"] = s.quick;
    j["cache_hits"] = s.cache_hits;
  }
  nlohmann::json eta = nullptr;
  if (st == "scanning") {
    if (auto e = P.estimate(now)) eta = round_places(*e, 1);
  }
  j["eta"] = eta;
  j["elapsed"] = (!std::isnan(t0) && t0 != 0) ? round_places(now - t0, 1) : 0.0;
  return j;
}

}  // namespace ov
