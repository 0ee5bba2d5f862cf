/*
 * Keeps one on/off switch in a JSON file and matches labels against a fixed list. The switch is
 * read from disk at each call of enabled(), so a change counts from the next call.
 */
#include "core/moves/protect.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/common/app.h"

namespace fs = std::filesystem;

namespace ov::protect {

const std::vector<std::string> PROTECTED_LABELS = {"clean-intro", "dirty-intro", "intro-outro", "original-intro",
                                                   "intro",       "outro",       "transition"};

static fs::path flag_file() { return ov_home() / "protect_intros.json"; }

bool enabled() {
  try {
    std::ifstream in(flag_file());
    if (!in) return true;
    // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
    // leaves protection on.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("on")) return true;
    const auto& v = j["on"];
    // Python-like truth: false, 0, null and empty values are off.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    // Only the empty string is off: "false" or "0" as text still means on.
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
  } catch (...) {
    return true;
  }
}

bool set_enabled(bool on) {
  std::error_code ec;
  fs::create_directories(ov_home(), ec);
  atomic_write(flag_file(), on ? "{\"on\": true}" : "{\"on\": false}");
  return on;
}

// Labels must match exactly, case included; an empty list is not protected.
bool is_protected(const std::vector<std::string>& labels) {
  for (const auto& l : labels)
    if (std::find(PROTECTED_LABELS.begin(), PROTECTED_LABELS.end(), l) != PROTECTED_LABELS.end()) return true;
  return false;
}

}  // namespace ov::protect
