/*
 * Builds a support report as a list of lines, joins them and passes the whole text through redact
 * once, at the end. diagnostics collects the caller's fields, the system line, the crash marker
 * and the end of the log; none of these is redacted on its own, so whatever is added to the report
 * must go in before that last step. The replacements inside redact depend on their order, because
 * later patterns work on the placeholders that earlier ones leave behind.
 */
#include "core/reliability/diagnostics.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <algorithm>
#include <ctime>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/reliability/crash.h"
#include "core/reliability/logging.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The patterns keep Python's semantics: case-sensitive, \w and \s Unicode-aware.
const Regex& email_re() {
  // Compiled on first use and kept, as are the other patterns; C++ makes the initialisation of
  // such a static thread-safe.
  static const Regex re(R"([\w.+-]+@[\w-]+\.[\w.-]+)", false);
  return re;
}
const Regex& users_re() {
  static const Regex re(R"(/Users/[^/\n\t"']+)", false);
  return re;
}
const Regex& volumes_re() {
  static const Regex re(R"(/Volumes/[^/\n\t"']+)", false);
  return re;
}
const Regex& abs_path_re() {
  // Needs at least one folder and a second slash, so "/tmp" alone does not match. The lookbehind
  // keeps a slash inside a word or after a dot from starting a match, as in "and/or/not" or
  // "./a/b".
  static const Regex re(R"((?<![\w.])/(?:[^/\s"']+/)+[^/\s"']*)", false);
  return re;
}
const Regex& home_rest_re() {
  static const Regex re(R"(~/[^\s"']*)", false);
  return re;
}

// Needs a non-empty `from`: an empty one would be found at the same place again and again, and the
// loop would not end. The search resumes behind each match, so inserted text is not searched
// again.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (size_t at; (at = s.find(from, i)) != std::string_view::npos; i = at + from.size()) {
    out.append(s.substr(i, at - i));
    out.append(to);
  }
  out.append(s.substr(i));
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Python's str() of a JSON value, as the report prints it.
std::string py_str(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Nested values stay on one line, and ill-formed UTF-8 is replaced because dump would otherwise
  // throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string runtime_name() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ too.
  return "C++: Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "C++: GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "C++: unknown";
#endif
}

}  // namespace

std::string redact(std::string_view text, bool include_paths) {
  // 1. E-mail addresses, first, so none survives as a path.
  std::string s = email_re().replace_all(text, "<email>");
  // 2. The home folder becomes "~".
  std::string home = home_dir().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home folder of "/" is left out, since every slash in the text would turn into "~".
  if (!home.empty() && home != "/") s = replace_text(s, home, "~");
  // 3. Any macOS user folder loses its user name.
  s = users_re().replace_all(s, "/Users/<user>");
  // Opting in to paths lifts only the steps below; addresses, the home folder and user names are
  // replaced either way.
  if (include_paths) return s;
  // 4.1 Drive names (they run to the next slash, tab, newline or quote; spaces included).
  s = volumes_re().replace_all(s, "/Volumes/<drive>");
  // 4.2 Absolute paths, except a bare "/Volumes/<drive>" or "/Users/<user>" (two slashes at most).
  std::string out;
  size_t last = 0;
  for (const auto& m : abs_path_re().find_all(s)) {
    std::string_view hit = std::string_view(s).substr(m.begin, m.end - m.begin);
    // "/Volumes/<drive>" has two slashes and stays readable; "/Volumes/<drive>/a/b.jpg" has four
    // and becomes "<path>". Drive names had to be replaced before this, as a space in one would
    // have ended the match early.
    bool bare = (starts_with(hit, "/Volumes/<drive>") || starts_with(hit, "/Users/<user>")) &&
                std::count(hit.begin(), hit.end(), '/') <= 2;
    out.append(s, last, m.begin - last);
    out.append(bare ? std::string(hit) : std::string("<path>"));
    last = m.end;
  }
  out.append(s, last, std::string::npos);
  // 4.3 What is left under the home folder.
  return home_rest_re().replace_all(out, "~/<path>");
}

std::vector<std::string> tail(const fs::path& path, size_t n) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  std::string text = display_utf8(*bytes);
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of("\r\n", i);
    if (j == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, j - i));
    // "\r\n" counts as one line end, a lone "\r" or "\n" as one each. So "a\r\nb\n" gives "a" and
    // "b" with no empty last line, while a blank line in the middle is kept.
    i = j + (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n' ? 2 : 1);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return lines;
}

std::string platform_line() {
  utsname u{};
  std::string os = "unknown", arch = "unknown";
  if (::uname(&u) == 0) {
    arch = u.machine;
    // The form Python's platform.platform() gives, which support already knows.
    os = std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-with-glibc" + gnu_get_libc_version();
  }
  return "os: " + os + "  arch: " + arch + "  " + runtime_name() + "  frozen: " + (frozen() ? "True" : "False");
}

std::string diagnostics(const nlohmann::json& info, bool include_paths, size_t lines) {
  auto field = [&info](const char* key, const char* fallback) {
    // Anything but an object, null included, gives the fallbacks, so the report can be made
    // without any info.
    return info.is_object() && info.contains(key) ? py_str(info.at(key)) : std::string(fallback);
  };
  std::vector<std::string> out;
  out.push_back(field("app", "Orvanta") + " " + field("version", "?") + " diagnostics");
  out.push_back("generated: " + local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"));
  out.push_back(platform_line());
  out.push_back(std::string("paths included: ") + (include_paths ? "yes (user opted in)" : "no"));
  if (info.is_object()) {
    for (const auto& [key, value] : info.items()) {
      if (key == "app" || key == "version") continue;
      out.push_back(key + ": " + py_str(value));
    }
  }
  auto crash = last_crash(app_home(), false);
  out.push_back("last crash: " + (crash ? "\n" + *crash : std::string("none")));
  out.push_back("--- last " + std::to_string(lines) + " log lines ---");
  fs::path log = current_log_path();
  // Used when no log is open in this process, so that an earlier run's log can still be shown; if
  // that file is missing too, tail adds no lines.
  if (log.empty()) log = log_dir(APP_NAME) / "lumeset.log";
  for (auto& l : tail(log, lines)) out.push_back(std::move(l));
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  return redact(text, include_paths) + "\n";
}

}  // namespace ov
