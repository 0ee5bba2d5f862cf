// The settings store: settings.json in APP_HOME (values are texts) over built-in defaults,
// with an environment variable PWK_<KEY> on top of each key (set, even empty, it wins).
// Nothing is cached: every call reads the file and the environment again. Also the
// preference view the pages read and write.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

using Settings = std::map<std::string, std::string>;

/// The known keys, in file order: update_url, theme, onboarded, default_kbps, diag_paths.
extern const std::vector<std::string> SETTING_KEYS;
/// The keys the preference view may change.
extern const std::vector<std::string> PREF_KEYS;
/// Looks of the results page.
extern const std::vector<std::string> THEMES;
/// A value in the file of this many characters or more is ignored.
inline constexpr size_t SETTING_MAX_CHARS = 2000;

/// The built-in defaults; update_url comes from the build (ORVANTA_UPDATE_URL, empty unless set).
Settings default_settings();
/// settings.json in APP_HOME.
std::filesystem::path settings_path();

/// The merged map of every known key over default_settings().
Settings settings();
/// The same over the given defaults (for callers that bring their own, such as tests).
Settings settings_over(const Settings& defaults);

/// True when an address may be used: no white space, quotes, angle brackets or backticks,
/// and https://, or http:// to 127.0.0.1 or localhost (optional port) then "/" or the end.
bool safe_url(std::string_view url);

struct SaveResult {
  Settings settings;  // the merged map after saving
  std::string error;  // "unknown setting" for a key outside SETTING_KEYS (nothing written)
};
/// Writes `key` = `value` into settings.json (other entries, known or not, kept) with the
/// atomic write. Throws std::system_error when the file cannot be written.
SaveResult save_setting(const std::string& key, const std::string& value);

/// What /prefs shows.
struct Prefs {
  std::string onboarded, default_kbps, diag_paths, theme;
  bool crashed = false;  // the crash marker exists
  nlohmann::json to_json() const;
};
Prefs get_prefs();
/// Applies a request object: "crash_seen" (any value) deletes the crash marker; a PREF_KEYS
/// entry whose value is a text of fewer than 16 characters is saved; the rest is ignored.
/// Throws std::system_error when saving fails.
Prefs set_prefs(const nlohmann::json& request);

}  // namespace ov
