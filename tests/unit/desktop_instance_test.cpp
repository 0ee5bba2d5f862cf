// Desktop mode as a user meets it: real launches of the program, each with its own HOME,
// no display (so the pages go to a stand-in browser that records the URL), and the
// single-instance lock deciding which launch serves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "platform/single_instance.h"
#include "api_client.h"
#include "app_launch.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ovt::Home;
using ovt::Launch;
using ovt::published_port;

// The port of the nth URL the stand-in browser was sent to, once it is alive (its secret
// learnt from the URL); 0 otherwise.
int browser_port(const Home& h, size_t nth_url) {
  for (int i = 0; i < 750; ++i) {
    auto urls = h.urls();
    if (urls.size() >= nth_url) {
      int port = std::atoi(urls[nth_url - 1].c_str() + std::strlen("http://127.0.0.1:"));
      if (ov::port_alive(port) && ovt::remember_secret_url(urls[nth_url - 1])) return port;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

bool serves_start_page(int port) {
  auto r = ovt::raw(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return r.status == 200 && r.body.find("function nativeDrop") != std::string::npos;
}

TEST(DesktopLaunch, SecondLaunchDefersToTheRunningCopy) {
  Home h;
  Launch first(h, {"--desktop"}, "first");
  int port = published_port(h, first);
  ASSERT_GT(port, 0) << first.err() << "exit status: " << (first.status ? std::to_string(*first.status) : "running");
  EXPECT_TRUE(serves_start_page(port));
  // Without a web view the pages open in the default browser.
  ASSERT_EQ(browser_port(h, 1), port);
  // It gets the start page's URL with the secret, through a private page: the secret is
  // never on the browser's command line.
  ASSERT_EQ(h.urls().size(), 1u);
  std::string key_url = h.urls()[0];
  EXPECT_EQ(key_url.rfind("http://127.0.0.1:" + std::to_string(port) + "/?k=", 0), 0u) << key_url;
  std::string key = key_url.substr(key_url.find("?k=") + 3);
  EXPECT_EQ(h.args(), std::vector<std::string>{"file://" + (h.app_home() / ("open-" + std::to_string(port) + ".html")).string()});
  // Without it the same page is refused.
  EXPECT_EQ(ovt::raw_exact(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").status, 403);

  Launch second(h, {"--desktop"}, "second");
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();
  EXPECT_EQ(second.err(), "Orvanta is already open (pid " + std::to_string(first.pid) + ", port " +
                              std::to_string(port) + "); bringing it forward.\n");
  // It leaves through _exit, yet its message still reached the log through the tee.
  EXPECT_NE(ovt::read_file(h.dir / ".local/state/lumeset/logs/lumeset.log").find("; bringing it forward."),
            std::string::npos);
  EXPECT_FALSE(first.wait_exit(0ms)) << "the first copy must keep running";
  EXPECT_TRUE(serves_start_page(port));
  EXPECT_EQ(h.urls().size(), 1u) << "the second launch opened nothing";
  EXPECT_EQ(ovt::read_file(h.lock_file()), std::to_string(first.pid) + " " + std::to_string(port) + "\n");
  // The lock file publishes the port to the user only, and never the secret.
  struct stat st{};
  ASSERT_EQ(::stat(h.lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ovt::read_file(h.lock_file()).find(key), std::string::npos);
  EXPECT_EQ(ovt::read_file(h.dir / ".local/state/lumeset/logs/lumeset.log").find(key), std::string::npos);

  // A crash frees the lock: the next launch takes it and overwrites the file.
  first.kill9();
  Launch third(h, {"--desktop"}, "third");
  int port3 = published_port(h, third);
  ASSERT_GT(port3, 0) << third.err();
  EXPECT_TRUE(serves_start_page(port3));
  EXPECT_EQ(third.err().find("stale"), std::string::npos) << third.err();
}

// Desktop mode ignores every other argument, even ones the command line would refuse.
TEST(DesktopLaunch, OtherArgumentsAreIgnored) {
  Home h;
  Launch l(h, {"/no/such/folder", "--desktop", "--no-such-option", "--port", "1"}, "args");
  int port = published_port(h, l);
  ASSERT_GT(port, 0) << l.err() << "exit status: " << (l.status ? std::to_string(*l.status) : "running");
  EXPECT_GE(port, 8765);
  EXPECT_TRUE(serves_start_page(port));
}

// A display that cannot be opened is the same as none: the pages go to the browser.
TEST(DesktopLaunch, UnreachableDisplayFallsBackToTheBrowser) {
  Home h;
  Launch l(h, {"--desktop"}, "nodisplay", {"DISPLAY=:4711", "WAYLAND_DISPLAY=wayland-4711"});
  int port = published_port(h, l);
  ASSERT_GT(port, 0) << l.err() << "exit status: " << (l.status ? std::to_string(*l.status) : "running");
  EXPECT_EQ(browser_port(h, 1), port) << l.err();
  EXPECT_TRUE(serves_start_page(port));
}

// A lock held by something whose port does not answer, or a lock file that cannot be read,
// does not keep the app from starting: it serves without the lock and leaves the file alone.
TEST(DesktopLaunch, StaleOrDamagedLockLetsALaunchStart) {
  int dead_port = 0;
  {
    ovt::Server probe;  // a port that was free a moment ago and now answers nothing
    dead_port = probe.port;
  }
  ASSERT_FALSE(ov::port_alive(dead_port));
  const std::string contents[] = {"4242 " + std::to_string(dead_port) + "\n", "", "garbage\n", "12 port\n"};
  for (const auto& content : contents) {
    Home h;
    ov::SingleInstance holder(h.app_home());  // the hung holder
    ASSERT_TRUE(holder.acquire());
    ovt::write_file(h.lock_file(), content);
    Launch l(h, {"--desktop"}, "stale");
    int port = browser_port(h, 1);
    ASSERT_GT(port, 0) << "lock file " << content << l.err();
    EXPECT_TRUE(serves_start_page(port)) << content;
    EXPECT_NE(l.err().find("stale instance lock; continuing\n"), std::string::npos) << l.err();
    EXPECT_EQ(ovt::read_file(h.lock_file()), content);
  }
}

}  // namespace
