// Organize planning: which folder each song goes to, the BPM-change and genre subfolders,
// the user's order, the scope, what is skipped and why, name collisions, and genre tags
// that must never turn into a path outside the organize folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/common/app.h"
#include "core/common/text.h"
#include "child_process.h"
#include "core/moves/journal.h"
#include "core/moves/organize.h"
#include "core/moves/verified.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kDefault = {"Transitions",     "Dirty Intros",  "Clean Intros",
                                           "Original Intro",  "Intros & Outros", "Instrumentals",
                                           "Acapellas",       "Videos",        "Other"};

TEST(OrganizeOrder, EffectiveOrder) {
  struct Case {
    std::vector<std::string> user, want;
  } cases[] = {
      {{}, kDefault},
      {{"Videos", "Videos", "Bogus", "Other"},
       {"Videos", "Transitions", "Dirty Intros", "Clean Intros", "Original Intro", "Intros & Outros", "Instrumentals",
        "Acapellas", "Other"}},
      {{"Other", "Acapellas"},
       {"Acapellas", "Transitions", "Dirty Intros", "Clean Intros", "Original Intro", "Intros & Outros",
        "Instrumentals", "Videos", "Other"}},
      {{"videos"}, kDefault},  // names are the folders' own, exactly
  };
  for (const auto& c : cases) EXPECT_EQ(org_order(c.user), c.want);
}

TEST(OrganizeOrder, EveryFolderRule) {
  const auto order = org_order();
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {
      {"Song (Transition 98-120).mp3", "Transitions"},
      {"Song (Dirty Intro).mp3", "Dirty Intros"},
      {"Song (Clean Intro).m4a", "Clean Intros"},
      {"Song (Original Intro).flac", "Original Intro"},
      {"Song (Intro).mp3", "Intros & Outros"},
      {"Song (Outro).mp3", "Intros & Outros"},
      {"Song (Intro-Outro).wav", "Intros & Outros"},
      {"Song (Instrumental).mp3", "Instrumentals"},
      {"Song (Acapella).mp3", "Acapellas"},
      {"Song.mov", "Videos"},
      {"Song (Dirty Intro).MP4", "Dirty Intros"},  // a label rule earlier in the order wins
      {"Song.mp3", "Other"},
      {"Song (Dirty Intro) Transition 98-120.mp3", "Transitions"},
  };
  for (const auto& c : cases) EXPECT_EQ(org_folder(c.name, order), c.folder) << c.name;
  // The user's order decides between two rules that both hold.
  EXPECT_EQ(org_folder("Song (Dirty Intro) Transition 98-120.mp3", org_order({"Dirty Intros"})), "Dirty Intros");
  EXPECT_EQ(org_folder("Song (Dirty Intro).mp4", org_order({"Videos"})), "Videos");
}

TEST(OrganizeGenreFolder, HostileTagsStayOneFolderName) {
  struct Case {
    std::string tag, want;  // want empty: only the safety properties are checked
  } cases[] = {
      {"House", "House"},
      {"", "Unknown Genre"},
      {".", "Unknown Genre"},
      {"..", "Unknown Genre"},
      {"/", "Unknown Genre"},
      {"../x", "x"},
      {"../../etc", "etc"},
      {"a/b", "a b"},
      {"Tab\there\x01", "Tab here"},
      {"Pellwick", "Genre Pellwick"},
      {"_Serato_", "Genre _Serato_"},
      {"$RECYCLE.BIN", "Genre $RECYCLE.BIN"},
      {".hidden", "hidden"},
      {std::string(300, 'x'), ""},
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\U0001F3B5";
         return s;
       }(),
       ""},
      {"\xff\xfe bad bytes", ""},
  };
  for (const auto& c : cases) {
    std::string got = genre_folder_name(c.tag);
    SCOPED_TRACE(c.tag.substr(0, 40));
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(got.empty());
    EXPECT_NE(got, ".");
    EXPECT_NE(got, "..");
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_LE(got.size(), NAME_MAX_BYTES);
    EXPECT_TRUE(valid_utf8(got));
    EXPECT_FALSE(skip_dir(got));
    for (unsigned char ch : got) EXPECT_GE(ch, 0x20);
  }
}

// A small drive: songs of every kind, a non-song, a Serato folder and an earlier clean-up.
class OrganizePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(t_.path).string();
    add("a/Song (Transition 98-120).mp3", 3);
    add("a/Song (Dirty Intro).mp3", 5);
    add("b/Song (Dirty Intro).mp3", 7);  // same name, same folder: " (2)"
    add("Clip.mov", 11);
    add("notes.txt", 13);
    add("_Serato_/Crate.mp3", 17);
    add("Pellwick/Old dupes/Dupe.mp3", 19);
    add("Plain.flac", 23);
  }
  void add(const std::string& rel, size_t size) {
    ovt::write_file(t_ / rel, std::string(size, 'x'));
    paths_.push_back(root_ + "/" + rel);
  }
  std::string out(const std::string& rel) const { return root_ + "/Pellwick/" + rel; }
  std::map<long long, std::string> dests(const OrganizePlan& p) const {
    std::map<long long, std::string> m;
    for (const auto& it : p.items) m[it.id] = it.dst;
    return m;
  }
  ovt::TempDir t_;
  std::string root_;
  std::vector<std::string> paths_;
};

TEST_F(OrganizePlanTest, PlansEveryKindAndCountsWhatItSkips) {
  auto plan = plan_organize(paths_, root_, {}, false);
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  EXPECT_EQ(plan.dest, root_ + "/Pellwick");
  EXPECT_EQ(plan.order, kDefault);
  auto d = dests(plan);
  EXPECT_EQ(d, (std::map<long long, std::string>{{0, out("Transitions/098-120 up/Song (Transition 98-120).mp3")},
                                                  {1, out("Dirty Intros/Song (Dirty Intro).mp3")},
                                                  {2, out("Dirty Intros/Song (Dirty Intro) (2).mp3")},
                                                  {3, out("Videos/Clip.mov")},
                                                  {7, out("Other/Plain.flac")}}));
  EXPECT_EQ(plan.renamed, 1);
  EXPECT_EQ(plan.bytes, 3u + 5 + 7 + 11 + 23);
  EXPECT_EQ(plan.skipped, 3);
  EXPECT_EQ(plan.skipped_why, (std::map<std::string, long long>{
                                  {"not a song", 1}, {"Serato folder", 1}, {"in the app's own folder", 1}}));
  ASSERT_EQ(plan.folders.size(), 9u);
  EXPECT_EQ(plan.folders[1].name, "Dirty Intros");
  EXPECT_EQ(plan.folders[1].count, 2);
  EXPECT_EQ(plan.folders[1].bytes, 12u);
  EXPECT_TRUE(plan.folders[1].genres.empty());
  EXPECT_EQ(plan.folders[5].count, 0);
  EXPECT_TRUE(plan.writable);
  EXPECT_GT(plan.total, 0u);
  // Planning wrote nothing.
  EXPECT_FALSE(fs::exists(out("Transitions")));
  auto again = plan_organize(paths_, root_, {}, false);
  EXPECT_EQ(dests(again), d);
}

TEST_F(OrganizePlanTest, ScopeOrderAndGenreSubfolders) {
  // The selection only, with the user's order and genre folders.
  std::map<std::string, std::string> tags = {
      {paths_[0], "Hip-Hop/Rap"}, {paths_[1], "Unknown Genre"}, {paths_[7], "../../x"}};
  auto plan = plan_organize(paths_, root_, {"Dirty Intros"}, true, std::vector<long long>{0, 1, 7},
                            [&](const std::string& p) { return tags.at(p); });
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  EXPECT_EQ(plan.order.front(), "Dirty Intros");
  EXPECT_TRUE(plan.genre);
  auto d = dests(plan);
  EXPECT_EQ(d, (std::map<long long, std::string>{
                   {0, out("Transitions/098-120 up/Hip-Hop Rap/Song (Transition 98-120).mp3")},
                   {1, out("Dirty Intros/Unknown Genre/Song (Dirty Intro).mp3")},
                   {7, out("Other/x/Plain.flac")}}));
  EXPECT_EQ(plan.skipped, 0);
  EXPECT_EQ(plan.folders[0].name, "Dirty Intros");
  EXPECT_EQ(plan.folders[0].genres, (std::map<std::string, long long>{{"Unknown Genre", 1}}));
  EXPECT_EQ(plan.folders[1].genres, (std::map<std::string, long long>{{"Hip-Hop Rap", 1}}));
}

TEST_F(OrganizePlanTest, RealGenreTagsBecomeSafeFolders) {
  // Real tags through the scan's own genre reader: a hostile one stays inside.
  ovt::write_file(t_ / "g/One.mp3", std::string(64, 'x'));
  ovt::prepend(t_ / "g/One.mp3", ovt::id3_tag({{"TCON", ovt::text_body("../../../etc", ovt::Enc::Latin1)}}));
  ovt::write_file(t_ / "g/Two.mp3", std::string(64, 'y'));
  ovt::prepend(t_ / "g/Two.mp3", ovt::id3_tag({{"TCON", ovt::text_body("deep_house", ovt::Enc::Latin1)}}));
  ovt::write_file(t_ / "g/Three.mp3", std::string(64, 'z'));
  ovt::prepend(t_ / "g/Three.mp3", ovt::id3_tag({{"TCON", ovt::text_body("..", ovt::Enc::Latin1)}}));
  std::vector<std::string> paths = {root_ + "/g/One.mp3", root_ + "/g/Two.mp3", root_ + "/g/Three.mp3"};
  auto plan = plan_organize(paths, root_, {}, true);
  ASSERT_EQ(plan.items.size(), 3u);
  for (const auto& it : plan.items) {
    fs::path rel = fs::path(it.dst).lexically_relative(fs::path(root_) / "Pellwick" / "Other");
    ASSERT_FALSE(rel.empty());
    EXPECT_NE(rel.begin()->string(), "..") << it.dst;
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 2) << it.dst;  // one genre folder, then the file
  }
  EXPECT_EQ(plan.items[1].dst, out("Other/House/Two.mp3"));
  EXPECT_EQ(plan.items[2].dst, out("Other/Unknown Genre/Three.mp3"));
}

TEST_F(OrganizePlanTest, GenreSpellingsShareOneFolder) {
  // Spellings that differ only in case are one folder on a macOS drive: the folder already
  // there wins, else the first spelling planned, and names stay unique inside it.
  ovt::write_file(t_ / "Pellwick/Other/drum & bass/keep.txt", "x");
  std::map<std::string, std::string> tags = {
      {paths_[1], "DRUM & BASS"}, {paths_[2], "Drum & Bass"}, {paths_[7], "Drum & Bass"}};
  auto plan = plan_organize(paths_, root_, {}, true, std::vector<long long>{1, 2, 7},
                            [&](const std::string& p) { return tags.at(p); });
  auto d = dests(plan);
  EXPECT_EQ(d, (std::map<long long, std::string>{{1, out("Dirty Intros/DRUM & BASS/Song (Dirty Intro).mp3")},
                                                  {2, out("Dirty Intros/DRUM & BASS/Song (Dirty Intro) (2).mp3")},
                                                  {7, out("Other/drum & bass/Plain.flac")}}));
}

TEST_F(OrganizePlanTest, InPlaceTakenNamesAndSkips) {
  // A file already in its folder stays; a name taken in the target folder is not reused.
  ovt::write_file(t_ / "Pellwick/Other/Placed.mp3", "placed");
  ovt::write_file(t_ / "Pellwick/Videos/clip.MOV", "there");
  paths_.push_back(root_ + "/Pellwick/Other/Placed.mp3");
  paths_.push_back(root_ + "/gone.mp3");
  auto plan = plan_organize(paths_, root_, {}, false);
  auto d = dests(plan);
  EXPECT_EQ(d[3], out("Videos/Clip (2).mov"));
  EXPECT_EQ(plan.renamed, 2);
  EXPECT_EQ(d.count(8), 0u);
  EXPECT_EQ(plan.skipped_why.at("already in place"), 1);
  EXPECT_EQ(plan.skipped_why.at("already gone"), 1);
}

TEST_F(OrganizePlanTest, RefusesLinksOnTheWayAndMissingDrives) {
  ovt::TempDir elsewhere;
  fs::create_directories(t_ / "Pellwick");
  fs::create_directory_symlink(elsewhere.path, t_ / "Pellwick" / "Videos");
  auto plan = plan_organize(paths_, root_, {}, false);
  EXPECT_NE(plan.error.find("link"), std::string::npos) << plan.error;
  EXPECT_TRUE(plan.items.empty());
  auto none = plan_organize(paths_, root_ + "/unplugged", {}, false);
  EXPECT_EQ(none.error, "The scanned drive is not connected. Plug it in and scan again.");
}

TEST_F(OrganizePlanTest, SongsReachedThroughLinksOutOfTheDriveStay) {
  // Only what really lies inside the scanned folder is sorted: a song that is a link to a
  // file elsewhere, or sits in a folder that links elsewhere, stays; a link within stays too.
  ovt::TempDir elsewhere;
  ovt::write_file(elsewhere.path / "Far.mp3", "far");
  ovt::write_file(elsewhere.path / "crate/Deep.mp3", "deep");
  fs::create_symlink(elsewhere.path / "Far.mp3", t_ / "Far.mp3");
  fs::create_directory_symlink(elsewhere.path / "crate", t_ / "crate");
  fs::create_symlink(t_ / "Plain.flac", t_ / "Near.mp3");
  for (const char* rel : {"Far.mp3", "crate/Deep.mp3", "Near.mp3"}) paths_.push_back(root_ + "/" + rel);
  auto plan = plan_organize(paths_, root_, {}, false);
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  auto d = dests(plan);
  EXPECT_EQ(d.count(8), 0u);
  EXPECT_EQ(d.count(9), 0u);
  EXPECT_EQ(d[10], out("Other/Near.mp3"));
  EXPECT_EQ(plan.skipped_why.at("Serato folder"), 3);
}

TEST_F(OrganizePlanTest, AFileOnAnotherDriveStays) {
  // A second drive mounted inside the scanned folder: its songs are not the drive's to sort.
  ovt::SmallMount usb(t_ / "usb", "size=1m");
  if (!usb.ok) GTEST_SKIP() << "mounting needs root";
  ovt::write_file(t_ / "usb/Far.mp3", "far");
  paths_.push_back(root_ + "/usb/Far.mp3");
  auto plan = plan_organize(paths_, root_, {}, false);
  EXPECT_EQ(plan.skipped_why.at("on another drive"), 1);
  EXPECT_EQ(dests(plan).count(8), 0u);
}

TEST(OrganizeRun, KilledMidRunThenRecoveredAndUndone) {
  // kill -9 in the middle of an organize: at the next start the journal, the disk and
  // Serato agree, nothing is lost, and Undo puts every song back.
  ovt::SeratoLibrary lib;
  ovt::TempDir t;
  Journal j{t / "history.jsonl"};
  std::vector<std::string> srcs;
  for (const char* rel : {"a/One (Dirty Intro).mp3", "a/Two (Acapella).mp3", "b/Three.mp3", "b/Four (Intro).mp3"})
    srcs.push_back(lib.song(rel, rel));
  lib.name(srcs);
  auto plan = plan_organize(srcs, lib.root.string(), {}, false);
  ASSERT_EQ(plan.items.size(), 4u);
  std::string session = j.new_session(lib.root.string());
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int renames = 0;
    set_fault_hook([&](DiskStep step, const std::string&) {
      if (step == DiskStep::rename && renames++ == 2) ::raise(SIGKILL);
      return 0;
    });
    CleanupSeams seams;
    seams.serato_running = [] { return false; };
    seams.backup = [](const std::string&) {
      serato::BackupResult b;
      b.zip = "/none.zip";
      return b;
    };
    organize(plan, j, session, {}, seams);
    ::_exit(0);  // reached only when the kill point never came
  }
  ovt::ChildEnd end = ovt::wait_child(pid);
  ASSERT_TRUE(!end.timed_out && !end.exited && end.signal == SIGKILL);
  size_t at_dest = 0;
  for (const auto& it : plan.items) {
    EXPECT_NE(fs::exists(it.src), fs::exists(it.dst)) << it.src;  // at exactly one place
    at_dest += fs::exists(it.dst);
  }
  EXPECT_EQ(at_dest, 2u);
  auto rec = j.recover();
  EXPECT_EQ(rec.files, 2);
  EXPECT_EQ(rec.cleared, 2);
  auto db = lib.database();
  ASSERT_EQ(db.size(), 4u);
  for (size_t i = 0; i < plan.items.size(); ++i)
    EXPECT_EQ(db[i], fs::exists(plan.items[i].dst) ? plan.items[i].dst : plan.items[i].src);
  auto u = j.undo_session(session);
  EXPECT_EQ(u.restored, 2);
  for (const auto& p : srcs) EXPECT_EQ(ovt::read_file(p), p.substr(lib.root.string().size() + 1));
  EXPECT_EQ(lib.database(), srcs);
  EXPECT_FALSE(fs::exists(lib.root / "Pellwick" / "Dirty Intros"));  // emptied folders go with the undo
}

}  // namespace
