/*
 * Cleans folder text and gathers the progress reply. The reply draws on the session's state and
 * result, on one snapshot of the shared PROG counters, and on further PROG values loaded one at a
 * time. Those single loads happen at slightly different instants, so a reply can mix neighbouring
 * moments of a running job.
 */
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

nlohmann::json num_or_null(double v) { return std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v); }

}  // namespace

std::string clean_scan_folder(const std::string& text) {
  std::string s = trim(text);
  // Each end is stripped on its own, so unpaired quotes go too; text of nothing but quotes ends up
  // empty.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  s = s.substr(b, e - b);
  // Only "~" and "~/..." expand; "~name/x" stays as it is.
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) s = home_dir().string() + s.substr(1);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ' ') continue;  // "\ " pasted from a terminal
    out += s[i];
  }
  return out;
}

nlohmann::json progress_reply(ScanState& state, double now) {
  auto& P = PROG;
  nlohmann::json j;
  // The result first: a scan sets its stage back before it posts its result, so a reply
  // that carries a result never still says "scanning".
  nlohmann::json result = state.scan_result();
  std::string st = state.state();
  double t0 = P.t0.load();
  ProgressSnapshot s = P.snapshot(now);
  j["state"] = st.empty() ? "idle" : st;
  j["n"] = P.n.load();
  // An organize run counts its own total; a scan's comes from the snapshot.
  j["total"] = st != "organizing" ? nlohmann::json(s.total) : nlohmann::json(P.total.load());
  j["t0"] = std::isnan(t0) ? 0.0 : t0;
  j["folder"] = P.folder.get();
  j["phase"] = P.phase.get();
  // While scanning, this comes from the same snapshot as total and done; otherwise from the live
  // value.
  j["quick"] = s.scanning ? s.quick : P.quick.load();
  j["scan_result"] = std::move(result);
  j["counted"] = s.counted;
  j["songs_total"] = P.songs_total.load();
  j["scan_t0"] = num_or_null(P.scan_t0.load());
  j["bar_t0"] = num_or_null(P.bar_t0.load());
  std::string pk = P.pk.get();
  j["pk"] = pk.empty() ? "walk" : pk;
  j["fake_on"] = P.fake_on.load();
  j["seen"] = P.seen.load();
  j["collide"] = P.collide.load();
  j["c320"] = P.c320.load();
  j["cached"] = P.cached.load();
  j["slow_drive"] = s.scanning ? s.slow_drive : P.slow_drive.load();
  j["cache_hits"] = s.scanning ? s.cache_hits : P.cache_hits.load();
  j["rd_n"] = P.rd_n.load();
  j["rd_t0"] = num_or_null(P.rd_t0.load());
  j["stage"] = s.stage;
  j["done"] = s.done;
  j["pct"] = s.pct ? nlohmann::json(*s.pct) : nlohmann::json(nullptr);
  j["eta_s"] = s.eta_s ? nlohmann::json(*s.eta_s) : nlohmann::json(nullptr);
  j["eta_text"] = s.eta_text;
  j["label"] = s.label;
  j["elapsed_s"] = s.elapsed_s ? nlohmann::json(*s.elapsed_s) : nlohmann::json(nullptr);
  j["elapsed_text"] = s.elapsed_text;
  nlohmann::json eta = nullptr;
  if (st == "scanning") {
    if (auto e = P.estimate(now)) eta = round_places(*e, 1);
  }
  j["eta"] = eta;
  // NaN and 0 both count as not started and give 0.0.
  j["elapsed"] = (!std::isnan(t0) && t0 != 0) ? round_places(now - t0, 1) : 0.0;
  return j;
}

}  // namespace ov
