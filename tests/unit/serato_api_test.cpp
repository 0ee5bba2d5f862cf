// The Serato routes on the real server: the orange-files check, report, crate and relink of
// the library in the temporary ~/Music/_Serato_ (copies searched in the scanned folder only),
// the crate list of the loaded scan and the review crate of a selection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api_client.h"
#include "core/common/app.h"
#include "core/serato/backups.h"
#include "core/serato/broken.h"
#include "core/serato/crates.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const std::string MP3_BYTES = std::string("\xFF\xFB\x90\x64", 4) + std::string(600, 'm');

class SeratoApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(s.port, 0);
    fs::remove_all(serato::backups_dir());
    keep = L.song("keep.mp3", MP3_BYTES);
    copy = L.song("copies/keep.mp3", MP3_BYTES);
    moved = L.song("Moved/gone.mp3", MP3_BYTES + "other");
    gone = (L.root / "Old/gone.mp3").string();
    L.name({keep, copy, gone});
    auto r = s.post("/scan", json{{"folder", L.root.string()}, {"quick", true}}.dump()).j();
    ASSERT_EQ(r["ok"], true) << r.dump();
    s.app->broken_search_root = L.root.string();
    home = L.home.string();
  }
  void TearDown() override { s.app->serato_running_hook = {}; }
  json post(const std::string& path, const json& body) { return s.post(path, body.dump()).j(); }
  long long id_of(const std::string& path) {
    auto paths = s.app->state().current()->paths_copy();
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == path) return static_cast<long long>(i);
    return -1;
  }

  ovt::SeratoLibrary L;
  ovt::Server s;
  std::string keep, copy, moved, gone, home;
};

TEST_F(SeratoApi, CheckExportCrateAndRelink) {
  auto homes = s.get("/cleanup/homes").j()["homes"];
  ASSERT_TRUE(homes.is_array());
  EXPECT_NE(std::find(homes.begin(), homes.end(), home), homes.end()) << homes.dump();

  // Every action but the check needs a check of that folder first, and an offered folder.
  EXPECT_EQ(post("/cleanup/report", {{"home", home}})["error"], "Check the library first.");
  EXPECT_EQ(post("/cleanup/scan", {{"home", L.root.string()}})["error"], "Pick a _Serato_ folder from the list.");
  EXPECT_EQ(post("/cleanup/whatever", {{"home", home}})["error"], "Unknown action.");

  json r = post("/cleanup/scan", {{"home", home}, {"deep", false}});
  ASSERT_EQ(r["total"], 3) << r.dump();
  ASSERT_EQ(r["broken"].size(), 1u);
  EXPECT_EQ(r["broken"][0]["path"], gone);
  EXPECT_EQ(r["broken"][0]["candidate"], moved);
  EXPECT_EQ(r["broken"][0]["note"], "found");
  EXPECT_EQ(r["counts"], (json{{"missing", 1}, {"zero-byte", 0}, {"unreadable", 0}}));
  EXPECT_EQ(r["relinkable"], 1);
  EXPECT_EQ(s.get("/cleanup/progress").j()["done"], 3);

  json rep = post("/cleanup/report", {{"home", home}});
  ASSERT_EQ(rep["ok"], true) << rep.dump();
  std::string csv_path = rep["path"];
  EXPECT_EQ(fs::path(csv_path).parent_path(), downloads_dir());
  EXPECT_EQ(fs::path(csv_path).filename().string().rfind("Orvanta orange files ", 0), 0u);
  EXPECT_NE(ovt::read_file(csv_path).find(gone), std::string::npos);

  EXPECT_EQ(post("/cleanup/crate", {{"home", home}})["error"], "Confirm first.");
  json crate = post("/cleanup/crate", {{"home", home}, {"confirm", true}});
  ASSERT_EQ(crate["ok"], true) << crate.dump();
  EXPECT_EQ(crate["n"], 1);
  EXPECT_EQ(serato::parse_crate(ovt::read_file(L.home / "Subcrates/Orvanta - Broken.crate")),
            std::vector<std::string>{serato::crate_rel(gone)});

  // Only a JSON true confirms; Serato must be closed.
  EXPECT_EQ(post("/cleanup/fix", {{"home", home}, {"confirmed", "true"}})["error"], "Tick the confirm box first.");
  s.app->serato_running_hook = [] { return true; };
  EXPECT_EQ(post("/cleanup/fix", {{"home", home}, {"confirmed", true}})["error"],
            "Close Serato DJ Pro first, then try again.");
  s.app->serato_running_hook = [] { return false; };
  json fix = post("/cleanup/fix", {{"home", home}, {"confirmed", true}});
  ASSERT_EQ(fix["ok"], true) << fix.dump();
  EXPECT_EQ(fix["relinked"], 1);
  EXPECT_EQ(L.database(), (std::vector<std::string>{keep, copy, moved}));
  EXPECT_EQ(post("/cleanup/fix", {{"home", home}, {"confirmed", true}})["error"], "Check the library first.");
  EXPECT_TRUE(post("/cleanup/scan", {{"home", home}})["broken"].empty());
}

// The page's Cancel posts /cancel while /cleanup/scan runs on another request's thread: the
// deep check stops before its next file, keeps no report, and leaves the flag clear for the
// next job; a Cancel pressed while nothing ran does not stop the next check.
TEST_F(SeratoApi, CancelStopsTheDeepCheckBetweenFiles) {
  // An ffmpeg that decodes at once, except the second song (under copies/), whose decode
  // waits for "go" (at most 150 s, so a broken test ends).
  ovt::TempDir tools;
  fs::path ff = tools / "ffmpeg", go = tools / "go";
  ovt::write_file(ff, "#!/bin/sh\ncase \" $* \" in *\" -filters \"*) echo 'volumedetect highpass lowpass'; exit 0;; esac\n"
                      "case \"$*\" in */copies/*)\n  i=0\n  while [ ! -e '" + go.string() +
                      "' ] && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done;;\nesac\nexit 0\n");
  fs::permissions(ff, fs::perms::owner_all);
  ::setenv("PWK_FFMPEG", ff.c_str(), 1);

  json reply;
  std::thread check([&] { reply = post("/cleanup/scan", {{"home", home}, {"deep", true}}); });
  // Generous bound: a loaded machine is slow to start the first decode.
  json p;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    p = s.get("/cleanup/progress").j();
    if (p["done"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(p["running"], true) << p.dump();
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(post("/cancel", json::object())["ok"], true);
  ovt::write_file(go, "");
  check.join();
  ::unsetenv("PWK_FFMPEG");

  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "Check cancelled."}}));
  // The second song's test ended; the third was never started.
  EXPECT_EQ(s.get("/cleanup/progress").j(), (json{{"running", false}, {"done", 2}, {"total", 3}}));
  EXPECT_FALSE(CANCEL.is_set());
  EXPECT_EQ(post("/cleanup/report", {{"home", home}})["error"], "Check the library first.");

  EXPECT_EQ(post("/cancel", json::object())["ok"], true);
  json again = post("/cleanup/scan", {{"home", home}});
  EXPECT_EQ(again["total"], 3) << again.dump();
  EXPECT_EQ(again["broken"].size(), 1u);
  EXPECT_FALSE(CANCEL.is_set());
}

TEST_F(SeratoApi, CratesListAndReviewCrate) {
  json c = s.get("/crates").j();
  EXPECT_EQ(c["detected"], true);
  ASSERT_EQ(c["crates"].size(), 1u) << c.dump();
  EXPECT_EQ(c["crates"][0]["name"], "Warmup");
  EXPECT_EQ(c["crates"][0]["n"], 3);
  EXPECT_EQ(c["crates"][0]["dupes"], 1);  // one of the two exact copies is the extra
  EXPECT_FALSE(c["crates"][0].contains("ids"));
  EXPECT_EQ(s.get("/crates").j(), c);  // the same list while nothing changed

  // The crate's category lists the loaded files it holds.
  json rows = post("/rows", {{"tab", "crate:0"}});
  EXPECT_EQ(rows["total"], 2) << rows.dump();

  EXPECT_EQ(post("/serato/review", {{"ids", "x"}, {"confirm", true}})["error"], "Bad selection.");
  EXPECT_EQ(post("/serato/review", {{"ids", json::array({0, 99})}, {"confirm", true}})["error"], "Bad selection.");
  EXPECT_EQ(post("/serato/review", {{"ids", json::array({0})}})["error"], "Click \"Show in Serato\" to confirm.");
  json r = post("/serato/review", {{"ids", json::array({id_of(copy)})}, {"confirm", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["n"], 1);
  EXPECT_EQ(serato::parse_crate(ovt::read_file(L.home / "Subcrates/Pellwick Review.crate")),
            std::vector<std::string>{serato::crate_rel(copy)});
  // A new crate file changes the list.
  EXPECT_EQ(s.get("/crates").j()["crates"].size(), 2u);
}

TEST(SeratoApiNoScan, CratesNeedAScanAndThePageIsServed) {
  ovt::Server s;
  EXPECT_EQ(s.get("/crates").j(), json::object());
  EXPECT_EQ(s.post("/serato/review", "{\"ids\":[0],\"confirm\":true}").status, 403);
  auto page = s.get("/cleanup");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Orange files in Serato"), std::string::npos);
}

}  // namespace
