// The real server on a free loopback port, driven over HTTP with raw requests, so that
// malformed and hostile requests can be sent exactly as a browser or an attacker would.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/app.h"
#include "core/scan/progress.h"
#include "fixtures/fixtures.h"
#include "platform/single_instance.h"
#include "server/app.h"
#include "server/http.h"
#include "server/scan_state.h"
#include "api_client.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ovt::connect_to;
using ovt::HeldPorts;
using ovt::raw;
using ovt::Resp;
using ovt::Server;

namespace {

// A small library: an exact pair, a lower-bitrate copy, labelled versions.
struct Library {
  ovt::TempDir dir;
  Library() {
    ovt::make_audio(dir / "Artist - Song.mp3", {.format = "mp3", .kbps = 320});
    fs::copy_file(dir / "Artist - Song.mp3", dir / "Artist - Song (1).mp3");
    ovt::make_audio(dir / "old/Artist - Song.mp3", {.format = "mp3", .kbps = 128});
    ovt::make_audio(dir / "Artist - Song (Dirty Intro) 8A 100.mp3", {.format = "mp3", .kbps = 192, .tone_hz = 500});
    ovt::make_audio(dir / "Band - Tune (Clean) 5A 124.mp3", {.format = "mp3", .kbps = 256, .tone_hz = 600});
    ovt::write_file(dir / "small.mp3", std::string(300, 'a'));
  }
};

}  // namespace

TEST(Api, HostAndOriginChecks) {
  Server s;
  ASSERT_GT(s.port, 0);
  std::string other = "127.0.0.1:" + std::to_string(s.port + 1);
  EXPECT_EQ(raw(s.port, "GET /progress HTTP/1.1\r\nHost: " + other + "\r\n\r\n").status, 403);
  EXPECT_EQ(raw(s.port, "GET /progress HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port) + "\r\n\r\n").status, 403);
  EXPECT_EQ(raw(s.port, "GET /progress HTTP/1.1\r\n\r\n").status, 403);
  auto bad = raw(s.port, "GET /progress HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "{}");
  EXPECT_EQ(raw(s.port, "GET /progress HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) + "\r\n\r\n").status, 200);
  struct Case {
    std::string origin;
    int status;
  } cases[] = {{"Origin: null\r\n", 403},
               {"Origin: http://evil.example\r\n", 403},
               {"Origin: http://127.0.0.1:" + std::to_string(s.port + 1) + "\r\n", 403},
               {"Origin: https://127.0.0.1:" + std::to_string(s.port) + "\r\n", 403},
               {"", 200},
               {"Origin: http://localhost:" + std::to_string(s.port) + "\r\n", 200},
               {"Origin: http://127.0.0.1:" + std::to_string(s.port) + "\r\n", 200}};
  for (auto& c : cases) EXPECT_EQ(s.post("/cancel", "{}", c.origin).status, c.status) << c.origin;
  CANCEL.clear();
}

TEST(Api, BodiesAndRouting) {
  Server s;
  // A declared 64 MiB + 1 is refused without waiting for the body.
  auto big = raw(s.port, "POST /rows HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.j()["error"], "Bad request.");
  for (std::string len : {"abc", "-1", "1e3", "99999999999999999999"}) {
    auto r = raw(s.port, "POST /rows HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: " + len + "\r\n\r\n");
    EXPECT_EQ(r.status, 400) << len;
  }
  EXPECT_EQ(s.post("/rows", "{bad json").status, 400);
  EXPECT_EQ(s.post("/rows", "{\"q\":\"\xFF\"}").status, 400);  // not UTF-8
  auto list = s.post("/rows", "[1,2,3]");                    // a list is served as {}
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.j()["total"], 0);
  EXPECT_EQ(s.post("/rows", "").status, 200);  // empty body: empty object
  EXPECT_EQ(s.post("/nope").status, 403);
  EXPECT_EQ(s.post("/action").status, 403);  // needs a loaded scan
  EXPECT_EQ(s.get("/nope").status, 404);
  EXPECT_EQ(s.get("/file?i=0").status, 404);  // no scan loaded
  auto app = s.get("/app");
  EXPECT_EQ(app.status, 302);
  EXPECT_EQ(app.header("content-type"), "text/plain");
  EXPECT_EQ(app.header("content-length"), "0");
  auto start = s.get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.get("/data").body, "{}");
  auto pick = s.post("/pick").j();
  EXPECT_EQ(pick["error"], "Choose Folder works on Mac. Type or paste the folder path instead.");
  // Garbage that is not HTTP at all gets an answer, not a crash.
  EXPECT_EQ(raw(s.port, "\x01\x02\x03\r\n\r\n").status, 400);
  auto p = s.get("/progress").j();
  EXPECT_EQ(p["state"], "idle");
  EXPECT_TRUE(p.contains("eta"));
  EXPECT_FALSE(p.contains("ema"));
}

TEST(Api, ScanInBackgroundThenReadRoutes) {
  Library lib;
  Server s;
  auto missing = s.post("/scan", json{{"folder", (lib.dir / "nope").string()}}.dump()).j();
  EXPECT_EQ(missing["error"], "Folder not found: " + (lib.dir / "nope").string() + ".");
  auto vol = s.post("/scan", json{{"folder", "/Volumes/T7/Music"}}.dump()).j();
  EXPECT_EQ(vol["error"], "Folder not found: /Volumes/T7/Music. Is the drive plugged in?");

  auto started = s.post("/scan", json{{"folder", " '" + lib.dir.path.string() + "' "}, {"bg", true}, {"quick", true},
                                      {"min_kbps", "abc"}}.dump()).j();
  ASSERT_EQ(started["started"], true);
  auto done = s.progress_until_done();
  EXPECT_EQ(done["scan_result"]["ok"], true);
  EXPECT_EQ(done["stage"], "done");
  EXPECT_EQ(done["state"], "idle");
  EXPECT_EQ(done["pct"], 100);
  EXPECT_NE(done["label"].get<std::string>().find("Done in"), std::string::npos);

  auto data = s.get("/data").j();
  EXPECT_EQ(data["total"], 6);
  EXPECT_EQ(data["min_kbps"], 0);
  EXPECT_EQ(data["quick"], true);
  EXPECT_EQ(data["drive"]["label"], "This Mac");
  // The scan's number goes with its data; the pages send it back with ids.
  ASSERT_TRUE(data["scan"].is_number_integer()) << data.dump();
  EXPECT_EQ(s.get("/data?full=1").j()["scan"], data["scan"]);
  EXPECT_EQ(s.get("/app").status, 200);

  auto all = s.post("/rows", json{{"tab", "all"}, {"sk", "name"}}.dump()).j();
  ASSERT_EQ(all["total"], 6);
  EXPECT_EQ(all["rows"][0]["name"], "Artist - Song (1).mp3");
  EXPECT_FALSE(all["rows"][0].contains("grp"));
  auto page = s.post("/rows", json{{"tab", "all"}, {"offset", 4}, {"limit", 1}, {"meta", false}}.dump()).j();
  EXPECT_EQ(page["rows"].size(), 1u);
  EXPECT_FALSE(page.contains("nav"));
  auto bykey = s.post("/rows", json{{"tab", "all"}, {"sk", "key"}}.dump()).j();
  EXPECT_EQ(bykey["rows"][0]["key"], "5A");

  // Select the keeper and its exact copy: one group would lose every copy.
  long long keeper = -1, copy = -1;
  for (auto& r : all["rows"]) {
    if (r["best"] == true) keeper = r["i"];
    if (r["exact_of"] != "") copy = r["i"];
  }
  ASSERT_GE(keeper, 0);
  ASSERT_GE(copy, 0);
  auto sel = s.post("/selinfo", json{{"ids", {keeper, copy, 999, -1, std::to_string(copy)}}}.dump()).j();
  EXPECT_EQ(sel["count"], 2);
  EXPECT_EQ(sel["last_copies"], 1);
  EXPECT_EQ(s.post("/selinfo", json{{"ids", {copy}}}.dump()).j()["last_copies"], 0);
  auto ids = s.post("/view/ids", json{{"tab", "all"}, {"extras", true}}.dump()).j();
  EXPECT_EQ(ids["ids"].size(), 2u);  // the exact copy and the lower-bitrate copy
}

TEST(Api, FileRangesAndBadIds) {
  Library lib;
  Server s;
  s.post("/scan", json{{"folder", lib.dir.path.string()}, {"quick", true}}.dump());
  auto rows = s.post("/rows", json{{"tab", "all"}}.dump()).j();
  long long small = -1;
  for (auto& r : rows["rows"])
    if (r["name"] == "small.mp3") small = r["i"];
  ASSERT_GE(small, 0);
  std::string bytes = std::string(300, 'a');
  std::string f = "/file?i=" + std::to_string(small);
  struct Case {
    std::string range;
    int status;
    size_t start, len;
  } cases[] = {
      {"", 200, 0, 300},          {"bytes=0-9", 206, 0, 10},       {"bytes=-500", 206, 0, 300},
      {"bytes=-10", 206, 290, 10}, {"bytes=5-1000", 206, 5, 295},  {"bytes=0-0", 206, 0, 1},
      {"bytes=299-", 206, 299, 1}, {"bytes=400-", 416, 0, 0},      {"bytes=300-", 416, 0, 0},
      {"bytes=10-5", 416, 0, 0},  {"bytes=-", 200, 0, 300},        {"bytes=abc", 200, 0, 300},
      {"items=0-5", 200, 0, 300}, {"bytes=0-9,20-30", 206, 0, 10}, {"bytes=99999999999999999999999-", 416, 0, 0},
  };
  for (auto& c : cases) {
    auto r = s.get(f, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.header("content-range"), "bytes */300") << c.range;
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.body.size(), c.len) << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), "audio/mpeg");
    if (c.status == 206) {
      EXPECT_EQ(r.header("content-range"),
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.len - 1) + "/300");
    }
  }
  for (std::string bad : {"-1", "abc", "99999", "1e3", "", "0x1"}) EXPECT_EQ(s.get("/file?i=" + bad).status, 404) << bad;
  EXPECT_EQ(s.get("/wave?i=0").status, 404);
  EXPECT_EQ(s.get("/lmwave?i=0").status, 404);
  // A file that vanished since the scan.
  fs::remove(lib.dir / "small.mp3");
  EXPECT_EQ(s.get(f).status, 404);
}

TEST(Api, ClientLeavingMidDownloadLeaksNothing) {
  ovt::TempDir d;
  ovt::write_file(d / "big.mp3", std::string(8 << 20, 'b'));
  Server s;
  s.post("/scan", json{{"folder", d.path.string()}, {"quick", true}}.dump());
  // Connection threads of earlier requests end just after their client saw the reply.
  auto settle = [] {
    for (int i = 0; i < 250 && http::Server::live_connections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return http::Server::live_connections();
  };
  int before = settle();
  for (int i = 0; i < 5; ++i) {
    int fd = connect_to(s.port);
    std::string req = ovt::with_secret(s.port, "GET /file?i=0 HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The download really started: a refusal would end the connection by itself.
    ASSERT_GT(n, 12);
    ASSERT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);  // gone after the first bytes
  }
  EXPECT_EQ(settle(), before);
  EXPECT_EQ(s.get("/progress").status, 200);
}

TEST(Api, ScanWhileAScanStartsIsBusy) {
  Library lib;
  Server s;
  // The first scan is held inside its route, busy lock taken, until the second was answered.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool once = false;
  s.app->fault_hook = [&](const std::string& p) {
    if (p == "/scan" && !once) {
      once = true;
      entered.set_value();
      released.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] {
    return s.post("/scan", json{{"folder", lib.dir.path.string()}, {"bg", true}, {"quick", true}}.dump()).j();
  });
  entered.get_future().wait();
  EXPECT_TRUE(s.app->oplock().held());
  auto busy = s.post("/scan", json{{"folder", lib.dir.path.string()}}.dump()).j();
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["error"], "Orvanta is busy with another job. Wait for it to finish, then try again.");
  EXPECT_EQ(busy["done"], json::array());
  EXPECT_EQ(busy["restored"], json::array());
  EXPECT_EQ(busy["failed"], 0);
  EXPECT_EQ(s.get("/progress").status, 200);  // read routes answer meanwhile
  release.set_value();
  EXPECT_EQ(first.get()["started"], true);
  EXPECT_EQ(s.progress_until_done()["scan_result"]["ok"], true);
  s.app->fault_hook = nullptr;
  // The background scan gave the lock back before the page could see it ended, so a
  // clean-up started at once is never answered busy.
  EXPECT_FALSE(s.app->oplock().held());
  auto next = s.post("/scan", json{{"folder", lib.dir.path.string()}, {"quick", true}}.dump()).j();
  EXPECT_EQ(next["ok"], true) << next.dump();
}

// A route that fails unexpectedly answers 500 and leaves the busy lock free.
TEST(Api, AFailingRouteAnswers500AndFreesTheBusyLock) {
  Library lib;
  Server s;
  s.app->fault_hook = [](const std::string& p) {
    if (p == "/scan") throw std::runtime_error("disk on fire");
  };
  auto failed = s.post("/scan", json{{"folder", lib.dir.path.string()}}.dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.j()["error"], "Internal error (std::runtime_error). Nothing else was changed.");
  s.app->fault_hook = nullptr;
  EXPECT_FALSE(s.app->oplock().held());
  auto next = s.post("/scan", json{{"folder", lib.dir.path.string()}, {"quick", true}}.dump()).j();
  EXPECT_EQ(next["ok"], true) << next.dump();
}

TEST(Api, CancelKeepsTheEarlierScan) {
  Library lib;
  ovt::TempDir big;
  for (int i = 0; i < 6000; ++i) ovt::write_file(big / ("d" + std::to_string(i / 200)) / (std::to_string(i) + ".mp3"), "x");
  Server s;
  s.post("/scan", json{{"folder", lib.dir.path.string()}, {"quick", true}}.dump());
  ASSERT_EQ(s.get("/data").j()["total"], 6);
  s.post("/scan", json{{"folder", big.path.string()}, {"bg", true}, {"quick", true}}.dump());
  // Sent right after the start: the scan's thread may not have begun yet, and the cancel
  // must still hold (the thread once cleared the flag as it began, and the scan ran on).
  s.post("/cancel");
  auto p = s.progress_until_done();
  EXPECT_EQ(p["scan_result"]["error"], "Scan cancelled. Nothing was changed.");
  EXPECT_EQ(p["scan_result"]["cancelled"], true);
  EXPECT_EQ(p["stage"], "idle");
  EXPECT_EQ(s.get("/data").j()["total"], 6);
  CANCEL.clear();
}

TEST(Api, PortSearchAndDesktopLock) {
  // Hold a port; the server moves to the next one (held free for it) and refuses the old
  // one in Host.
  HeldPorts held;
  ASSERT_GT(held.second, 0);
  int base = held.first;
  ServeOptions o;
  o.port = base;
  Server s(o);
  EXPECT_EQ(s.port, base + 1);
  EXPECT_EQ(raw(s.port, "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(base) + "\r\n\r\n").status, 403);
}

TEST(Api, DesktopModeSingleInstance) {
  std::atomic<bool> close_first{false};
  std::atomic<int> first_port{0};
  ServeOptions a;
  a.port = 0;  // the system picks
  a.on_ready = [&](const std::string&) {
    while (!close_first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  a.on_bound = [&](int p) { first_port = p; };
  std::thread first([a] { serve(a); });
  for (int i = 0; i < 300 && !first_port; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(first_port.load(), 0);
  SingleInstance probe(app_home());
  auto peer = probe.peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->first, ::getpid());
  EXPECT_EQ(peer->second, first_port.load());

  // A second desktop start ends at once without serving (the lock is per open file, so a
  // second open in this process is refused like another process would be).
  bool second_ready = false;
  ServeOptions b = a;
  b.on_bound = nullptr;
  b.on_ready = [&](const std::string&) { second_ready = true; };
  EXPECT_EQ(serve(b), 0);
  EXPECT_FALSE(second_ready);
  close_first = true;
  first.join();

  // A lock held by a process whose port does not answer (hung, or not yet published) does
  // not stop a start; that start runs without the lock and leaves the file as it was.
  SingleInstance holder(app_home());
  ASSERT_TRUE(holder.acquire());
  ovt::write_file(app_home() / "instance.lock", "999999 1\n");
  bool ran = false;
  ServeOptions c = a;
  c.on_bound = nullptr;
  c.on_ready = [&](const std::string&) { ran = true; };
  EXPECT_EQ(serve(c), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ovt::read_file(app_home() / "instance.lock"), "999999 1\n");
}

TEST(ScanSession, CleanFolderText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  '~/Music/My\\ Songs'  ", (home_dir() / "Music/My Songs").string()},
      {"\"/a/b\"", "/a/b"},
      {"/plain", "/plain"},
      {"~", home_dir().string()},
      {"~other/x", "~other/x"},
  };
  for (auto& c : cases) EXPECT_EQ(clean_scan_folder(c.in), c.out) << c.in;
}

TEST(SingleInstanceLock, PeerParsingAndRelease) {
  ovt::TempDir t;
  SingleInstance a(t.path);
  EXPECT_FALSE(a.peer());  // no file
  ASSERT_TRUE(a.acquire());
  a.publish(8766);
  EXPECT_EQ(ovt::read_file(t / "instance.lock"), std::to_string(::getpid()) + " 8766\n");
  for (const char* body : {"", "12", "x y", "12 port"}) {
    ovt::write_file(t / "other.lock", body);
    EXPECT_FALSE(SingleInstance(t.path, "other.lock").peer()) << body;
  }
  SingleInstance b(t.path);
  EXPECT_FALSE(b.acquire());
  b.publish(1);  // not held: nothing written
  EXPECT_EQ(a.peer()->second, 8766);
  a.release();
  EXPECT_TRUE(b.acquire());
  EXPECT_FALSE(port_alive(0));
}
