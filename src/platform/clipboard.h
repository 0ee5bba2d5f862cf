// Putting text on the system clipboard: pbcopy on macOS; on Linux wl-copy under Wayland,
// else xclip under X11. The tool gets the text on standard input and at most 5 seconds.
#pragma once

#include <string>

namespace ov {

/// True when the text is on the clipboard; false when no tool or display is available or
/// the tool fails or runs past its limit.
bool copy_to_clipboard(const std::string& text);

}  // namespace ov
