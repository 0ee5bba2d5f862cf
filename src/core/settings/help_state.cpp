/*
 * Remembers between starts that help was opened, by the mere existence of a small file whose
 * content is not read here.
 */
#include "core/settings/help_state.h"

#include "core/common/app.h"

namespace ov {

std::filesystem::path help_seen_path(const std::filesystem::path& home) {
  return (home.empty() ? ov_home() : home) / "help_seen.json";
}

bool help_seen(const std::filesystem::path& home) {
  std::error_code ec;
  // With the error code, a failed lookup answers false instead of throwing.
  return std::filesystem::exists(help_seen_path(home), ec);
}

void mark_help_seen(const std::filesystem::path& home) {
  try {
    auto path = help_seen_path(home);
    std::filesystem::create_directories(path.parent_path());
    atomic_write(path, "{\"seen\": true}\n");
  } catch (...) {
  }
}

}  // namespace ov
