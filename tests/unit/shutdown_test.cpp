// Ending the program while it works: the quit arrives in the middle of a clean-up or of a
// scan. The program must end with status 0, every file whole and in exactly one place, and
// the journal telling the truth about each one (so Undo and recovery find everything).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <thread>

#include "api_client.h"
#include "app_launch.h"
#include "child_process.h"
#include "core/moves/journal.h"
#include "core/moves/verified.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// `pairs` songs, each with a byte-identical copy in a second folder.
std::vector<std::string> make_copies(const fs::path& root, int pairs) {
  std::vector<std::string> all;
  std::string bytes(16384, '\0');
  for (int i = 0; i < pairs; ++i) {
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
    for (const char* dir : {"a", "b"}) {
      fs::path p = root / dir / ("Song " + std::to_string(i) + ".mp3");
      ovt::write_file(p, bytes);
      all.push_back(p.string());
    }
  }
  return all;
}

// Every move the journal records is either undone/not moved (the file at its source) or
// done (the file at its destination, not at its source); no partial copy is left; every
// original file is in exactly one place.
void expect_consistent(const fs::path& journal, const std::vector<std::string>& originals, const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::string>> moves;
  std::set<std::string> undone;
  for (const auto& ev : ov::moves::read_jsonl(journal)) {
    std::string type = ev.value("type", "");
    if (type == "move") moves[ev.value("id", "")] = {ov::moves::get_path(ev, "src"), ov::moves::get_path(ev, "dst")};
    if (type == "undo") undone.insert(ev.value("id", ""));
  }
  std::set<std::string> moved_src;
  for (const auto& [id, m] : moves) {
    if (undone.count(id)) {
      EXPECT_TRUE(fs::exists(m.first)) << m.first;
      continue;
    }
    EXPECT_TRUE(fs::exists(m.second)) << "journal says moved, destination missing: " << m.second;
    EXPECT_FALSE(fs::exists(m.first)) << "journal says moved, source still there: " << m.first;
    moved_src.insert(m.first);
  }
  for (const auto& p : originals)
    if (!moved_src.count(p)) {
      EXPECT_TRUE(fs::exists(p)) << "file neither moved nor in place: " << p;
    }
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().string().find(ov::moves::PART_SUFFIX), std::string::npos) << e.path();
}

// A POST of the pages to the server on `port`.
ovt::Resp post_to(int port, const std::string& path, const json& body) {
  std::string b = body.dump();
  return ovt::raw(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
                            "\r\n\r\n" + b);
}

// The number of the scan loaded in the server on `port`, which clean-ups send with their ids.
json scan_of(int port) {
  return ovt::raw(port, "GET /data HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").j()["scan"];
}

// The quit arrives while the move's tenth file is on its way: serve() still returns 0
// after the clean-up stopped at a file boundary, and the journal matches the disk.
TEST(Shutdown, QuitDuringAMoveStopsCleanlyAndTheJournalMatchesTheDisk) {
  ovt::TempDir t;
  auto originals = make_copies(t / "lib", 40);
  fs::remove(ov::moves::Journal().path());  // only this test's moves
  std::atomic<int> renames{0};
  std::promise<int> ended;
  auto status = ended.get_future();
  auto quit = std::make_shared<std::atomic<bool>>(false);
  std::atomic<ov::App*> app{nullptr};
  std::atomic<int> port{0};
  std::thread server([&] {
    ov::ServeOptions o;
    o.open_browser = false;
    o.port = 0;
    o.quit = quit.get();
    o.on_bound = [&](int p) { port = p; };
    o.on_app = [&](ov::App& a) { app = &a; };
    ended.set_value(ov::serve(o));
  });
  for (int i = 0; i < 3000 && !port; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(port.load(), 0);
  ovt::remember_secret(port, app.load()->secret());  // sent as the pages send it
  app.load()->serato_running_hook = [] { return false; };
  auto post = [&](const std::string& path, const json& body) { return post_to(port, path, body); };
  ASSERT_EQ(post("/scan", {{"folder", (t / "lib").string()}, {"quick", true}}).j()["ok"], true);
  ov::moves::set_fault_hook([&](ov::moves::DiskStep step, const std::string&) {
    if (step == ov::moves::DiskStep::rename && ++renames == 10) {
      *quit = true;                       // the window closes now
      std::this_thread::sleep_for(300ms);  // and the shutdown begins while this file moves
    }
    return 0;
  });
  json ids = json::array();
  for (size_t i = 0; i < originals.size(); ++i) ids.push_back(i);
  auto reply = post("/action", {{"ids", ids}, {"mode", "move"}, {"folder", "Dupes"}, {"scan", scan_of(port)}}).j();
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  server.join();
  ov::moves::set_fault_hook({});
  // The clean-up stopped early: some files moved, the rest stayed, and the reply said so.
  ASSERT_TRUE(reply.contains("done")) << reply.dump();
  EXPECT_GE(reply["done"].size(), 9u) << reply.dump();
  EXPECT_LT(reply["done"].size(), originals.size()) << reply.dump();
  expect_consistent(ov::moves::Journal().path(), originals, t / "lib");
}

// Real launches in desktop mode without a display (the pages go to a stand-in browser),
// ended by SIGTERM as a window close ends them.

// The exit status after SIGTERM (128 + signal when a signal ended it); -1 still running.
int terminate(ovt::Launch& l) {
  ::kill(l.pid, SIGTERM);
  return l.wait_exit(120s).value_or(-1);
}

TEST(Shutdown, SigtermDuringABackgroundScanEndsWithStatusZero) {
  ovt::Home h;
  ovt::Launch l(h, {"--desktop"}, "scan");
  int port = ovt::published_port(h, l);
  ASSERT_GT(port, 0) << l.err();
  make_copies(h.dir / "lib", 600);
  auto r = post_to(port, "/scan", {{"folder", (h.dir / "lib").string()}, {"bg", true}}).j();
  ASSERT_EQ(r["started"], true) << r.dump();
  EXPECT_EQ(terminate(l), 0) << l.err();
}

TEST(Shutdown, SigtermDuringAMoveEndsWithStatusZeroAndAConsistentJournal) {
  ovt::Home h;
  ovt::Launch l(h, {"--desktop"}, "move");
  int port = ovt::published_port(h, l);
  ASSERT_GT(port, 0) << l.err();
  auto originals = make_copies(h.dir / "lib", 300);
  ASSERT_EQ(post_to(port, "/scan", {{"folder", (h.dir / "lib").string()}, {"quick", true}}).j()["ok"], true)
      << l.err();
  json ids = json::array();
  for (size_t i = 0; i < originals.size(); ++i) ids.push_back(i);
  json scan = scan_of(port);
  auto action = std::async(std::launch::async, [&] {
    return post_to(port, "/action", {{"ids", ids}, {"mode", "move"}, {"folder", "Dupes"}, {"scan", scan}});
  });
  // The window closes once the first intents are in the journal.
  fs::path journal = h.app_home() / "history.jsonl";
  for (int i = 0; i < 3000 && ovt::read_file(journal).find("\"move\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(terminate(l), 0) << l.err();
  action.wait();
  expect_consistent(journal, originals, h.dir / "lib");
}

}  // namespace
