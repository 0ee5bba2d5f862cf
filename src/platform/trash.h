// The desktop's trash (freedesktop.org trash specification): a file goes to the trash of
// its own drive (the home trash when it lives on the home's file system, else the drive's
// .Trash/<uid> or .Trash-<uid>), with the .trashinfo record file managers need to put it back.
#pragma once

#include <string>

namespace ov::platform {

/// Moves `path` into the trash of its drive without replacing anything there. Answers the
/// trashed file's new path, or empty when no usable trash exists or the move failed (the
/// file then stays where it was).
std::string trash_path(const std::string& path);
inline bool trash_file(const std::string& path) { return !trash_path(path).empty(); }

}  // namespace ov::platform
