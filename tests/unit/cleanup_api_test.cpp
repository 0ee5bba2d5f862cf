// The clean-up routes on the real server: previews and actions on selections that mix
// keepers, extras, protected intros, vanished files and bad ids; moves that land in the
// holding folder with Serato relinked; undo from the results and from the history;
// trash and delete; the refusals; and the busy reply while a move runs.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <map>

#include "api_client.h"
#include "core/moves/journal.h"
#include "core/moves/names.h"
#include "core/common/app.h"
#include "core/session/cleanup_cases.h"
#include "core/serato/backups.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"
#include "core/results/results.h"
#include "server/scan_state.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Two exact groups, a lower-bitrate copy and an intro version, all named in Serato.
struct CleanupLibrary {
  // Holds both the audio under `root` and the Serato files that name it. The tests read those
  // files back through `database()`, so a relink is checked on disk and not only in the reply.
  ovt::SeratoLibrary lib;
  std::map<std::string, std::string> path;  // short name -> path
  CleanupLibrary() {
    // Records the path under its short name as it writes the file. The copies below read
    // `path[...]`, so the original must be made first: on a missing key the map's operator[] would
    // add an empty path without complaint.
    auto make = [&](const std::string& key, const std::string& rel, ovt::AudioSpec spec) {
      ovt::make_audio(lib.root / rel, spec);
      path[key] = (lib.root / rel).string();
    };
    make("song", "Artist - Song.mp3", {.format = "mp3", .kbps = 320});
    // A byte-for-byte copy is what makes the pair exact. Encoding the song again with other
    // settings, as `old` does at 128 kbps, gives a different file that belongs to no exact pair.
    fs::copy_file(path["song"], lib.root / "Artist - Song (1).mp3");
    path["song copy"] = (lib.root / "Artist - Song (1).mp3").string();
    make("tune", "x/Band - Tune.mp3", {.format = "mp3", .kbps = 256, .tone_hz = 600});
    // copy_file does not create missing parent folders, so `y` has to exist before the copy.
    fs::create_directories(lib.root / "y");
    fs::copy_file(path["tune"], lib.root / "y" / "Band - Tune.mp3");
    path["tune copy"] = (lib.root / "y" / "Band - Tune.mp3").string();
    make("intro", "Artist - Song (Dirty Intro) 8A 100.mp3", {.format = "mp3", .kbps = 192, .tone_hz = 500});
    make("old", "old/Artist - Song.mp3", {.format = "mp3", .kbps = 128});
    fs::create_directories(lib.root / "z");
    fs::copy_file(path["intro"], lib.root / "z" / "Artist - Song (Dirty Intro) 8A 100.mp3");
    path["intro copy"] = (lib.root / "z" / "Artist - Song (Dirty Intro) 8A 100.mp3").string();
    // Runs last, when the map is complete, so that all seven files are named in Serato. The relink
    // counts in the tests rest on this: each moved file brings three entries with it.
    std::vector<std::string> all;
    for (const auto& [k, p] : path) all.push_back(p);
    lib.name(all);
  }
};

// Gives each test its own library and server with a finished scan, and turns short names into the
// ids the routes take. Tests act through `post` and then compare three things: the reply, the disk
// and the rows the page would list.
class CleanupApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(s.port, 0);
    // Journal and backups must be empty before the test starts. Several tests expect exact
    // numbers, such as one session in the history or one backup after a move, and leftovers from
    // another test would raise them.
    fs::remove(s.app->journal().path());
    fs::remove_all(serato::backups_dir());
    // Without `bg` the reply is the result of the scan itself, so the paths can be read on the
    // next line with no polling of /progress.
    auto r = s.post("/scan", json{{"folder", L.lib.root.string()}, {"quick", true}}.dump()).j();
    ASSERT_EQ(r["ok"], true) << r.dump();
    auto paths = s.app->state().current()->paths_copy();
    // A file's id is its position in the scan's path list. The order comes from the scan, so the
    // ids are looked up by path here and never written into a test as numbers.
    for (size_t i = 0; i < paths.size(); ++i)
      for (const auto& [k, p] : L.path)
        if (p == paths[i]) id[k] = static_cast<long long>(i);
    // Every short name needs an id before a test runs. A name the scan did not find would
    // otherwise become 0 on first use of `id[...]`, and the test would quietly act on whichever
    // file is row 0.
    ASSERT_EQ(id.size(), L.path.size());
  }
  // gtest calls this after a failed assertion in the test body too, so a hook that claims Serato
  // is open does not outlive a test that stopped early.
  void TearDown() override { s.app->serato_running_hook = {}; }
  // The pages send the loaded scan's number with the ids of these routes.
  json with_scan(const std::string& path, json body) {
    // The number is added only when the body has none, so a test can still send one of its own. It
    // is fetched anew on each call, which means one post to these routes makes two requests.
    if ((path == "/action" || path == "/preview" || path == "/protect") && !body.contains("scan"))
      body["scan"] = s.get("/data").j()["scan"];
    return body;
  }
  // Returns the parsed body and drops the status. Tests that check a status call `s.post`
  // themselves and wrap the body in `with_scan`.
  json post(const std::string& path, const json& body) { return s.post(path, with_scan(path, body).dump()).j(); }
  json rows() { return post("/rows", {{"tab", "all"}}); }
  bool gone(long long i) {
    // The reply is kept in a local because the loop walks a reference into it. Looping over
    // `rows()["rows"]` directly would leave that reference pointing into a destroyed temporary.
    json page = rows();
    for (auto& r : page["rows"])
      if (r["i"] == i) return r.value("gone", false);
    return true;  // rows that are gone leave the list
  }

  // Members are destroyed in reverse order, so the server declared below ends before the library
  // folder it scanned is removed. Keep `L` above `s`.
  CleanupLibrary L;
  ovt::Server s;
  std::map<std::string, long long> id;
};

TEST_F(CleanupApi, PreviewThenMoveThenUndoOnAMixedSelection) {
  std::string song_bytes = ovt::read_file(L.path["song copy"]);
  fs::remove(L.path["old"]);  // vanished since the scan
  long long n = static_cast<long long>(L.path.size());
  // Seven entries for five kinds of id. `tune copy` comes twice, as text and as a floating-point
  // number, and counts once; `intro` is protected; `old` has vanished; `n` is one past the last
  // row and -1 is before the first. That gives count 2, protected 1 and skipped 1, with the two
  // out-of-range ids in none of them.
  json ids = {id["song copy"], std::to_string(id["tune copy"]), double(id["tune copy"]), id["intro"], id["old"], n, -1};
  auto pv = post("/preview", {{"ids", ids}, {"folder", "Dupes"}});
  EXPECT_EQ(pv["count"], 2) << pv.dump();
  EXPECT_EQ(pv["protected"], 1);
  EXPECT_EQ(pv["skipped"], 1);
  EXPECT_EQ(pv["skipped_why"], json({"already gone"}));
  EXPECT_EQ(pv["dest"], (L.lib.root / "Pellwick" / "Dupes").string());
  EXPECT_EQ(pv["serato"], 6);  // database, crate and history entry of each of the two
  EXPECT_FALSE(fs::exists(L.lib.root / "Pellwick"));  // a preview writes nothing

  auto act = post("/action", {{"ids", ids}, {"mode", "move"}, {"folder", "Dupes"}});
  EXPECT_EQ(act["done"], json({id["song copy"], id["tune copy"]})) << act.dump();
  // Only the vanished `old` counts as failed. The protected intro and the two out-of-range ids are
  // left out of this number, as they were left out of `skipped` in the preview.
  EXPECT_EQ(act["failed"], 1);
  EXPECT_EQ(act["why"], "already gone");
  EXPECT_EQ(act["relinked"], 6);
  EXPECT_EQ(act["undo"], 1);
  EXPECT_EQ(act["serato"]["backed_up"], true);
  EXPECT_EQ(act["warnings"], json::array());
  fs::path held = L.lib.root / "Pellwick" / "Dupes";
  EXPECT_EQ(ovt::read_file(held / "Artist - Song (1).mp3"), song_bytes);
  EXPECT_TRUE(fs::exists(held / "Band - Tune.mp3"));
  EXPECT_FALSE(fs::exists(L.path["song copy"]));
  auto db = L.lib.database();
  // A relink has two halves: the new path is in the database and the old one is not. Checking only
  // the first would miss an entry that was added instead of changed.
  EXPECT_NE(std::find(db.begin(), db.end(), (held / "Band - Tune.mp3").string()), db.end());
  EXPECT_EQ(std::find(db.begin(), db.end(), L.path["tune copy"]), db.end());
  EXPECT_TRUE(gone(id["song copy"]));
  EXPECT_EQ(s.get("/data").j()["undo"], 1);
  EXPECT_EQ(serato::list_serato_backups().size(), 1u);

  auto u = post("/undo", json::object());
  EXPECT_EQ(u["count"], 2) << u.dump();
  EXPECT_EQ(u["left"], 0);
  EXPECT_EQ(u["restored"], json({id["song copy"], id["tune copy"]}));
  EXPECT_EQ(ovt::read_file(L.path["song copy"]), song_bytes);
  // Undo also takes away the holding folder it emptied, so the library looks as it did before the
  // move.
  EXPECT_FALSE(fs::exists(held));
  db = L.lib.database();
  EXPECT_NE(std::find(db.begin(), db.end(), L.path["tune copy"]), db.end());
  EXPECT_FALSE(gone(id["song copy"]));
  EXPECT_EQ(s.get("/data").j()["undo"], 0);
  EXPECT_EQ(post("/undo", json::object())["error"], "Nothing to undo.");
}

TEST_F(CleanupApi, UndoTakesTheNewestBatchOrAll) {
  // One request per file makes three batches, which is what lets the undo below tell the newest
  // from the rest. `intro copy` can be moved with protection on because the kept `intro` stays
  // behind.
  for (const char* k : {"song copy", "tune copy", "intro copy"})
    ASSERT_EQ(post("/action", {{"ids", {id[k]}}, {"mode", "move"}, {"folder", "Dupes"}})["undo"].get<int>() > 0, true);
  EXPECT_EQ(s.get("/data").j()["undo"], 3);
  auto one = post("/undo", json::object());
  EXPECT_EQ(one["restored"], json({id["intro copy"]}));
  EXPECT_EQ(one["left"], 2);
  auto all = post("/undo", {{"all", true}});
  EXPECT_EQ(all["count"], 2);
  EXPECT_EQ(all["left"], 0);
  for (const char* k : {"song copy", "tune copy", "intro copy"}) EXPECT_TRUE(fs::exists(L.path[k])) << k;
  EXPECT_FALSE(fs::exists(L.lib.root / "Pellwick" / "Dupes"));
}

TEST_F(CleanupApi, RefusalsKeepTheirListAndCountFields) {
  struct Case {
    std::string path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"/action", {{"ids", {"x"}}, {"mode", "move"}}, 400, "Bad request."},
      {"/action", {{"ids", "1,2"}, {"mode", "move"}}, 400, "Bad request."},
      {"/preview", {{"ids", {nullptr}}}, 400, "Bad request."},
      // Ids are whole numbers: 3, "3" and 3.0 are ids, true and 3.7 are not.
      {"/preview", {{"ids", {true}}, {"folder", "D"}}, 400, "Bad request."},
      {"/action", {{"ids", {3.7}}, {"mode", "move"}, {"folder", "D"}}, 400, "Bad request."},
      {"/action", {{"ids", {"3.0"}}, {"mode", "delete"}, {"confirmed", true}, {"understood", true}}, 400, "Bad request."},
      {"/action", {{"ids", {id["song copy"]}}, {"mode", "delete"}, {"confirmed", "yes"}}, 200,
       "Both confirmation boxes must be checked."},
      {"/action", {{"ids", {id["song copy"]}}, {"mode", "move"}, {"folder", "  "}}, 200, "Pick a folder name."},
      {"/action", {{"ids", {id["intro"]}}, {"mode", "trash"}}, 200,
       "Those songs are intros or outros, and Protect my intros is on, so they were not touched."},
      {"/undo", json::object(), 200, "Nothing to undo."},
  };
  // `with_scan` supplies a valid scan number to the action and preview cases, so each refusal
  // comes from the field under test and not from a missing number.
  for (const auto& c : cases) {
    auto r = s.post(c.path, with_scan(c.path, c.body).dump());
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.j()["error"], c.error) << c.path << " " << c.body.dump();
    // A refusal with status 200 still carries an empty `done` list and a zero `failed`, so a
    // caller can read both fields without first testing for an error. The 400 replies are not held
    // to this.
    if (c.path == "/action" && c.status == 200) {
      EXPECT_EQ(r.j()["done"], json::array());
      EXPECT_EQ(r.j()["failed"], 0);
    }
  }
  EXPECT_EQ(s.post("/action", with_scan("/action", {{"ids", {id["song copy"]}}, {"mode", "shred"}}).dump()).status, 400);
  EXPECT_TRUE(fs::exists(L.path["song copy"]));
  EXPECT_TRUE(fs::exists(L.path["intro"]));
  // Serato open: nothing that rewrites its files runs.
  s.app->serato_running_hook = [] { return true; };
  std::string close_first = moves::SERATO_OPEN_MOVE;
  EXPECT_EQ(post("/action", {{"ids", {id["song copy"]}}, {"mode", "move"}, {"folder", "D"}})["error"], close_first);
  // Nothing has been moved yet, so there is no session to undo, and the zip path on the next line
  // is made up. Both still get the Serato message, which shows that this check comes before the
  // request's target is looked up.
  EXPECT_EQ(post("/history/undo", {{"session", "s1"}})["error"], "Close Serato first, then try again.");
  EXPECT_EQ(post("/serato/restore", {{"zip", "/x.zip"}, {"confirmed", true}})["error"], "Close Serato first, then try again.");
  // The hook is lifted for one real move, since an undo with an empty history would answer
  // "Nothing to undo." and never show the Serato refusal. It then goes back on for the undo.
  s.app->serato_running_hook = {};
  ASSERT_EQ(post("/action", {{"ids", {id["song copy"]}}, {"mode", "move"}, {"folder", "D"}})["done"].size(), 1u);
  s.app->serato_running_hook = [] { return true; };
  auto u = post("/undo", json::object());
  EXPECT_EQ(u["error"], close_first);
  EXPECT_EQ(u["restored"], json::array());
  EXPECT_FALSE(fs::exists(L.path["song copy"]));
}

TEST_F(CleanupApi, TrashAndDeleteTouchOnlyFilesInsideTheScan) {
  // A scanned path pointed outside the folder and into _Serato_ is never touched.
  auto cur = s.app->state().current();
  ovt::TempDir outside;
  ovt::write_file(outside / "keep.mp3", "outside");
  // The scan's own record is changed, so the request carries an ordinary id and only the path
  // behind it is out of bounds. The check therefore has to look at the path at the time of the
  // action.
  cur->set_path(static_cast<size_t>(id["old"]), (outside / "keep.mp3").string());
  ovt::write_file(L.lib.root / "_Serato_" / "x.mp3", "serato's");
  cur->set_path(static_cast<size_t>(id["tune"]), (L.lib.root / "_Serato_" / "x.mp3").string());
  auto t = post("/action", {{"ids", {id["song copy"], id["old"], id["tune"]}}, {"mode", "trash"}});
  EXPECT_EQ(t["done"], json({id["song copy"]})) << t.dump();
  EXPECT_EQ(t["failed"], 2);
  EXPECT_EQ(t["dest"], "");
  // Each refused file comes back with its reason, as a move's skips do.
  json refused = json::array({json{{"i", id["old"]}, {"why", moves::PROTECTED_REASON}},
                              json{{"i", id["tune"]}, {"why", moves::PROTECTED_REASON}}});
  // Reasons come back in ascending id order, not in the order asked for. Which of the two ids is
  // smaller depends on the scan, so the expected list is put in that order first.
  if (id["tune"] < id["old"]) std::swap(refused[0], refused[1]);
  EXPECT_EQ(t["why"], moves::PROTECTED_REASON);
  EXPECT_EQ(t["reasons"], refused) << t.dump();
  // The trash sits under XDG_DATA_HOME, which must be set for this test because a path cannot be
  // built from a null pointer. Two steps up from the file is the Trash folder itself, so the
  // removal below clears the whole of it.
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files" / "Artist - Song (1).mp3";
  EXPECT_TRUE(fs::exists(trash));
  fs::remove_all(trash.parent_path().parent_path());
  EXPECT_EQ(ovt::read_file(outside / "keep.mp3"), "outside");
  auto d = post("/action", {{"ids", {id["tune copy"], id["old"]}}, {"mode", "delete"}, {"confirmed", true}, {"understood", true}});
  EXPECT_EQ(d["done"], json({id["tune copy"]}));
  EXPECT_EQ(d["why"], moves::PROTECTED_REASON);
  EXPECT_EQ(d["reasons"], json::array({json{{"i", id["old"]}, {"why", moves::PROTECTED_REASON}}})) << d.dump();
  EXPECT_FALSE(fs::exists(L.path["tune copy"]));
  EXPECT_EQ(ovt::read_file(outside / "keep.mp3"), "outside");
  EXPECT_EQ(ovt::read_file(L.lib.root / "_Serato_" / "x.mp3"), "serato's");
  EXPECT_GT(d["freed"].get<long long>(), t["bytes"].get<long long>());
}

TEST_F(CleanupApi, IdsInEveryAcceptedFormNameTheSameFile) {
  long long i = id["song copy"];
  for (const json& form : {json(i), json(std::to_string(i)), json(static_cast<double>(i))}) {
    auto r = post("/preview", {{"ids", {form}}, {"folder", "D"}});
    EXPECT_EQ(r["count"], 1) << form.dump() << " " << r.dump();
  }
}

// Files an earlier clean-up moved into the holding folder are not sent on by a later trash
// or delete of the same ids: they are skipped and counted as not done.
TEST_F(CleanupApi, TrashAndDeleteSkipFilesAnEarlierCleanUpMoved) {
  auto m = post("/action", {{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
  ASSERT_EQ(m["done"].size(), 2u) << m.dump();
  fs::path held = L.lib.root / "Pellwick" / "Dupes";
  // Each round also asks for one file still in place, which goes.
  for (auto [mode, other] : {std::pair<std::string, std::string>{"trash", "old"}, {"delete", "song"}}) {
    // The scan still knows both moved files by their ids, but nothing lies at their old places any
    // more. In the first round `old` goes to the trash and in the second `song` is deleted, while
    // the two moved ids make `failed` 2 each time.
    auto r = post("/action", {{"ids", {id["song copy"], id["tune copy"], id[other]}}, {"mode", mode}, {"confirmed", true}, {"understood", true}});
    EXPECT_EQ(r["done"], json({id[other]})) << mode << " " << r.dump();
    EXPECT_EQ(r["failed"], 2) << mode;
    EXPECT_EQ(r["why"], moves::GONE_REASON) << mode;
    EXPECT_FALSE(fs::exists(L.path[other])) << mode;
    EXPECT_TRUE(fs::exists(held / "Artist - Song (1).mp3")) << mode;
    EXPECT_TRUE(fs::exists(held / "Band - Tune.mp3")) << mode;
  }
  fs::remove_all(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash");
  // The moved files still come back with Undo.
  auto u = post("/undo", json::object());
  // Undo takes the newest batch, and that is still the move: the trash and delete rounds after it
  // added nothing that Undo would take first.
  EXPECT_EQ(u["restored"], json({id["song copy"], id["tune copy"]})) << u.dump();
}

// POST /protect is a request of ours only with `on`; without it nothing changes.
TEST_F(CleanupApi, ProtectWithoutOnIsRefused) {
  // Sent without the helper, so that the body is truly empty and has no scan number added to it.
  auto r = s.post("/protect", "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.j(), json::object());
  EXPECT_EQ(s.get("/protect").j()["on"], true);
}

// An undo whose journal append fails after some files went back answers what came back
// and what did not; the page's rows match the disk, and a second undo finishes the rest.
TEST_F(CleanupApi, AnUndoThatStopsHalfWayAnswersWhatCameBack) {
  auto m = post("/action", {{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
  ASSERT_EQ(m["done"].size(), 2u) << m.dump();
  int appends = 0;
  // Set only after the move, whose own journal writes must succeed. The counter makes the first
  // append of the undo throw and lets later ones through, like a disk that is full for a moment.
  s.app->journal().append_fault = [&] {
    if (++appends == 1) throw std::system_error(ENOSPC, std::generic_category(), "history.jsonl");
  };
  auto u = post("/undo", json::object());
  s.app->journal().append_fault = {};
  ASSERT_TRUE(u.contains("error")) << u.dump();
  // The general failure reply ends with "Nothing else was changed", which would be untrue once a
  // file has gone back, so this error must not contain it.
  EXPECT_EQ(u["error"].get<std::string>().find("Nothing else was changed"), std::string::npos) << u.dump();
  long long back = 0;
  // Counted from the disk instead of fixed at a number, because the test does not depend on how
  // far the undo got. With one file back, `restored` must hold one id; with none, it must be
  // empty.
  for (const char* k : {"song copy", "tune copy"}) back += fs::exists(L.path[k]);
  EXPECT_EQ(static_cast<long long>(u["restored"].size()), back) << u.dump();
  for (const auto& i : u["restored"]) EXPECT_FALSE(gone(i.get<long long>()));
  auto again = post("/undo", {{"all", true}});
  for (const char* k : {"song copy", "tune copy"}) EXPECT_TRUE(fs::exists(L.path[k])) << k << again.dump();
  EXPECT_FALSE(gone(id["song copy"]));
  EXPECT_FALSE(gone(id["tune copy"]));
}

TEST_F(CleanupApi, HistoryUndoOfOneFileAndABackupRestore) {
  post("/action", {{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
  auto h = s.get("/history").j();
  ASSERT_EQ(h["sessions"].size(), 1u);
  EXPECT_EQ(h["current"], h["sessions"][0]["id"]);
  ASSERT_EQ(h["sessions"][0]["files"].size(), 2u);
  EXPECT_EQ(h["sessions"][0]["files"][1]["state"], "can undo");
  ASSERT_EQ(h["backups"].size(), 1u);
  // The session lists its files in the order they were moved, so index 1 is `tune copy`. The
  // checks after the undo confirm it: that file is back and `song copy` is not.
  std::string file = h["sessions"][0]["files"][1]["id"];
  auto u = post("/history/undo", {{"file", file}});
  EXPECT_EQ(u["restored"], 1) << u.dump();
  EXPECT_TRUE(fs::exists(L.path["tune copy"]));
  EXPECT_FALSE(fs::exists(L.path["song copy"]));
  EXPECT_FALSE(gone(id["tune copy"]));
  EXPECT_EQ(s.get("/history").j()["sessions"][0]["files"][1]["state"], "undone");
  // Restoring the backup made before the move puts the old database back.
  std::string db_now = ovt::read_file(L.lib.home / "database V2");
  std::string zip = h["backups"][0]["path"];
  EXPECT_EQ(post("/serato/restore", {{"zip", zip}, {"confirmed", 1}})["ok"], false);  // only a real yes
  auto r = post("/serato/restore", {{"zip", zip}, {"confirmed", true}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(ovt::read_file(L.lib.home / "database V2"), db_now);
  auto db = L.lib.database();
  EXPECT_NE(std::find(db.begin(), db.end(), L.path["song copy"]), db.end());
  EXPECT_EQ(s.get("/historypage").status, 200);
}

TEST_F(CleanupApi, ProtectSwitchAndProtectedCount) {
  EXPECT_EQ(s.get("/protect").j(), json({{"on", true}, {"n", 1}}));  // the intro, kept in its exact group
  // An exact copy of an intro whose kept copy stays is still cleaned; the intro alone is not.
  auto copy = post("/action", {{"ids", {id["intro copy"]}}, {"mode", "move"}, {"folder", "Intros"}});
  EXPECT_EQ(copy["done"], json({id["intro copy"]})) << copy.dump();
  auto both = post("/preview", {{"ids", {id["intro"]}}, {"folder", "Intros"}});
  EXPECT_EQ(both["protected"], 1);
  EXPECT_EQ(s.get("/protect").j()["n"], 1);
  // The text "false" is not the boolean true, so it switches protection off. The move of the lone
  // intro below relies on that.
  EXPECT_EQ(post("/protect", {{"on", "false"}})["on"], false);  // only true is true
  EXPECT_EQ(s.get("/protect").j()["on"], false);
  auto act = post("/action", {{"ids", {id["intro"]}}, {"mode", "move"}, {"folder", "Intros"}});
  EXPECT_EQ(act["done"], json({id["intro"]}));
  // The setting is kept in a file that SetUp does not clear, so it has to be switched back on here
  // or later tests would run with intros unprotected.
  EXPECT_EQ(post("/protect", {{"on", true}})["on"], true);
}

TEST_F(CleanupApi, ASecondActionDuringAMoveIsBusy) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool once = false;
  // Holds the first action inside its route until `release` is set. `once` lets the second /action
  // through the hook, so it reaches the busy check instead of waiting as well.
  s.app->fault_hook = [&](const std::string& p) {
    if (p == "/action" && !once) {
      once = true;
      entered.set_value();
      released.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] {
    return post("/action", {{"ids", {id["song copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
  });
  entered.get_future().wait();
  auto busy = post("/action", {{"ids", {id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["done"], json::array());
  EXPECT_EQ(post("/undo", json::object())["busy"], true);
  // Must come before `first.get()`: the first request cannot answer until it is released, and
  // waiting for it earlier would hang the test.
  release.set_value();
  EXPECT_EQ(first.get()["done"].size(), 1u);
  EXPECT_TRUE(fs::exists(L.path["tune copy"]));
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  s.app->fault_hook = {};
}

// Faults the clean-up routes meet on the disk or in the scan, each injected in turn: the
// reply says what happened and the disk shows it.
TEST_F(CleanupApi, InjectedFaultsAnswerWhatHappened) {
  auto cur = s.app->state().current();
  fs::path held = L.lib.root / "Pellwick" / "Dupes";
  fs::path flag = ov_home() / "protect_intros.json";
  // Empty when there was no settings file. The case that puts a folder in its place then only
  // removes the folder, and otherwise writes the old content back.
  std::optional<std::string> flag_before;
  if (fs::is_regular_file(flag)) flag_before = ovt::read_file(flag);
  // The name preflight gives its test file in a receiving folder: a folder in its place
  // cannot be opened for writing, even by root.
  fs::path probe = L.lib.root / (".lumeset-probe-" + std::to_string(::getpid()));
  // Filled by the history case when it makes its move. The local does not hide
  // `session::FAKE320_BETA` below, because a name in front of `::` is looked up among namespaces
  // and types only.
  std::string session;
  struct Case {
    const char* name;
    std::function<json()> inject;  // makes the fault; answers the request body
    std::string path;
    json expect;  // fields of the reply
    std::function<void()> check;
    std::function<void()> clear;
  } cases[] = {
      {"every selected row is a fake 320",
       [&] {
         // Sets the mark in the loaded scan's data, where the id is the index. Every selected row
         // has to carry it, and `clear` takes it off again because later cases move these same two
         // files.
         for (const char* k : {"song copy", "tune copy"}) cur->data->files[static_cast<size_t>(id[k])].fake320 = true;
         return json{{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}};
       },
       "/action",
       {{"error", session::FAKE320_BETA}, {"done", json::array()}, {"failed", 0}},
       [&] {
         for (const char* k : {"song copy", "tune copy"}) EXPECT_TRUE(fs::exists(L.path[k])) << k;
         EXPECT_FALSE(fs::exists(held));
       },
       [&] {
         for (const char* k : {"song copy", "tune copy"}) cur->data->files[static_cast<size_t>(id[k])].fake320 = false;
       }},
      {"the protect setting cannot be written",
       [&] {
         fs::remove(flag);
         // The inner folder keeps `flag` from being empty, so a settings file can neither be
         // written there nor be renamed over it.
         fs::create_directories(flag / "x");
         return json{{"on", false}};
       },
       "/protect",
       {{"on", true}, {"error", "Could not save the setting."}},
       [&] {
         EXPECT_TRUE(fs::is_directory(flag));
         EXPECT_EQ(s.get("/protect").j()["on"], true);
       },
       [&] {
         fs::remove_all(flag);
         if (flag_before) ovt::write_file(flag, *flag_before);
       }},
      {"the holding folder's drive cannot be written",
       [&] {
         fs::create_directories(probe / "x");
         return json{{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}};
       },
       "/action",
       {{"error", "Nothing was moved. Orvanta cannot write to this drive (it may be read-only or locked)."},
        {"done", json::array()},
        {"failed", 2}},
       [&] {
         for (const char* k : {"song copy", "tune copy"}) EXPECT_TRUE(fs::exists(L.path[k])) << k;
         EXPECT_FALSE(fs::exists(held));
         EXPECT_FALSE(gone(id["song copy"]));
         // Counts on no earlier case having moved anything. The next case makes a real move and
         // with it a backup, so this one has to stay ahead of it. Zero shows that the drive is
         // tested before Serato is backed up.
         EXPECT_EQ(serato::list_serato_backups().size(), 0u);
       },
       [&] { fs::remove_all(probe); }},
      {"a whole session undone from the history",
       [&] {
         // The setup is itself a real move, so it needs the probe folder of the case before to be
         // gone already.
         auto m = post("/action", {{"ids", {id["song copy"], id["tune copy"]}}, {"mode", "move"}, {"folder", "Dupes"}});
         EXPECT_EQ(m["done"].size(), 2u) << m.dump();
         auto h = s.get("/history").j();
         // Falls back to an empty name unless there is exactly one session, so that a wrong
         // history shows up as failed expectations on the reply and not as a read past the end of
         // the list.
         session = h["sessions"].size() == 1 ? h["sessions"][0]["id"].get<std::string>() : "";
         return json{{"session", session}};
       },
       "/history/undo",
       {{"restored", 2}, {"already", 0}, {"failed", 0}, {"ids", {id["song copy"], id["tune copy"]}}},
       [&] {
         for (const char* k : {"song copy", "tune copy"}) {
           EXPECT_TRUE(fs::exists(L.path[k])) << k;
           EXPECT_FALSE(gone(id[k])) << k;
         }
         EXPECT_FALSE(fs::exists(held / "Artist - Song (1).mp3"));
         EXPECT_FALSE(fs::exists(held / "Band - Tune.mp3"));
         json after = s.get("/history").j();  // kept: the loop reads into it
         for (const auto& f : after["sessions"][0]["files"]) EXPECT_EQ(f["state"], "undone");
       },
       [] {}},
      {"a file that cannot be deleted",
       [&] {
         fs::remove(L.path["tune copy"]);
         // unlink refuses a folder with EISDIR on Linux, and the reply must carry the system's own
         // text for that error. `old` is asked for in the same request to show that one failure
         // does not stop the rest. It is gone for good afterwards, so this case belongs last.
         fs::create_directories(fs::path(L.path["tune copy"]) / "x");
         return json{{"ids", {id["tune copy"], id["old"]}}, {"mode", "delete"}, {"confirmed", true}, {"understood", true}};
       },
       "/action",
       {{"done", {id["old"]}}, {"failed", 1}, {"why", std::generic_category().message(EISDIR)}},
       [&] {
         EXPECT_TRUE(fs::is_directory(L.path["tune copy"]));
         EXPECT_FALSE(fs::exists(L.path["old"]));
         EXPECT_FALSE(gone(id["tune copy"]));
         EXPECT_TRUE(gone(id["old"]));
       },
       [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.inject();
    auto r = post(c.path, body);
    // Compares only the fields the case names, so a reply may carry others. EXPECT does not leave
    // the loop on a mismatch, so `clear` still runs and the next case starts without this fault.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(r[k], v) << k << " in " << r.dump();
    c.check();
    c.clear();
  }
}

TEST(CleanupApiNoScan, RoutesThatNeedAScan) {
  ovt::Server s;
  // The body is well formed, so the 403 comes from the absence of a scan and not from the ids.
  for (const char* p : {"/preview", "/action", "/undo"}) EXPECT_EQ(s.post(p, "{\"ids\":[0]}").status, 403) << p;
  auto h = s.get("/history").j();
  EXPECT_EQ(h["current"], nullptr);
  // Checked for its type alone, because this test does not clear the journal as the fixture does
  // and sessions of earlier tests may still be listed.
  EXPECT_TRUE(h["sessions"].is_array());
  EXPECT_EQ(s.get("/protect").j()["n"], 0);
}

}  // namespace
