#include "platform/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/common/app.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace ov {

bool open_in_browser(const std::string& url) {
  std::vector<std::string> argv;
  const char* env = std::getenv("BROWSER");
  if (env && *env) {
    std::string first = env;
    first = first.substr(0, first.find(':'));
    std::istringstream words(first);
    bool placed = false;
    for (std::string w; words >> w;) {
      auto at = w.find("%s");
      if (at != std::string::npos) {
        w.replace(at, 2, url);
        placed = true;
      }
      argv.push_back(w);
    }
    if (!placed) argv.push_back(url);
  } else if (find_on_path("xdg-open")) {
    argv = {"xdg-open", url};
  } else {
    return false;
  }
  if (argv.empty()) return false;
  // Callers run this on a timer thread; a browser that keeps running is cut loose at the limit.
  RunOptions ro;
  ro.timeout_s = 10;
  auto r = run_process(argv, ro);
  return r.started;
}

std::string forward_page(const std::string& url) {
  // The URL is ours (digits, letters, ':', '/', '?', '='): nothing in it needs escaping.
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Orvanta</title>\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n"
         "</head><body><a href=\"" + url + "\">Open Orvanta</a></body></html>\n";
}

bool open_in_browser_privately(const std::string& url, const fs::path& folder) {
  fs::path dir = folder.empty() ? app_home() : folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Named by port, so two copies of the app never take each other's page.
  std::string port = "0";
  if (auto colon = url.find(':', url.find("://") + 3); colon != std::string::npos)
    port = url.substr(colon + 1, url.find('/', colon) - colon - 1);
  fs::path page = dir / ("open-" + port + ".html");
  int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Also when the file was already there with wider rights.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string text = forward_page(url);
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) return false;
  std::string uri = "file://" + url_path(page.string());
  return open_in_browser(uri);
}

}  // namespace ov
