// The native window of desktop mode (WebKitGTK on GTK 3): shows the server's pages, lends
// the server a GTK folder dialog through NATIVE, and hands the page the real path of a
// folder dropped on the window. Built only when WebKitGTK is present.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ov::desktop {

/// Opens the window on `url` and runs its event loop on the calling thread until the
/// window closes (the close button, or SIGTERM/SIGINT, which close it the same way).
/// False at once, with nothing shown, when there is no display or GTK cannot start.
/// REQUIRES: called on the main thread, once.
bool run_window(const std::string& url);

/// The real path of the first file:// URI of a dropped uri-list (the file system's
/// bytes, not converted to UTF-8), or absent.
std::optional<std::string> first_dropped_path(const std::vector<std::string>& uris);

/// The page script that hands `path` to the start page's nativeDrop, when the page has it.
std::string native_drop_script(const std::string& path);

}  // namespace ov::desktop
