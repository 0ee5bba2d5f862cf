#include "platform/browser.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/process.h"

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

}  // namespace ov
