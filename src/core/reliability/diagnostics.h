// The plain-text diagnostics report that a user copies for support: program, system and
// state lines, the last crash and the end of the log, with private data taken out by redact.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// `text` with e-mail addresses, the home folder and user names replaced; unless
/// `include_paths`, drive names and absolute paths too (see the steps in the .cpp).
std::string redact(std::string_view text, bool include_paths = false);

/// The last `n` lines of the file at `path`, without line ends, ill-formed UTF-8 replaced;
/// empty when the file is missing or unreadable.
std::vector<std::string> tail(const std::filesystem::path& path, size_t n = 150);

/// "os: ...  arch: ...  C++: ...  frozen: ..." for this system and build.
std::string platform_line();

/// The report: a title from info's "app" and "version", the time, platform_line, whether
/// paths are included, every other entry of `info` as "key: value" in key order, the last
/// crash (the marker is kept), and the last `lines` lines of the current log; redacted, with
/// a final newline.
std::string diagnostics(const nlohmann::json& info, bool include_paths = false, size_t lines = 150);

}  // namespace ov
