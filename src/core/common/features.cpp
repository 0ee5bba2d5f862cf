/*
 * Turns one environment variable into a set of switches and keeps the result for the process. The
 * first request computes it, later ones get a copy, and a reload replaces it; one mutex covers
 * these steps, so no thread sees a half-written set.
 */
#include "core/common/features.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace ov {

namespace {
std::mutex g_mu;
std::optional<Features> g_features;
}  // namespace

Features features_for(const char* legacy_ui) {
  Features f;
  // Only the exact text "1" counts: null, "0" or "true" keep the defaults.
  if (legacy_ui && std::strcmp(legacy_ui, "1") == 0) {
    f.show_theme_switcher = f.show_watch_folder = f.show_library_health = true;
    f.show_orange_files = f.show_video_tab = true;
    f.history_inside_undo = false;
  }
  return f;
}

Features features() {
  std::lock_guard lk(g_mu);
  if (!g_features) g_features = features_for(std::getenv("LM_LEGACY_UI"));
  return *g_features;
}

void reload_features() {
  std::lock_guard lk(g_mu);
  g_features = features_for(std::getenv("LM_LEGACY_UI"));
}

nlohmann::json to_json(const Features& f) {
  return {{"theme", f.show_theme_switcher}, {"watch", f.show_watch_folder},
          {"health", f.show_library_health}, {"orange", f.show_orange_files},
          {"video", f.show_video_tab}, {"history_in_undo", f.history_inside_undo},
          {"v2", f.show_v2_teasers}};
}

}  // namespace ov
