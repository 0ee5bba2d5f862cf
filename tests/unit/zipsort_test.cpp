// The zip sorter: reading versions from names, the choice of the one song per title that
// is filed as a clean intro, the preview over a folder of zips, and sorts of real audio
// with owned songs left out, zips moved to "ZIPS DONE", undo, a sort killed half-way.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "child_process.h"
#include "core/downloads/extract.h"
#include "core/downloads/zipsort.h"
#include "core/moves/verified.h"
#include "core/session/session.h"
#include "fixtures/fixtures.h"
#include "zip_fixture.h"

using namespace ov;
using namespace ov::downloads;
namespace fs = std::filesystem;
using ovt::make_zip;

namespace {

// Every regular file under `root`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ovt::read_file(it->path());
  return out;
}

}  // namespace

TEST(ZipSortParse, VersionsFromNames) {
  struct Case {
    const char* name;
    const char* kind;
    int rank;
    const char* key;
    const char* ver;
  } cases[] = {
      {"Artist - Song (Clean Intro).mp3", "clean_intro", 2, "artist song", "clean intro"},
      {"Artist - Song (Intro-Outro Clean).mp3", "clean_intro", 1, "artist song", "intro outro clean"},
      {"Artist - Song (DJcity Intro - Clean).mp3", "clean_intro", 3, "artist song", "djcity intro clean"},
      {"Artist - Song (Radio Edit).mp3", "clean", 2, "artist song", "radio edit"},
      {"Artist - Song (Clean).mp3", "clean", 1, "artist song", "clean"},
      {"Artist - Song (Dirty Intro).mp3", "aside", 0, "artist song", "dirty intro"},
      {"pool/03 - Artist - Song - Clean.mp3", "clean", 1, "artist song", "clean"},
      {"Artist - Song (Acapella).mp3", "aside", 0, "artist song", "acapella"},
      {"Artist - Song (Quick Hit Clean).mp3", "aside", 0, "artist song", "quick hit clean"},
      {"Artist - Song (Club Remix).mp3", "aside", 0, "artist song club remix", ""},
      {"Artist - Song [128 BPM].mp3", "aside", 0, "artist song", "128 bpm"},
      {"dir\\Artist - Song.mp3", "aside", 0, "artist song", ""},
  };
  for (const auto& c : cases) {
    ParsedName p = parse(c.name);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.rank, c.rank) << c.name;
    EXPECT_EQ(p.key, c.key) << c.name;
    EXPECT_EQ(p.ver, c.ver) << c.name;
  }
}

TEST(ZipSortAssign, OneWinnerPerSong) {
  auto entry = [](const std::string& name, uint64_t size = 10) {
    SortEntry e;
    e.parsed = parse(name);
    e.name = name;
    e.size = size;
    return e;
  };
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;  // destination of each name
  } cases[] = {
      {{"A - Song (Clean Intro).mp3", "A - Song (Dirty Intro).mp3", "A - Song (Radio Edit).mp3"}, {CLEAN, ASIDE, ASIDE}},
      {{"A - Song (Radio Edit).mp3", "A - Song (Clean).mp3"}, {ASIDE, NEEDS}},
      {{"A - Song (Dirty).mp3", "A - Song (Dirty).mp3"}, {ASIDE, ASIDE}},
      {{"A - Song (Clean Intro).mp3", "A - Song (Intro-Outro Clean).mp3", "B - Tune (Clean).mp3"}, {ASIDE, CLEAN, NEEDS}},
  };
  for (const auto& c : cases) {
    std::vector<SortEntry> es;
    for (const auto& n : c.names) es.push_back(entry(n));
    std::map<std::string, long long> counts;
    assign(es, counts);
    for (size_t i = 0; i < es.size(); ++i) EXPECT_EQ(es[i].dest, c.want[i]) << c.names[i];
  }
  // Equal ranks: the larger file wins, then the earlier one.
  std::vector<SortEntry> es{entry("A - Song (Clean).mp3", 5), entry("A - Song [Clean].mp3", 9),
                            entry("A - Song - Clean.mp3", 9)};
  std::map<std::string, long long> counts;
  assign(es, counts);
  EXPECT_EQ(es[1].dest, NEEDS);
  EXPECT_EQ(es[0].dest, ASIDE);
  EXPECT_EQ(es[2].dest, ASIDE);
  EXPECT_EQ(counts[NEEDS], 1);
  EXPECT_EQ(counts[ASIDE], 2);
}

TEST(ZipSortPreview, ReadsDirectoriesOnlyAndLeavesOutWhatItMust) {
  ovt::TempDir t;
  fs::path zips = t / "zips";
  make_zip(zips / "a.zip", {{"A - Song (Clean Intro).mp3"}, {"A - Song (Dirty).mp3"}, {"cover.jpg"},
                            {"__MACOSX/._A - Song (Clean Intro).mp3"}, {"locked.mp3", "x", true}});
  make_zip(zips / "sub/B.ZIP", {{"B - Tune (Clean).mp3"}, {"old/Owned - Hit (Clean).mp3"}});
  make_zip(zips / "._pack.zip", {{"C - Hidden.mp3"}});
  make_zip(zips / "_Serato_/crate.zip", {{"D - Serato.mp3"}});
  make_zip(zips / "ZIPS DONE/done.zip", {{"E - Done.mp3"}});
  ovt::write_file(zips / "broken.zip", "PK not really");
  std::vector<LibraryFile> lib = {{"owned - hit (clean).MP3", 123, "/lib/owned - hit (clean).MP3"}};
  std::vector<std::string> seen;
  SortPlan plan = preview(zips.string(), lib, true, nullptr,
                          [&](long long d, long long n, const std::string& l) { seen.push_back(std::to_string(d) + "/" + std::to_string(n) + " " + l); });
  ASSERT_EQ(plan.zips.size(), 3u);
  EXPECT_EQ(fs::path(plan.zips[0]).filename(), "a.zip");
  EXPECT_EQ(fs::path(plan.zips[1]).filename(), "broken.zip");
  EXPECT_EQ(fs::path(plan.zips[2]).filename(), "B.ZIP");
  EXPECT_EQ(seen.back(), "3/3 reading zips");
  ASSERT_EQ(plan.bad.size(), 1u);
  EXPECT_NE(plan.bad[0].second.find("can't read"), std::string::npos);
  ASSERT_EQ(plan.skipped.size(), 1u);
  EXPECT_EQ(plan.skipped[0].second, "password-protected");
  std::map<std::string, std::string> where;
  for (const auto& e : plan.entries) where[e.name] = e.dest;
  std::map<std::string, std::string> want = {{"A - Song (Clean Intro).mp3", CLEAN},
                                             {"A - Song (Dirty).mp3", ASIDE},
                                             {"B - Tune (Clean).mp3", NEEDS},
                                             {"Owned - Hit (Clean).mp3", OWNED}};
  EXPECT_EQ(where, want);
  auto pub = public_plan(plan);
  EXPECT_EQ(pub["total"], 4);
  EXPECT_EQ(pub["n_zips"], 3);
  EXPECT_EQ(pub["counts"][OWNED], 1);
  EXPECT_EQ(pub["owned"], nlohmann::json::array({"Owned - Hit (Clean).mp3"}));
  EXPECT_EQ(pub["bad"][0]["zip"], "broken.zip");
}

TEST(ZipSortPreview, DestinationRules) {
  EXPECT_EQ(destination_problem(""), "Choose a destination folder.");
  EXPECT_EQ(destination_problem("relative/dest"), "Choose a destination folder.");
  EXPECT_EQ(destination_problem("/Volumes/X/_Serato_/dest"), "The destination cannot be inside a _Serato_ folder.");
  EXPECT_EQ(destination_problem("/music/sorted"), "");
}

class ZipSortRun : public ::testing::Test {
 protected:
  // Three clips of real audio, made once: distinct tones give distinct bytes.
  static void SetUpTestSuite() {
    clips_ = new ovt::TempDir;
    for (int i = 0; i < 3; ++i)
      ovt::make_audio(clips_->path / (std::to_string(i) + ".mp3"),
                      {.format = "mp3", .kbps = 96, .seconds = 1.0, .tone_hz = 300 + 150 * i});
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static std::string clip(int i) { return ovt::read_file(clips_->path / (std::to_string(i) + ".mp3")); }
  void TearDown() override {
    extract_faults().set({});
    moves::set_fault_hook({});
    set_sort_pause_for_test({});
  }

  // 20 zips, one song each in three versions; song 0's clean intro is owned by name and
  // song 1's radio edit by content under another name.
  void make_pool() {
    for (int s = 0; s < 20; ++s) {
      std::string song = "Artist " + std::to_string(s) + " - Song";
      make_zip(zips / ("pack" + std::to_string(100 + s) + ".zip"),
               {{song + " (Clean Intro).mp3", clip(0) + std::to_string(s)},
                {song + " (Dirty Intro).mp3", clip(1) + std::to_string(s)},
                {"pack/" + song + " (Radio Edit).mp3", s == 1 ? clip(2) : clip(2) + std::to_string(s)}});
    }
    ovt::write_file(library / "Artist 0 - Song (Clean Intro).mp3", "any bytes: owned by name");
    ovt::write_file(library / "renamed.mp3", clip(2));
    lib = {{"Artist 0 - Song (Clean Intro).mp3", 24, (library / "Artist 0 - Song (Clean Intro).mp3").string()},
           {"renamed.mp3", clip(2).size(), (library / "renamed.mp3").string()}};
  }

  ovt::TempDir t;
  fs::path zips = t / "zips", dest = t / "sorted", library = t / "library";
  std::vector<LibraryFile> lib;
  static ovt::TempDir* clips_;
};
ovt::TempDir* ZipSortRun::clips_ = nullptr;

TEST_F(ZipSortRun, SortMatchesPreviewAndUndoRestoresTheZips) {
  make_pool();
  auto zips_before = tree(zips);
  moves::Journal journal(t / "history.jsonl");
  SortPlan plan = preview(zips.string(), lib, true);
  ASSERT_EQ(plan.entries.size(), 60u);
  std::map<std::string, std::string> planned;
  for (const auto& e : plan.entries) planned[e.name] = e.dest;

  SortResult r = sort(plan, dest.string(), journal, true);
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.failed.empty()) << r.failed.front().first << ": " << r.failed.front().second;
  EXPECT_EQ(r.hash_owned, 1);
  EXPECT_EQ(r.moved_zips, 20);
  EXPECT_EQ(r.kept_protected, 1);  // the owned clean intro
  std::multiset<std::string> owned(r.owned.begin(), r.owned.end());
  EXPECT_EQ(owned, (std::multiset<std::string>{"Artist 0 - Song (Clean Intro).mp3", "Artist 1 - Song (Radio Edit).mp3"}));
  EXPECT_EQ(r.counts[CLEAN], 19);
  EXPECT_EQ(r.counts[ASIDE], 38);
  EXPECT_EQ(r.counts[NEEDS], 1);  // song 0: its clean intro is owned, the radio edit is the best clean left
  EXPECT_EQ(r.counts[OWNED], 2);

  // The folders hold what the preview said, except the song the content check found owned.
  auto after = tree(dest);
  EXPECT_FALSE(fs::exists(dest / STAGING));
  for (const auto& [name, where] : planned) {
    if (where == OWNED || name == "Artist 1 - Song (Radio Edit).mp3") {
      for (const auto& [rel, bytes] : after) EXPECT_EQ(rel.find(name), std::string::npos) << rel;
      continue;
    }
    EXPECT_TRUE(after.count(where + "/" + name)) << where << "/" << name;
  }
  EXPECT_EQ(after[std::string(CLEAN) + "/Artist 5 - Song (Clean Intro).mp3"], clip(0) + "5");
  EXPECT_TRUE(tree(zips).empty());
  EXPECT_EQ(tree(dest / DONE).size(), 20u);

  // A clean-up session is not the sorter's to undo.
  std::string other = journal.new_session(t.path.string());
  moves::UndoResult refused = undo(journal, other);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(refused.restored, 0);

  moves::UndoResult u = undo(journal, r.session);
  EXPECT_TRUE(u.error.empty()) << u.error;
  EXPECT_EQ(u.restored, 58 + 20);
  EXPECT_EQ(tree(zips), zips_before);
  EXPECT_TRUE(tree(dest).empty());
  EXPECT_FALSE(fs::exists(dest / STAGING));
}

TEST_F(ZipSortRun, AZipMovesOnlyWhenAllItsSongsMoved) {
  make_pool();
  moves::Journal journal(t / "history.jsonl");
  SortPlan plan = preview(zips.string(), lib, true);
  moves::set_fault_hook([](moves::DiskStep s, const std::string& p) {
    return s == moves::DiskStep::rename && p.find("Artist 7 - Song (Dirty Intro)") != std::string::npos ? EACCES : 0;
  });
  SortResult r = sort(plan, dest.string(), journal, true);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.moved_zips, 19);
  EXPECT_TRUE(fs::exists(zips / "pack107.zip"));
  EXPECT_FALSE(fs::exists(dest / STAGING));  // the failed song's copy is still in its zip
}

TEST_F(ZipSortRun, ZipsDoneInsideTheZipsFolderAreNotSortedAgain) {
  make_pool();
  moves::Journal journal(t / "history.jsonl");
  SortPlan plan = preview(zips.string(), lib, true);
  SortResult r = sort(plan, zips.string(), journal, true);
  EXPECT_EQ(r.moved_zips, 20);
  SortPlan again = preview(zips.string(), lib, true);
  EXPECT_TRUE(again.zips.empty());
  EXPECT_TRUE(again.entries.empty());
}

TEST_F(ZipSortRun, UndoKeepsAStagedSongWhoseZipIsGone) {
  make_pool();
  moves::Journal journal(t / "history.jsonl");
  SortPlan plan = preview(zips.string(), lib, true);
  SortResult r = sort(plan, dest.string(), journal, false);
  ASSERT_TRUE(r.failed.empty());
  // The history page puts one song back (into the staging folder); the user then deletes
  // its zip. The sorter's undo must not delete that song's only copy.
  std::string song = (dest / CLEAN / "Artist 3 - Song (Clean Intro).mp3").string();
  std::vector<std::string> ids;
  for (const auto& s : journal.history())
    for (const auto& m : s.files)
      if (m.dst == song) ids.push_back(m.id);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(journal.undo(ids).restored, 1);
  fs::remove(zips / "pack103.zip");

  moves::UndoResult u = undo(journal, r.session);
  EXPECT_EQ(u.restored, 57);
  EXPECT_TRUE(tree(dest).empty()) << tree(dest).begin()->first;
  bool kept = false;
  for (const auto& [rel, bytes] : tree(getenv("HOME")))
    if (bytes == clip(0) + "3") kept = true;
  EXPECT_TRUE(kept) << "the only copy was deleted";
}

// kill -9 in the middle of a sort, then the next start-up: the journal's recovery and the
// clearing of the staging folder the dead sort left. Nothing is lost, the journal and the
// disk agree, and no staging folder is left; a copy whose zip the user deleted meanwhile
// goes to the trash instead of away.
TEST_F(ZipSortRun, KilledMidSortThenStartUpLosesNothing) {
  struct Case {
    const char* what;
    bool extracting;       // killed writing the n-th extracted song, else doing the n-th move
    int at;
    const char* deleted;   // a zip the user deletes before the next start
    long long moved;       // moves done before the kill
  } cases[] = {
      // pack102's songs are extracted, the 20th song (pack106's last) is cut off mid-write.
      {"extracting", true, 20, "pack102.zip", 0},
      // 24 songs moved; pack119's three still wait in the staging folder.
      {"moving", false, 25, nullptr, 24},
      {"moving, their zip deleted since", false, 25, "pack119.zip", 24},
  };
  fs::path trash = fs::path(getenv("XDG_DATA_HOME")) / "Trash" / "files";
  auto in_trash = [&](const std::string& bytes) {
    for (const auto& [rel, b] : tree(trash))
      if (b == bytes) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(zips);
    fs::remove_all(dest);
    make_pool();
    fs::path jpath = t / (std::string("history-") + (c.extracting ? "x" : "m") + (c.deleted ? "d" : "") + ".jsonl");
    auto end = ovt::run_in_child([&] {
      moves::Journal journal(jpath);
      SortPlan plan = preview(zips.string(), lib, true);
      int seen = 0;
      if (c.extracting)
        extract_faults().set([&](ExtractStep s, const std::string&) {
          if (s == ExtractStep::write && ++seen == c.at) ::raise(SIGKILL);
          return 0;
        });
      else
        moves::set_fault_hook([&](moves::DiskStep s, const std::string&) {
          if (s == moves::DiskStep::rename && ++seen == c.at) ::raise(SIGKILL);
          return 0;
        });
      sort(plan, dest.string(), journal, true);
    });
    ASSERT_EQ(end.signal, SIGKILL);
    ASSERT_TRUE(fs::is_directory(dest / STAGING)) << "the dead sort left its staging folder";
    auto zips_before = tree(zips);
    std::vector<std::string> only_copies;  // the songs of the deleted zip
    if (c.deleted) {
      std::string n = std::string(c.deleted).substr(4, 3);
      int s = std::stoi(n) - 100;
      only_copies = {clip(0) + std::to_string(s), clip(1) + std::to_string(s), clip(2) + std::to_string(s)};
      fs::remove(zips / c.deleted);
      zips_before.erase(c.deleted);
    }

    moves::Journal journal(jpath);
    session::recover_at_start(journal);

    EXPECT_FALSE(fs::exists(dest / STAGING));
    EXPECT_EQ(tree(zips), zips_before);
    auto placed = tree(dest);
    for (const auto& bytes : only_copies) {
      bool kept = in_trash(bytes);
      for (const auto& [rel, b] : placed) kept = kept || b == bytes;
      EXPECT_TRUE(kept) << "the only copy of a song was deleted";
    }
    // Every move the history lists is done, its song where the journal says; the rest were
    // marked as never made.
    auto sessions = journal.history();
    ASSERT_EQ(sessions.size(), 1u);
    long long done = 0;
    for (const auto& m : sessions[0].files) {
      EXPECT_EQ(m.state, moves::MoveState::can_undo) << m.src;
      if (m.state == moves::MoveState::can_undo) ++done;
      EXPECT_TRUE(placed.count(fs::relative(m.dst, dest).string())) << m.dst;
    }
    EXPECT_EQ(done, c.moved);
    EXPECT_EQ(static_cast<long long>(placed.size()), c.moved);

    moves::UndoResult u = undo(journal, sessions[0].id);
    EXPECT_EQ(u.restored, c.moved);
    EXPECT_TRUE(tree(dest).empty());
    EXPECT_FALSE(fs::exists(dest / STAGING));
    EXPECT_EQ(tree(zips), zips_before);
  }
}

// A staging folder under a destination no sort of the journal used is not the sorter's to clear.
TEST_F(ZipSortRun, StartUpLeavesStagingFoldersOfNoSortAlone) {
  ovt::write_file(dest / STAGING / "0000_x" / "song.mp3", clip(0));
  moves::Journal journal(t / "history.jsonl");
  journal.new_session(dest.string());  // a clean-up into the same folder
  session::recover_at_start(journal);
  EXPECT_EQ(ovt::read_file(dest / STAGING / "0000_x" / "song.mp3"), clip(0));
}
