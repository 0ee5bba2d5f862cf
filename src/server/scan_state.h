// The scan routes' helpers: the folder text a page sends, cleaned, and the progress reply.
// The loaded scan itself lives in the session (core/session/loaded_scan.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/session/loaded_scan.h"

namespace ov {

/// The `/scan` folder text cleaned: quotes, a leading ~, "\\ " from a terminal.
std::string clean_scan_folder(const std::string& text);

/// The whole `/progress` reply.
nlohmann::json progress_reply(ScanState& state, double now);

}  // namespace ov
