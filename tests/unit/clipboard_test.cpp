#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "child_process.h"
#include "platform/clipboard.h"
#include "platform/process.h"

using namespace ov;

namespace {

// Sets or clears an environment variable for one scope.
class EnvIs {
 public:
  EnvIs(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvIs() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private X server (Xvfb) on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto xvfb = find_on_path("Xvfb");
    if (!xvfb) return;
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 3);
      ::setsid();
      execl(xvfb->c_str(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24", nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    std::string number;
    pollfd pf{p[0], POLLIN, 0};
    char c;
    while (::poll(&pf, 1, 10000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(p[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ovt::wait_child(pid_, 30);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace

TEST(Clipboard, FalseWithoutADisplay) {
  EnvIs x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(copy_to_clipboard("text"));
}

TEST(Clipboard, FalseWhenTheToolFails) {
  // A display that does not exist: xclip starts, cannot connect, and fails.
  // scripts/setup installs xclip: without it the set-up is broken, which must not pass quietly.
  ASSERT_TRUE(find_on_path("xclip")) << "xclip is not installed; run scripts/setup";
  EnvIs x("DISPLAY", ":9999"), w("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(copy_to_clipboard(std::string(200000, 'x')));  // and no SIGPIPE from its unread input
}

TEST(Clipboard, TextReachesAnX11Clipboard) {
  ASSERT_TRUE(find_on_path("xclip")) << "xclip is not installed; run scripts/setup";
  ASSERT_TRUE(find_on_path("Xvfb")) << "Xvfb is not installed; run scripts/setup";
  VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  EnvIs x("DISPLAY", xvfb.display().c_str()), w("WAYLAND_DISPLAY", nullptr);
  std::string text = "Orvanta 1.9.11 diagnostics\nlast crash: none\n\xC3\xA9\n";
  ASSERT_TRUE(copy_to_clipboard(text));
  RunOptions ro;
  ro.timeout_s = 5;
  auto r = run_process({"xclip", "-selection", "clipboard", "-o"}, ro);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);
}
