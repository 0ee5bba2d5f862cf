// The Zips category and the zip sorter on the real server: the scan's zip list, the
// runner's refusals, preview and sort through status polls, the busy lock, the undo that
// takes only the sorter's sessions, and the teaser opt-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_client.h"
#include "core/common/app.h"
#include "core/moves/journal.h"
#include "fixtures/fixtures.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets its own temporary library, one scanned zip and a running server. Tests start a
// job with start(), then call settled() before they read its result.
class ZipSortApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(s.port, 0);
    // The server's journal is not under t, so sessions from an earlier test could still be in it.
    fs::remove(s.app->journal().path());
    // The library song shares its name with the zip's first entry but not its bytes, so that entry
    // can only count as owned by name.
    ovt::make_audio(lib / "Artist - Owned (Clean).mp3", {.format = "mp3", .kbps = 96, .seconds = 1.0});
    ovt::make_zip(lib / "pool/pack.zip", {{"Artist - Owned (Clean).mp3", "owned by name"},
                                          {"Artist - New (Clean Intro).mp3", "new intro"},
                                          {"Artist - New (Dirty).mp3", "new dirty"}});
    auto r = s.post("/scan", json{{"folder", lib.string()}, {"quick", true}}.dump()).j();
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  // Polls the runner until it no longer works (bounded; each poll is one status read).
  json settled() {
    json st;
    // A thousand polls with 10 ms sleeps give a job at least 10 seconds. On a timeout the last
    // status is still returned, and the caller's ASSERT on the state ends the test.
    for (int i = 0; i < 1000; ++i) {
      st = s.get("/zipsort/status").j();
      if (st["state"] != "previewing" && st["state"] != "sorting") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the sorter never settled: " << st.dump();
    return st;
  }
  json start(const json& body) { return s.post("/zipsort/start", body.dump()).j(); }

  // The order of these members matters: lib and dest are built from t, and s, declared last, is
  // destroyed first, so the server is gone before its folders are deleted.
  ovt::TempDir t;
  fs::path lib = t / "lib", dest = t / "sorted";
  ovt::Server s;
};

}  // namespace

TEST_F(ZipSortApi, ZipsTabListsTheScansZips) {
  auto z = s.get("/zips").j();
  ASSERT_EQ(z["zips"].size(), 1u) << z.dump();
  EXPECT_EQ(z["zips"][0]["name"], "pack.zip");
  EXPECT_EQ(z["zips"][0]["status"], "yellow");
  // The zip holds three songs and one is owned, which leaves 2 new.
  EXPECT_EQ(z["zips"][0]["label"], "2 new songs");
}

// The steps build on each other: the sort needs the preview's plan, and the undo needs the sort's
// session.
TEST_F(ZipSortApi, RefusalsPreviewSortAndUndo) {
  // No plan exists yet, so the destination errors also show that the destination is checked before
  // the plan. The last case has valid folders and fails for the missing plan alone.
  struct Case {
    json body;
    const char* error;
  } refusals[] = {
      {{{"mode", "shuffle"}, {"folder", lib.string()}}, "Bad request."},
      {{{"mode", "preview"}, {"folder", (t / "nowhere").string()}}, "Choose the folder with your zips."},
      {{{"mode", "sort"}, {"folder", lib.string()}, {"dest", "relative"}}, "Choose a destination folder."},
      {{{"mode", "sort"}, {"folder", lib.string()}, {"dest", (t / "_Serato_/x").string()}},
       "The destination cannot be inside a _Serato_ folder."},
      {{{"mode", "sort"}, {"folder", lib.string()}, {"dest", dest.string()}}, "Run the preview first."},
  };
  for (const auto& c : refusals) {
    auto r = start(c.body);
    EXPECT_EQ(r["ok"], false) << c.body.dump();
    EXPECT_EQ(r["error"], c.error) << c.body.dump();
  }

  ASSERT_EQ(start({{"mode", "preview"}, {"folder", lib.string()}})["ok"], true);
  json st = settled();
  ASSERT_EQ(st["state"], "previewed") << st.dump();
  // The whole object is compared, so a folder with no songs must still be listed with 0. The dirty
  // version is set aside because its song already has a clean intro.
  EXPECT_EQ(st["plan"]["counts"], (json{{"CLEAN INTROS", 1}, {"NEEDS INTRO", 0}, {"SET ASIDE", 1}, {"OWNED", 1}}));
  EXPECT_EQ(st["plan"]["owned"], json::array({"Artist - Owned (Clean).mp3"}));

  // Another job holds the busy lock: the sort is refused and nothing changes.
  {
    // The hold ends with this block. The sort after it runs without a new preview, so a refusal
    // for a busy lock must not use up the plan.
    auto hold = s.app->oplock().try_hold();
    ASSERT_TRUE(hold);
    auto busy = start({{"mode", "sort"}, {"folder", lib.string()}, {"dest", dest.string()}});
    EXPECT_EQ(busy["error"], "Another job is running. Wait for it to finish.");
    EXPECT_FALSE(fs::exists(dest));
  }

  ASSERT_EQ(start({{"mode", "sort"}, {"folder", lib.string()}, {"dest", dest.string()}, {"move_zips", true}})["ok"], true);
  st = settled();
  ASSERT_EQ(st["state"], "done") << st.dump();
  // The lock must already be free when the status says "done", or a client that starts its next
  // job at once would be refused.
  EXPECT_FALSE(s.app->oplock().held());
  // This refers into st, so st must not be assigned again while the undo steps still read the
  // session from it.
  const json& res = st["result"];
  EXPECT_EQ(res["counts"]["CLEAN INTROS"], 1);
  EXPECT_EQ(res["counts"]["SET ASIDE"], 1);
  EXPECT_EQ(res["counts"]["OWNED"], 1);
  EXPECT_EQ(res["moved_zips"], 1);
  EXPECT_EQ(res["failed"], 0);
  EXPECT_TRUE(fs::exists(dest / "CLEAN INTROS/Artist - New (Clean Intro).mp3"));
  EXPECT_TRUE(fs::exists(dest / "ZIPS DONE/pack.zip"));
  EXPECT_FALSE(fs::exists(lib / "pool/pack.zip"));

  // The plan is used up; a sort needs a new preview.
  EXPECT_EQ(start({{"mode", "sort"}, {"folder", lib.string()}, {"dest", dest.string()}})["error"], "Run the preview first.");

  // A clean-up's session is not the sorter's to undo.
  std::string cleanup = s.app->journal().new_session(lib.string());
  auto refused = s.post("/zipsort/undo", json{{"session", cleanup}}.dump()).j();
  EXPECT_EQ(refused["restored"], 0);
  EXPECT_TRUE(refused.contains("error"));

  // The undo changes files: it waits for no other job.
  {
    auto hold = s.app->oplock().try_hold();
    auto busy = s.post("/zipsort/undo", json{{"session", res["session"]}}.dump()).j();
    EXPECT_EQ(busy["busy"], true) << busy.dump();
    EXPECT_TRUE(fs::exists(dest / "ZIPS DONE/pack.zip"));
  }
  auto undone = s.post("/zipsort/undo", json{{"session", res["session"]}}.dump()).j();
  // Two filed songs and the moved zip make 3; the owned song was never filed.
  EXPECT_EQ(undone["restored"], 3) << undone.dump();
  EXPECT_TRUE(fs::exists(lib / "pool/pack.zip"));
  EXPECT_FALSE(fs::exists(dest / "CLEAN INTROS/Artist - New (Clean Intro).mp3"));
  EXPECT_FALSE(fs::exists(dest / ".ov-sort-staging"));
}

TEST_F(ZipSortApi, TeaserOptIns) {
  // The opt-ins are kept in the app's home folder, which outlasts a single test.
  fs::remove(ov::app_home() / "v2_optin.json");
  auto st = s.get("/v2/state").j();
  EXPECT_EQ(st["show"], true);
  ASSERT_EQ(st["items"].size(), 5u);
  // Using the second item lets the check on item 0 show that an opt-in changes no neighbour.
  std::string id = st["items"][1]["id"];
  for (const auto& it : st["items"]) EXPECT_EQ(it["optin"], false);
  EXPECT_EQ(s.post("/v2/optin", json{{"id", "no-such-feature"}}.dump()).j()["ok"], false);
  EXPECT_EQ(s.post("/v2/optin", json{{"id", id}}.dump()).j()["ok"], true);
  auto after = s.get("/v2/state").j();
  EXPECT_EQ(after["items"][1]["optin"], true);
  EXPECT_EQ(after["items"][0]["optin"], false);
  // A damaged file reads as no opt-ins.
  ovt::write_file(ov::app_home() / "v2_optin.json", "{\"stems\": tr");
  // Item 1 was opted in above, so its false here also shows that the state comes from the file and
  // not from memory.
  auto damaged = s.get("/v2/state").j();
  for (const auto& it : damaged["items"]) EXPECT_EQ(it["optin"], false);
}
