#include "cli/desktop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/reliability/logging.h"
#include "platform/browser.h"
#include "platform/native.h"
#include "server/app.h"

namespace ov {

namespace {

#ifdef ORVANTA_WEBVIEW
// Opens the native window through its module beside the program (see CMakeLists.txt);
// false when the module is missing or cannot start, and the browser shows the pages.
bool run_window_module(const std::string& url) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::filesystem::path module = exe.parent_path() / "orvanta-window.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "The window could not be loaded (%s); the pages open in the browser.\n", ::dlerror());
    return false;
  }
  // Never closed: GTK cannot be unloaded from a running process.
  auto run = reinterpret_cast<bool (*)(const char*)>(::dlsym(handle, "ov_desktop_run_window"));
  return run && run(url.c_str());
}
#endif

// The ready callback: runs on the main thread while the server answers on its own.
void show_pages(const std::string& url) {
#ifdef ORVANTA_WEBVIEW
  if (run_window_module(url)) return;
#endif
  // No web view: the default browser shows the pages, and this process serves them until
  // it is told to quit (Ctrl+C or SIGTERM, like closing the window). The URL carries the
  // secret, so it reaches the browser through a private page, not its command line.
  open_in_browser_privately(url);
  wait_for_quit();
}

}  // namespace

int run_desktop(int port) {
  ServeOptions so;
  so.port = port;
  so.on_ready = show_pages;
  int status = serve(so);
  if (NATIVE.deferred) {
    // The other copy is the app now: flush and close the log, then leave without any
    // further clean-up.
    std::fflush(stdout);
    std::fflush(stderr);
    close_logging();
    ::_exit(0);
  }
  return status;
}

}  // namespace ov
