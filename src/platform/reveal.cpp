#include "platform/reveal.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace ov {

std::string file_uri(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  std::string p = ec ? path : abs.lexically_normal().string();
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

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
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  std::string folder = (ec ? fs::path(path) : abs.lexically_normal()).parent_path().string();
  if (folder.empty()) folder = ".";
  ro.timeout_s = 10;
  r = run({"xdg-open", folder}, ro);
  return r.started && !r.timed_out && r.status == 0;
#endif
}

}  // namespace ov
