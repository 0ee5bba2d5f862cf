#include "platform/clipboard.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace ov {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool copy_to_clipboard(const std::string& text) {
  std::vector<std::string> argv;
#ifdef __APPLE__
  argv = {"pbcopy"};
#else
  if (env_set("WAYLAND_DISPLAY") && find_on_path("wl-copy")) argv = {"wl-copy"};
  else if (env_set("DISPLAY") && find_on_path("xclip")) argv = {"xclip", "-selection", "clipboard"};
  else return false;
#endif
  RunOptions ro;
  ro.timeout_s = 5;
  ro.input = text;
  // wl-copy and xclip stay behind to serve the clipboard, holding whatever output they got.
  ro.discard_output = true;
  try {
    auto r = run_process(argv, ro);
    return r.started && !r.timed_out && r.status == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace ov
