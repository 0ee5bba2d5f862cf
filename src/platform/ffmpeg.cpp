/*
 * Picks an ffmpeg program and proves it by running it once to list its filters. usable_ffmpeg
 * takes the path from find_ffmpeg, looks for a remembered verdict, and otherwise runs the test and
 * stores the result. A failed search or test goes through record_ffmpeg_reason, while a pass
 * clears the stored reason. g_mu guards both the verdicts and the reason.
 */
#include "platform/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/common/app.h"
#include "platform/process.h"

namespace ov {

namespace {
std::mutex g_mu;
std::string g_why;
std::map<std::string, bool> g_tested;

bool executable_file(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_ffmpeg() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("PWK_FFMPEG")) candidates.emplace_back(env);
  if (auto on_path = find_on_path("ffmpeg")) candidates.push_back(*on_path);
  candidates.emplace_back("/opt/homebrew/bin/ffmpeg");
  candidates.emplace_back("/usr/local/bin/ffmpeg");
  for (const auto& c : candidates)
    if (executable_file(c)) return c;
  return std::nullopt;
}

std::string ffmpeg_why() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_why;
}

// Takes g_mu itself, and the mutex is not recursive, so a caller must have let go of it first.
void record_ffmpeg_reason(const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_why = reason;
  }
  std::fprintf(stderr, "fake-320 check disabled: %s\n", reason.c_str());
  log_action("fake320-disabled", reason);
}

std::optional<std::string> usable_ffmpeg(bool force) {
  auto path = find_ffmpeg();
  if (!path) {
    record_ffmpeg_reason("no ffmpeg found (not bundled, not on PATH)");
    return std::nullopt;
  }
  {
    // The lock covers only the lookup, not the test below, so ffmpeg_why() never has to wait for a
    // running ffmpeg.
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_tested.find(*path);
    if (it != g_tested.end() && !force) {
      // A remembered failure is not recorded again, so the log gets one entry per failed test, not
      // one per call.
      if (!it->second) return std::nullopt;
      g_why.clear();
      return path;
    }
  }
  std::string reason;
  bool ok = false;
  // A failed first run gets one more try, so a bad ffmpeg can hold the caller for about 40 seconds
  // (2 x 20). The reason kept is that of the last attempt.
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    RunOptions ro;
    ro.timeout_s = 20;
    auto r = run_process({*path, "-hide_banner", "-filters"}, ro);
    if (!r.started || r.timed_out) {
      reason = "ffmpeg would not start (" + std::string(r.timed_out ? "TimeoutExpired" : "OSError") + ": " +
               (r.timed_out ? "timed out after 20 seconds" : r.error) + ")";
      continue;
    }
    if (r.status == 0 && r.out.find("volumedetect") != std::string::npos &&
        r.out.find("highpass") != std::string::npos && r.out.find("lowpass") != std::string::npos) {
      ok = true;
    } else if (r.status == 0) {
      reason = "ffmpeg exit 0, missing filters";
    } else {
      reason = "ffmpeg exit " + std::to_string(r.status);
    }
  }
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_tested[*path] = ok;
    if (ok) g_why.clear();
  }
  if (!ok) {
    record_ffmpeg_reason(reason + " [" + *path + "]");
    return std::nullopt;
  }
  return path;
}

}  // namespace ov
