#include "cli/desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/reliability/logging.h"
#include "platform/browser.h"
#include "platform/native.h"
#include "server/app.h"
#ifdef ORVANTA_WEBVIEW
#include "desktop/window.h"
#endif

namespace ov {

namespace {

// The ready callback: runs on the main thread while the server answers on its own.
void show_pages(const std::string& url) {
#ifdef ORVANTA_WEBVIEW
  if (desktop::run_window(url)) return;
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
