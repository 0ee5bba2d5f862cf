// Showing a file in the desktop's file manager: the freedesktop FileManager1 interface
// (the item selected in its folder), else the file's folder opened with xdg-open.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ov {

/// Runs one program; the seam that lets tests stand in for the tools.
using ProcessRunner = std::function<RunResult(const std::vector<std::string>&, const RunOptions&)>;

/// A file:// URI for `path` (made absolute), every byte outside the unreserved set and
/// "/" percent-encoded, so odd and non-UTF-8 names survive.
std::string file_uri(const std::string& path);

/// True when the file manager was asked to show `path` and the tool that asked succeeded.
bool reveal_in_finder(const std::string& path, const ProcessRunner& run = run_process);

}  // namespace ov
