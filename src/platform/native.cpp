/*
 * Holds the shared NATIVE object and asks the user for a folder, trying the lent dialog first and
 * falling through to the platform's own answer when there is none or it throws.
 */
#include "platform/native.h"

#include <cstdio>
#include <exception>

#include "core/common/text.h"
#include "platform/process.h"

namespace ov {

Native NATIVE;

void Native::set_pick(Pick p) {
  std::lock_guard<std::mutex> g(mu_);
  pick_ = std::move(p);
}

Native::Pick Native::pick() const {
  std::lock_guard<std::mutex> g(mu_);
  // The copy lets the dialog run without mu_ held; otherwise set_pick would block until the user
  // closed it.
  return pick_;
}

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

PickResult pick_folder_dialog() {
  if (auto pick = NATIVE.pick()) {
    try {
      auto chosen = pick();
      if (!chosen || chosen->empty()) return {};
      return {strip_trailing_slashes(*chosen), std::nullopt};
    } catch (const std::exception& e) {
      // The window's dialog failed: the same answer as a system without one.
      std::fprintf(stderr, "folder dialog failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "folder dialog failed\n");
    }
  }
#ifdef __APPLE__
  // The default options set no time limit, so the dialog may stay open as long as the user likes.
  RunOptions ro;
  auto r = run_process({"osascript", "-e", "POSIX path of (choose folder with prompt \"Pick the folder to scan\")"}, ro);
  std::string out = trim(r.out);
  // A cancelled dialog prints nothing on standard output, so empty output counts as a cancel.
  if (out.empty()) return {};
  return {strip_trailing_slashes(out), std::nullopt};
#else
  return {std::nullopt, "Choose Folder works on Mac. Type or paste the folder path instead."};
#endif
}

}  // namespace ov
