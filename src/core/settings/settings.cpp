/*
 * Merges the settings from three layers, each winning over the one before: the given defaults, the
 * settings file, the environment. Address and theme are checked after the merge, so a bad value is
 * replaced whichever layer it came from. Saving changes the file alone and then merges again, so
 * the map handed back can differ from what was saved when an environment variable covers the key.
 * The preference functions are a narrower view of the same store, with the crash marker added.
 */
#include "core/settings/settings.h"

#include <cstdlib>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/reliability/crash.h"

#ifndef ORVANTA_UPDATE_URL
#define ORVANTA_UPDATE_URL ""
#endif

namespace fs = std::filesystem;

namespace ov {

const std::vector<std::string> SETTING_KEYS = {"update_url", "theme", "onboarded", "default_kbps", "diag_paths"};
const std::vector<std::string> PREF_KEYS = {"onboarded", "default_kbps", "diag_paths"};
const std::vector<std::string> THEMES = {"auto", "cue", "serato"};

namespace {

bool known(const std::vector<std::string>& keys, std::string_view key) {
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

// The file as an object, or an empty object when it is missing, unreadable, invalid or not one.
nlohmann::ordered_json read_file_object() {
  auto text = read_whole_file(settings_path());
  if (!text) return nlohmann::ordered_json::object();
  // The ordered kind keeps the entries in file order, so a save does not shuffle them.
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::ordered_json::object();
  return j;
}

}  // namespace

Settings default_settings() {
  return {{"update_url", ORVANTA_UPDATE_URL}, {"theme", "auto"}, {"onboarded", ""},
          {"default_kbps", "320"}, {"diag_paths", "0"}};
}

fs::path settings_path() { return app_home() / "settings.json"; }

Settings settings() { return settings_over(default_settings()); }

Settings settings_over(const Settings& defaults) {
  Settings s = defaults;
  auto file = read_file_object();
  for (const auto& [key, value] : file.items()) {
    if (!known(SETTING_KEYS, key) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (char_count(text) < SETTING_MAX_CHARS) s[key] = text;
  }
  for (const auto& key : SETTING_KEYS) {
    // The theme key, for example, is looked up as PWK_THEME. The length limit for file values does
    // not apply here.
    const char* env = std::getenv(("PWK_" + upper_ascii(key)).c_str());
    if (env) s[key] = env;  // set, even to nothing, wins over the file
  }
  const std::string& url = s["update_url"];
  // An empty address is left alone. One that fails the check gives way to the default, or to an
  // empty text when the default is missing or fails too.
  if (!url.empty() && !safe_url(url)) {
    auto d = defaults.find("update_url");
    s["update_url"] = d != defaults.end() && safe_url(d->second) ? d->second : "";
  }
  if (!known(THEMES, s["theme"])) s["theme"] = "auto";
  return s;
}

bool safe_url(std::string_view url) {
  for (char32_t cp : to_u32(url))
    if (is_space_cp(cp) || cp == '"' || cp == '<' || cp == '>' || cp == '\'' || cp == '`') return false;
  // Any host will do over https; plain http goes on to the host test below.
  if (url.substr(0, 8) == "https://") return true;
  if (url.substr(0, 7) != "http://") return false;
  std::string_view rest = url.substr(7);
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (rest.substr(0, host.size()) != host) continue;
    // What follows the host name decides, so that a longer name with the same beginning is
    // refused: localhost:8080/x leaves /x once the port is skipped and passes, while localhostile
    // leaves "ile" and fails.
    std::string_view after = rest.substr(host.size());
    if (!after.empty() && after[0] == ':') {
      size_t i = 1;
      while (i < after.size() && after[i] >= '0' && after[i] <= '9') ++i;
      if (i == 1) return false;  // a colon needs its port
      after = after.substr(i);
    }
    if (after.empty() || after[0] == '/') return true;
  }
  return false;
}

SaveResult save_setting(const std::string& key, const std::string& value) {
  if (!known(SETTING_KEYS, key)) return {{}, "unknown setting"};
  auto file = read_file_object();
  file[key] = value;
  std::error_code ec;
  // An error here is not reported by itself; if the folder is really missing, the write below
  // fails and throws.
  fs::create_directories(app_home(), ec);
  // ASCII escapes, one-space indentation: the form the file has always had.
  atomic_write(settings_path(), file.dump(1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  return {settings(), ""};
}

nlohmann::json Prefs::to_json() const {
  return {{"onboarded", onboarded}, {"default_kbps", default_kbps}, {"diag_paths", diag_paths},
          {"theme", theme},         {"crashed", crashed}};
}

Prefs get_prefs() {
  Settings s = settings();
  Prefs p;
  p.onboarded = s["onboarded"];
  p.default_kbps = s["default_kbps"];
  p.diag_paths = s["diag_paths"];
  p.theme = s["theme"];
  p.crashed = last_crash(app_home(), false).has_value();
  return p;
}

Prefs set_prefs(const nlohmann::json& request) {
  if (request.is_object()) {
    for (const auto& [key, value] : request.items()) {
      if (key == "crash_seen") {
        std::error_code ec;
        fs::remove(crash_marker(app_home()), ec);
      } else if (known(PREF_KEYS, key) && value.is_string() &&
                 char_count(value.get_ref<const std::string&>()) < 16) {
        // Each entry is written on its own, so when one save throws, the entries before it stay
        // saved.
        save_setting(key, value.get<std::string>());
      }
    }
  }
  // Read back from the store instead of echoing the request, so ignored entries and environment
  // overrides show as they really stand.
  return get_prefs();
}

}  // namespace ov
