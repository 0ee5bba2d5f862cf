// Opening a URL in the user's default browser: the command in $BROWSER when set (first of
// its colon-separated list; "%s" stands for the URL), else xdg-open, else nothing.
#pragma once

#include <string>

namespace ov {

/// True when a browser command ran.
bool open_in_browser(const std::string& url);

}  // namespace ov
