// Preflight: a whole batch is examined before anything moves (drive connected, sources
// present, destination writable, space with a margin, Serato closed), and the problems come
// back as sentences for the user. Also the rule for a removable drive that went away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::moves {

struct PreflightReport {
  bool ok = true;
  std::vector<std::string> problems;
  uint64_t need = 0;  // bytes to copy across volumes
  std::vector<std::pair<std::string, uint64_t>> free;  // receiving folder -> free bytes
};

/// Space kept free beyond what a batch needs.
inline constexpr uint64_t FREE_MARGIN = 67108864;

/// Examines the (source, destination) pairs of a batch. Changes nothing on disk but a probe
/// file it removes again. Throws std::system_error only when the free-space query of an
/// existing folder fails.
PreflightReport preflight(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::function<bool()>& serato_running = {},
                          uint64_t margin = FREE_MARGIN);

/// The root folder of the removable drive holding the absolute `path` (drive_root_of:
/// "/Volumes/<name>", and on Linux "/media/<user>/<name>" or "/run/media/<user>/<name>"),
/// or absent for the system drive and for a relative path.
std::optional<std::string> drive_root(const std::string& path);
/// True when `path` lies on a removable drive whose root folder is no longer a folder.
bool drive_gone(const std::string& path);
/// Test seam: extra folders whose sub-folders count as removable drives (as /Volumes does);
/// it sets the one list of drive_root_of, see set_mount_parents_for_test.
void set_drive_parents_for_test(std::vector<std::string> parents);

}  // namespace ov::moves
