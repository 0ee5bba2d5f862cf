// Opening a URL in the user's default browser: the command in $BROWSER when set (first of
// its colon-separated list; "%s" stands for the URL), else xdg-open, else nothing.
#pragma once

#include <filesystem>
#include <string>

namespace ov {

/// True when a browser command ran.
bool open_in_browser(const std::string& url);

/// Opens a URL that carries a secret without putting it on any command line (every local
/// account can read command lines): the URL goes into a small page readable by the user
/// only, `folder`/open-PORT.html (default: the settings folder), which sends the browser on
/// to it, and the browser is given that file. False when the page cannot be written or no
/// browser command ran.
bool open_in_browser_privately(const std::string& url, const std::filesystem::path& folder = {});

/// The page that sends the browser on to `url` (exposed for tests).
std::string forward_page(const std::string& url);

}  // namespace ov
