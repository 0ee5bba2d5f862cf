#include "platform/reveal.h"

#include <filesystem>

#include "core/common/app.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The absolute, normalised form of `path` (the path itself when that fails).
fs::path absolute_normal(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  return ec ? fs::path(path) : abs.lexically_normal();
}

}  // namespace

std::string file_uri(const std::string& path) { return "file://" + url_path(absolute_normal(path).string()); }

bool reveal_in_finder(const std::string& path, const ProcessRunner& run) {
#ifdef __APPLE__
  RunOptions ro;
  run({"open", "-R", path}, ro);
  return true;
#else
  // The URI goes inside a GVariant string literal; percent-encoding leaves no quote or
  // backslash in it, so no further escaping is needed.
  RunOptions ro;
  ro.timeout_s = 5;
  auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                "['" + file_uri(path) + "']", ""},
               ro);
  if (r.started && !r.timed_out && r.status == 0) return true;
  std::string folder = absolute_normal(path).parent_path().string();
  if (folder.empty()) folder = ".";
  ro.timeout_s = 10;
  r = run({"xdg-open", folder}, ro);
  return r.started && !r.timed_out && r.status == 0;
#endif
}

}  // namespace ov
