// Desktop mode: the server behind the native window, or behind the default browser when
// this build or this session has no web view.
#pragma once

namespace ov {

/// Serves on `port` (or the next free one) and shows the pages until the window closes;
/// answers the exit status. When another copy is already open the process ends at once
/// with status 0 (after the "already open" line).
int run_desktop(int port = 8765);

}  // namespace ov
