// Organize My Drive on the real server: the preview's figures, a run that puts every song
// where the preview said with Serato relinked, the History page's batch, Undo, a rescan
// that still finds every song, the refusals, and the faults a drive can throw mid-run.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api_client.h"
#include "core/common/app.h"
#include "core/moves/journal.h"
#include "core/moves/verified.h"
#include "core/serato/backups.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One short clip made once; every song of a test is a copy of it with its own tail, so
// each file's bytes are its own.
class OrganizeApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new ovt::TempDir();
    ovt::make_audio(clip_dir_->path / "clip.mp3", {.format = "mp3", .kbps = 128, .seconds = 1.0});
    clip_ = ovt::read_file(clip_dir_->path / "clip.mp3");
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(s.port, 0);
    fs::remove(s.app->journal().path());
    fs::remove_all(serato::backups_dir());
    for (const char* rel : {"a/Artist - Song (Transition 98-120).mp3", "a/Artist - Song (Dirty Intro).mp3",
                            "b/Artist - Song (Dirty Intro).mp3", "Artist - Tune (Acapella).mp3", "Band - Plain.mp3"}) {
      std::string p = lib.song(rel, clip_ + rel);
      bytes[p] = clip_ + rel;
      songs.push_back(p);
    }
    lib.name(songs);
  }
  void TearDown() override {
    s.app->serato_running_hook = {};
    moves::set_fault_hook({});
    CANCEL.clear();
  }
  json scan(const fs::path& folder) {
    auto r = s.post("/scan", json{{"folder", folder.string()}, {"quick", true}}.dump()).j();
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r;
  }
  size_t loaded_count() { return s.app->state().current()->count(); }
  json post(const std::string& path, const json& body) { return s.post(path, body.dump()).j(); }
  json run(json body = json::object()) {
    body["approved"] = true;
    return post("/organize/run", body);
  }
  fs::path out() const { return lib.root / "Pellwick"; }
  // Every file under the output folder, relative to it.
  std::set<std::string> organized() const {
    std::set<std::string> found;
    if (!fs::exists(out())) return found;
    for (const auto& e : fs::recursive_directory_iterator(out()))
      if (e.is_regular_file()) found.insert(fs::relative(e.path(), out()).string());
    return found;
  }

  static inline ovt::TempDir* clip_dir_ = nullptr;
  static inline std::string clip_;
  ovt::SeratoLibrary lib;
  ovt::Server s;
  std::vector<std::string> songs;
  std::map<std::string, std::string> bytes;  // path -> content
};

TEST_F(OrganizeApi, PreviewRunUndoAndRescan) {
  scan(lib.root);
  const size_t before = loaded_count();
  ASSERT_EQ(before, songs.size());

  auto pv = post("/organize/preview", {{"order", nullptr}, {"genre", false}, {"ids", nullptr}});
  ASSERT_FALSE(pv.contains("error")) << pv.dump();
  EXPECT_EQ(pv["count"], 5);
  EXPECT_EQ(pv["order"][0], "Transitions");
  EXPECT_EQ(pv["serato"], 15);  // database, crate and history entry of each song
  EXPECT_EQ(pv["writable"], true);
  std::map<std::string, long long> per_folder;
  for (const auto& f : pv["folders"]) per_folder[f["name"]] = f["count"];
  EXPECT_EQ(per_folder, (std::map<std::string, long long>{{"Transitions", 1}, {"Dirty Intros", 2}, {"Clean Intros", 0},
                                                          {"Original Intro", 0}, {"Intros & Outros", 0},
                                                          {"Instrumentals", 0}, {"Acapellas", 1}, {"Videos", 0},
                                                          {"Other", 1}}));
  EXPECT_FALSE(fs::exists(out()));  // a preview writes nothing

  auto r = run();
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["moved"], 5);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["relinked"], 15);
  EXPECT_EQ(r["undo"], 1);
  EXPECT_EQ(r["serato"]["backed_up"], true);
  EXPECT_EQ(r["dest"], out().string());
  // Where the preview said, byte for byte, and nowhere else.
  EXPECT_EQ(organized(), (std::set<std::string>{"Transitions/098-120 up/Artist - Song (Transition 98-120).mp3",
                                                "Dirty Intros/Artist - Song (Dirty Intro).mp3",
                                                "Dirty Intros/Artist - Song (Dirty Intro) (2).mp3",
                                                "Acapellas/Artist - Tune (Acapella).mp3", "Other/Band - Plain.mp3"}));
  std::map<std::string, std::string> now;  // old path -> new path
  auto cur = s.app->state().current();
  for (const auto& f : r["files"]) {
    std::string p = (fs::path(f["dir"].get<std::string>()) / f["name"].get<std::string>()).string();
    EXPECT_EQ(cur->path(f["i"]).value(), p);
    now[(*cur->scan_paths)[f["i"].get<size_t>()]] = p;
  }
  ASSERT_EQ(now.size(), 5u);
  for (const auto& [old, p] : now) {
    EXPECT_FALSE(fs::exists(old)) << old;
    EXPECT_EQ(ovt::read_file(p), bytes[old]) << p;
  }
  // Serato names the new places.
  std::vector<std::string> want;
  for (const auto& p : songs) want.push_back(now[p]);
  EXPECT_EQ(lib.database(), want);
  EXPECT_EQ(lib.crate(), want);
  for (const auto& p : want) EXPECT_TRUE(lib.session_names(p)) << p;
  // The rows show the new folders and stay in the library.
  auto rows = post("/rows", {{"tab", "all"}});
  for (const auto& row : rows["rows"]) EXPECT_NE(row["dir"].get<std::string>().find("Pellwick"), std::string::npos);
  // The History page shows the batch.
  auto h = s.app->journal().history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].files.size(), 5u);
  EXPECT_EQ(h[0].backups.size(), 1u);

  // Undo puts every file and Serato back, and leaves no emptied folder behind.
  auto u = post("/undo", json::object());
  EXPECT_EQ(u["count"], 5) << u.dump();
  for (const auto& p : songs) EXPECT_EQ(ovt::read_file(p), bytes[p]);
  EXPECT_EQ(lib.database(), songs);
  EXPECT_EQ(lib.crate(), songs);
  EXPECT_TRUE(organized().empty());
  EXPECT_EQ(cur->path(0).value(), (*cur->scan_paths)[0]);

  // Organized again, a rescan finds every song, and they are already in place.
  ASSERT_EQ(run()["moved"], 5);
  scan(lib.root);
  EXPECT_EQ(loaded_count(), before);
  auto again = post("/organize/preview", json::object());
  EXPECT_EQ(again["count"], 0);
  EXPECT_EQ(again["skipped_why"], json({{"already in place", 5}}));
}

TEST_F(OrganizeApi, ScopeAndGenreFolders) {
  scan(lib.root);
  auto scan_no = s.get("/data").j()["scan"];
  // Only two songs, genre folders on: untagged songs go to Unknown Genre.
  auto pv = post("/organize/preview", {{"ids", {0, 1}}, {"genre", true}, {"scan", scan_no}});
  ASSERT_FALSE(pv.contains("error")) << pv.dump();
  EXPECT_EQ(pv["count"], 2);
  long long unknown = 0;
  for (const auto& f : pv["folders"]) unknown += f["genres"].value("Unknown Genre", 0);
  EXPECT_EQ(unknown, 2);
  // Ids read from an earlier scan are refused.
  EXPECT_EQ(post("/organize/run", {{"approved", true}, {"ids", {0}}, {"scan", 999}})["error"],
            "The results changed since this page loaded. Reload and try again.");
  EXPECT_EQ(post("/organize/preview", {{"ids", {"x"}}, {"scan", scan_no}})["error"], "Bad request.");
  auto r = run({{"ids", {0, 1}}, {"genre", true}, {"scan", scan_no}});
  EXPECT_EQ(r["moved"], 2) << r.dump();
  EXPECT_EQ(organized().size(), 2u);
  for (const auto& f : organized()) EXPECT_NE(f.find("/Unknown Genre/"), std::string::npos) << f;
}

TEST_F(OrganizeApi, Refusals) {
  // No scan.
  EXPECT_EQ(post("/organize/preview", json::object())["error"], "Scan a drive first.");
  EXPECT_EQ(run()["error"], "Scan a drive first.");
  scan(lib.root);
  // Not approved.
  for (const json& approved : {json(nullptr), json(1), json("true"), json(false)})
    EXPECT_EQ(post("/organize/run", {{"approved", approved}})["error"], "Review the preview and approve it first.");
  // Serato open.
  s.app->serato_running_hook = [] { return true; };
  EXPECT_EQ(run()["error"],
            "Close Serato first, then organize. Moving songs while Serato is open can mess up your library.");
  s.app->serato_running_hook = {};
  // Busy: another change to files holds the lock.
  {
    auto hold = s.app->oplock().try_hold();
    ASSERT_TRUE(hold);
    auto busy = run();
    EXPECT_EQ(busy["busy"], true) << busy.dump();
    // The preview reads only, so it still answers.
    EXPECT_EQ(post("/organize/preview", json::object())["count"], 5);
  }
  EXPECT_FALSE(fs::exists(out()));
  for (const auto& p : songs) EXPECT_TRUE(fs::exists(p));
  // A clean-up's holding folder may not take an organize folder's name.
  auto scan_no = s.get("/data").j()["scan"];
  auto pv = post("/preview", {{"ids", {0}}, {"folder", "\xC3\x93THER"}, {"scan", scan_no}});  // not an organize name
  EXPECT_FALSE(pv.contains("error")) << pv.dump();
  for (const char* name : {"Other", "other", " Dirty Intros ", "ACAPELLAS"}) {
    auto bad = post("/preview", {{"ids", {0}}, {"folder", name}, {"scan", scan_no}});
    EXPECT_EQ(bad["error"], "That name belongs to an Organize My Drive folder. Pick another folder name.") << name;
  }
  EXPECT_EQ(post("/action", {{"ids", {0}}, {"mode", "move"}, {"folder", "Videos"}, {"scan", scan_no}})["error"],
            "That name belongs to an Organize My Drive folder. Pick another folder name.");
}

TEST_F(OrganizeApi, DriveFaultsAndCancelStopTheRunCleanly) {
  struct Case {
    const char* what;
    int err;          // the second move fails with it; 0: cancel is pressed during the second move
    const char* why;
  } cases[] = {{"full drive", ENOSPC, "the drive is full"},
               {"read-only drive", EROFS, "the drive is read-only"},
               {"cancel", 0, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scan(lib.root);
    int renames = 0;
    moves::set_fault_hook([&](moves::DiskStep step, const std::string&) {
      if (step != moves::DiskStep::rename || renames++ != 1) return 0;
      if (c.err == 0) CANCEL.set();
      return c.err;
    });
    auto r = run();
    moves::set_fault_hook({});
    size_t moved = c.err == 0 ? 2 : 1;
    EXPECT_EQ(r["moved"], moved) << r.dump();
    EXPECT_EQ(r["failed"], 5 - moved);
    EXPECT_EQ(r["why"], c.why);
    // Nothing lost: every song is at exactly one place, Serato names that place.
    auto db = lib.database();
    EXPECT_EQ(organized().size(), moved);
    auto cur = s.app->state().current();
    for (size_t i = 0; i < songs.size(); ++i) {
      std::string p = cur->path(static_cast<long long>(i)).value();
      EXPECT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(ovt::read_file(p), bytes[(*cur->scan_paths)[i]]);
      EXPECT_NE(std::find(db.begin(), db.end(), p), db.end()) << p;
    }
    EXPECT_EQ(s.get("/progress").j()["state"], "idle");
    // Undo takes back what moved.
    EXPECT_EQ(post("/undo", json::object())["count"], moved);
    for (const auto& p : songs) EXPECT_EQ(ovt::read_file(p), bytes[p]);
    EXPECT_EQ(lib.database(), songs);
  }
}

TEST_F(OrganizeApi, ReadOnlyDriveIsRefusedBeforeAnythingMoves) {
  ovt::TempDir t;
  ovt::SmallMount drive(t / "ro", "size=4m");
  if (!drive.ok) GTEST_SKIP() << "mounting needs root";
  ovt::write_file(drive.path / "x" / "Song (Acapella).mp3", clip_);
  scan(drive.path);
  drive.remount_ro();
  auto pv = post("/organize/preview", json::object());
  EXPECT_EQ(pv["writable"], false) << pv.dump();
  EXPECT_EQ(pv["count"], 1);
  EXPECT_EQ(run()["error"], "This drive is read-only, so nothing can be organized. Nothing was moved.");
  EXPECT_TRUE(fs::exists(drive.path / "x" / "Song (Acapella).mp3"));
}

}  // namespace
