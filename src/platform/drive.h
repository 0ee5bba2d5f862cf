// The drive a folder lives on: its mount point, a label for the user, and its usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ov {

/// The mount point holding `path` (links resolved; empty means "/").
std::string mount_point(const std::string& path);
/// "This Mac" for "/", "/System/Volumes/Data" and a mount without a last name; else its last name.
std::string drive_label(const std::string& mount);

struct DriveUsage {
  std::string label, mount;
  uint64_t total = 0, used = 0, free = 0;
};
/// Usage of the drive of `root`; absent for an empty root, an unreadable one or a zero total.
std::optional<DriveUsage> drive_usage(const std::string& root);

}  // namespace ov
