// Fixed feature switches. They are read once, when first asked for, from the
// environment of the start-up: LM_LEGACY_UI=1 brings back the older window's entries.
#pragma once

#include <nlohmann/json.hpp>

namespace ov {

struct Features {
  bool show_theme_switcher = false;
  bool show_watch_folder = false;
  bool show_library_health = false;
  bool show_orange_files = true;
  bool show_video_tab = false;  // the `mp4` category exists only when on
  bool history_inside_undo = true;
  bool show_v2_teasers = true;
};

/// The switches for a value of LM_LEGACY_UI (null when unset).
Features features_for(const char* legacy_ui);
/// The switches of this process, computed on first call.
Features features();
/// Recomputes the switches from the current environment (tests change it).
void reload_features();
/// The switches under the field names the pages read: theme, watch, health, orange,
/// video, history_in_undo, v2.
nlohmann::json to_json(const Features& f);

}  // namespace ov
