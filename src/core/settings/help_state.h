// Whether the user has opened Help Mode once: help_seen.json in the support folder holds
// {"seen": true} from then on and is never removed. The help button stops pulsing once set.
#pragma once

#include <filesystem>

namespace ov {

/// help_seen.json in `home` (OV_HOME when empty).
std::filesystem::path help_seen_path(const std::filesystem::path& home = {});
/// True when the file exists.
bool help_seen(const std::filesystem::path& home = {});
/// Writes the file (folder created when missing). A file error is ignored: the worst
/// outcome is a help button that pulses again next time. Never throws.
void mark_help_seen(const std::filesystem::path& home = {});

}  // namespace ov
