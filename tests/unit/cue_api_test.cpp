// Copied cue points through the real server: the dialogs' cue figures, a move that copies a
// cleared copy's cues into the kept copy and the /undo that takes them back with the files;
// a trash clean-up whose cue copy is left alone by /undo of an earlier move and undone only
// by /cues/undo, once; and the refusal while Serato runs.
#include <gtest/gtest.h>

#include "api_client.h"
#include "core/serato/cue_files.h"
#include "core/serato/cue_index.h"
#include "core/session/cue_cases.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// What Serato would have written into one copy after the scan: three named cues.
serato::CueSet three_cues() {
  serato::CueSet s;
  s.cues = {{0, 1000, 0xcc0000, "Intro"}, {1, 15000, 0xcc8800, "Drop"}, {4, 30000, 0x0000cc, ""}};
  s.loops = {{0, 2000, 6000, 0x27aae1, true, "Loop"}};
  return s;
}

class CueApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(s.port, 0);
    ovt::make_audio(root / "Artist - Song.mp3", {.format = "mp3", .kbps = 320, .seconds = 0.5});
    fs::copy_file(root / "Artist - Song.mp3", root / "Artist - Song (1).mp3");
    ovt::make_audio(root / "Band - Tune.mp3", {.format = "mp3", .kbps = 256, .seconds = 0.5, .tone_hz = 600});
    fs::copy_file(root / "Band - Tune.mp3", root / "Band - Tune (1).mp3");
    auto r = s.post("/scan", json{{"folder", root.string()}, {"quick", true}}.dump()).j();
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The figures below come from the files, read now: the cue index has read them first.
    ASSERT_TRUE(s.app->state().current()->cue_index->wait(std::chrono::seconds(30)));
    auto paths = s.app->state().current()->paths_copy();
    for (size_t i = 0; i < paths.size(); ++i) id[fs::path(paths[i]).filename().string()] = static_cast<long long>(i);
    // Which copy the scan keeps: the other one of each pair gets cleared.
    json all = post("/rows", {{"tab", "all"}});
    for (auto& row : all["rows"]) {
      std::string name = row["name"];
      bool extra = !row["exact_of"].get<std::string>().empty();
      (name.find("Song") != std::string::npos ? (extra ? song_copy : song_kept) : (extra ? tune_copy : tune_kept)) =
          row["i"].get<long long>();
    }
    ASSERT_GE(song_copy, 0);
    ASSERT_GE(song_kept, 0);
    ASSERT_GE(tune_copy, 0);
    // Serato analysed the copy that is about to be cleared, after the scan.
    serato::write_cues(path(song_copy), serato::CueWrite{three_cues(), std::nullopt});
    kept_bytes = ovt::read_file(path(song_kept));
  }
  void TearDown() override { s.app->serato_running_hook = {}; }

  std::string path(long long i) { return *s.app->state().current()->path(i); }
  json post(const std::string& p, json body) {
    if (p == "/action" || p == "/preview") body["scan"] = s.get("/data").j()["scan"];
    return s.post(p, body.dump()).j();
  }
  json row(long long i) {
    json page = post("/rows", {{"tab", "all"}});
    for (auto& r : page["rows"])
      if (r["i"] == i) return r;
    return {};
  }

  ovt::TempDir dir;
  fs::path root = dir.path / "Music";
  ovt::Server s;
  std::map<std::string, long long> id;
  long long song_copy = -1, song_kept = -1, tune_copy = -1, tune_kept = -1;
  std::string kept_bytes;
};

}  // namespace

TEST_F(CueApi, MoveCopiesTheCuesIntoTheKeptCopyAndUndoTakesThemBack) {
  auto pv = post("/preview", {{"ids", {song_copy}}, {"folder", "Dupes"}});
  EXPECT_EQ(pv["cue_files"], 1) << pv.dump();
  EXPECT_EQ(pv["cue_copy"], 1);
  EXPECT_EQ(pv["cue_lost"], 1);
  auto check = s.post("/cues/check", json{{"ids", {song_copy}}}.dump()).j();
  EXPECT_EQ(check, json({{"files", 1}, {"copy", 1}, {"lost", 1}, {"indexing", false}}));

  auto act = post("/action", {{"ids", {song_copy}}, {"mode", "move"}, {"folder", "Dupes"}, {"copy_cues", true}});
  EXPECT_EQ(act["done"], json({song_copy})) << act.dump();
  EXPECT_EQ(act["cues_copied"], 1);
  auto kept = serato::read_cues(path(song_kept));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cues, three_cues().cues);
  EXPECT_EQ(row(song_kept)["cues"]["n"], 3);

  auto u = post("/undo", json::object());
  EXPECT_EQ(u["cues_restored"], 1) << u.dump();
  EXPECT_EQ(ovt::read_file(path(song_kept)), kept_bytes);
  EXPECT_EQ(row(song_kept)["cues"]["n"], 0);
  EXPECT_EQ(s.post("/cues/undo").j()["error"], session::NO_COPIED_CUES);
}

TEST_F(CueApi, ATrashCueCopyIsUndoneOnlyByItsOwnUndo) {
  s.app->serato_running_hook = [] { return true; };
  auto refused = post("/action", {{"ids", {song_copy}}, {"mode", "trash"}, {"copy_cues", true}});
  EXPECT_EQ(refused["error"], session::SERATO_OPEN_CUES) << refused.dump();
  EXPECT_TRUE(fs::exists(path(song_copy)));
  s.app->serato_running_hook = [] { return false; };

  ASSERT_EQ(post("/action", {{"ids", {tune_copy}}, {"mode", "move"}, {"folder", "Dupes"}})["done"], json({tune_copy}));
  auto trash = post("/action", {{"ids", {song_copy}}, {"mode", "trash"}, {"copy_cues", true}});
  EXPECT_EQ(trash["cues_copied"], 1) << trash.dump();
  std::string cued = ovt::read_file(path(song_kept));

  // Undo of the earlier move leaves the trash clean-up's cue copy alone.
  auto u = post("/undo", json::object());
  EXPECT_EQ(u["cues_restored"], 0) << u.dump();
  EXPECT_EQ(ovt::read_file(path(song_kept)), cued);

  s.app->serato_running_hook = [] { return true; };
  EXPECT_EQ(s.post("/cues/undo").j()["error"], session::SERATO_OPEN_CUE_UNDO);
  s.app->serato_running_hook = [] { return false; };
  auto cu = s.post("/cues/undo").j();
  EXPECT_EQ(cu["restored"], 1) << cu.dump();
  EXPECT_EQ(ovt::read_file(path(song_kept)), kept_bytes);
  EXPECT_EQ(s.post("/cues/undo").j()["error"], session::NO_COPIED_CUES);
}
