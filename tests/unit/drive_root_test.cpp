// One drive-root rule for every caller: the Serato folder that serves a file, the stored form
// of its path, the drive root of a _Serato_ folder, preflight's removable drive and the
// relinker all agree, on macOS volumes, Linux mounts and the system drive alike.
#include <gtest/gtest.h>

#include <optional>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/preflight.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "core/serato/relink.h"
#include "fixtures/fixtures.h"

using namespace ov;
using namespace ov::serato;
namespace fs = std::filesystem;

namespace {
// Fake mount folders under a temporary folder; the real ones stay as they are.
struct FakeMounts {
  explicit FakeMounts(std::vector<MountParent> m) { set_mount_parents_for_test(std::move(m)); }
  ~FakeMounts() { set_mount_parents_for_test({}); }
};

std::string home_serato() { return (home_dir() / "Music" / "_Serato_").string(); }
}  // namespace

TEST(DriveRoot, EveryCallerAgrees) {
  const std::string sys = "/";
  struct Case {
    std::string path;
    std::string root;    // "/" for the system drive
    std::string stored;  // as Serato stores it
  } cases[] = {
      // macOS volumes
      {"/Volumes/T7/Music/a.mp3", "/Volumes/T7", "Music/a.mp3"},
      {"/Volumes/T7/a.mp3", "/Volumes/T7", "a.mp3"},
      {"/Volumes/T7/Music/", "/Volumes/T7", "Music"},
      {"/Volumes//T7///Music/./a.mp3", "/Volumes/T7", "Music/a.mp3"},
      {"/Volumes/T7/../T8/x.mp3", "/Volumes/T8", "x.mp3"},
      {"/Volumes/T7", sys, "Volumes/T7"},  // the drive's own folder: the system drive
      {"/Volumes/T7/", sys, "Volumes/T7"},
      {"/Volumes", sys, "Volumes"},
      // Linux external drives
      {"/media/dj/T7/Music/a.mp3", "/media/dj/T7", "Music/a.mp3"},
      {"/media/dj/T7/a.mp3", "/media/dj/T7", "a.mp3"},
      {"/media/dj/My Drive/Sets/", "/media/dj/My Drive", "Sets"},
      {"/run/media/dj/T7/Music/a.mp3", "/run/media/dj/T7", "Music/a.mp3"},
      {"/run/media/dj/T7/x/../a.mp3", "/run/media/dj/T7", "a.mp3"},
      // Odd paths that name no external drive
      {"/media", sys, "media"},
      {"/media/", sys, "media"},
      {"/media/a.mp3", sys, "media/a.mp3"},
      {"/media/dj", sys, "media/dj"},
      {"/media/dj/a.mp3", sys, "media/dj/a.mp3"},
      {"/media/dj/T7", sys, "media/dj/T7"},
      {"/media/dj/T7//", sys, "media/dj/T7"},
      {"/run/media/dj/a.mp3", sys, "run/media/dj/a.mp3"},
      {"/run/media/dj/T7/", sys, "run/media/dj/T7"},
      {"/run/dj/T7/x/a.mp3", sys, "run/dj/T7/x/a.mp3"},
      {"/mediax/dj/T7/a.mp3", sys, "mediax/dj/T7/a.mp3"},
      {"/home/dj/media/dj/T7/a.mp3", sys, "home/dj/media/dj/T7/a.mp3"},
      {"/Users/me/Volumes/T7/a.mp3", sys, "Users/me/Volumes/T7/a.mp3"},
      {"/Users/me/Music/a.mp3", sys, "Users/me/Music/a.mp3"},
      // Names that are not UTF-8 keep their bytes
      {"/Volumes/Caf\xE9/M\xFAsica/a.mp3", "/Volumes/Caf\xE9", "M\xFAsica/a.mp3"},
      {"/media/dj/\xFF\xFE/x\xE9.mp3", "/media/dj/\xFF\xFE", "x\xE9.mp3"},
      {"/media/dj/Caf\xC3\xA9/a.mp3", "/media/dj/Caf\xC3\xA9", "a.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(drive_root_of(c.path), c.root);
    SeratoHome h = serato_home_for(c.path);
    EXPECT_EQ(h.root, c.root);
    EXPECT_EQ(h.serato_dir, c.root == sys ? home_serato() : c.root + "/_Serato_");
    EXPECT_EQ(crate_rel(c.path), c.stored);
    // The Serato folder leads back to the same root, and the stored path back to the file.
    EXPECT_EQ(drive_root(h.serato_dir), c.root);
    // (Serato stores text, so only names that are text come back unchanged.)
    if (valid_utf8(c.path)) {
      EXPECT_EQ(absolute_of(c.root, c.stored), c.root == sys ? "/" + c.stored : c.root + "/" + c.stored);
    }
    EXPECT_EQ(moves::drive_root(c.path), c.root == sys ? std::nullopt : std::optional<std::string>(c.root));
  }
  // A file under the user's home folder is on the system drive.
  std::string mine = (home_dir() / "Music" / "Sets" / "a.mp3").string();
  EXPECT_EQ(serato_home_for(mine).root, sys);
  EXPECT_EQ(serato_home_for(mine).serato_dir, home_serato());
  EXPECT_EQ(crate_rel(mine), mine.substr(1));
  // Preflight never guesses a drive for a relative path.
  EXPECT_EQ(moves::drive_root("media/dj/T7/a.mp3"), std::nullopt);
}

TEST(DriveRoot, SeratoFolderMustSitAtTheTopOfADrive) {
  struct {
    const char* folder;
    const char* root;
  } cases[] = {{"/media/dj/T7/_Serato_", "/media/dj/T7"},
               {"/media/dj/T7/_Serato_/", "/media/dj/T7"},
               {"/run/media/dj/T7/_Serato_", "/run/media/dj/T7"},
               {"/media/dj/T7/DJ/_Serato_", "/"},
               {"/media/dj/_Serato_", "/"},
               {"/run/media/_Serato_", "/"},
               {"/Volumes/T7/_Serato_", "/Volumes/T7"},
               {"/Volumes/T7/DJ/_Serato_", "/"}};
  for (const auto& c : cases) EXPECT_EQ(drive_root(c.folder), c.root) << c.folder;
}

TEST(DriveRoot, FakeMountFoldersActLikeTheRealOnes) {
  ovt::TempDir t;
  FakeMounts fake({{(t / "media").string(), 2}, {(t / "Volumes").string(), 1}});
  std::string drive = (t / "media/dj/T7").string();
  EXPECT_EQ(drive_root_of(drive + "/Music/a.mp3"), drive);
  EXPECT_EQ(drive_root_of((t / "Volumes/T7/a.mp3").string()), (t / "Volumes/T7").string());
  EXPECT_EQ(drive_root_of((t / "media/dj/a.mp3").string()), "/");
  EXPECT_EQ(drive_root_of(drive), "/");
  EXPECT_EQ(crate_rel(drive + "/Music/a.mp3"), "Music/a.mp3");
  // The real mount folders still count while fakes are set.
  EXPECT_EQ(drive_root_of("/media/dj/T7/a.mp3"), "/media/dj/T7");
}

TEST(DriveRoot, RelinkRewritesTheLinuxDrivesOwnLibrary) {
  ovt::TempDir t;
  FakeMounts fake({{(t / "media").string(), 2}, {(t / "run/media").string(), 2}, {(t / "Volumes").string(), 1}});
  for (std::string drive_rel : {"media/dj/T7", "run/media/dj/T8", "Volumes/T9"}) {
    SCOPED_TRACE(drive_rel);
    fs::path drive = t / drive_rel, serato = drive / "_Serato_";
    std::string a = (drive / "Music/a.mp3").string(), b = (drive / "Music/b.mp3").string();
    std::string held = (drive / "Pellwick/Dupes/a.mp3").string();
    ovt::write_file(a, "a");
    ovt::write_file(b, "b");
    ovt::write_file(serato / "database V2", build_database({{"Music/a.mp3"}, {"Music/b.mp3"}}));
    ovt::write_file(serato / "Subcrates/Set.crate", build_crate({"Music/b.mp3", "Music/a.mp3"}));
    // The system drive's library names the same file the way it would if the drive were
    // mistaken for the system drive; it must stay as it is.
    std::string system_db = build_database({{a.substr(1)}});
    ovt::write_file(fs::path(home_serato()) / "database V2", system_db);

    EXPECT_EQ(serato_relink({{a, held}}, true).rewritten, 2);
    EXPECT_EQ(build_database({{"Music/a.mp3"}, {"Music/b.mp3"}}), ovt::read_file(serato / "database V2"));
    fs::create_directories(fs::path(held).parent_path());
    fs::rename(a, held);  // the move itself; the relink follows it
    auto r = serato_relink({{a, held}});
    EXPECT_EQ(r.rewritten, 2);
    EXPECT_TRUE(r.damaged.empty());
    std::vector<std::string> rels;
    for (const auto& e : parse_database(ovt::read_file(serato / "database V2"))) rels.push_back(e.rel);
    EXPECT_EQ(rels, (std::vector<std::string>{"Pellwick/Dupes/a.mp3", "Music/b.mp3"}));
    EXPECT_EQ(parse_crate(ovt::read_file(serato / "Subcrates/Set.crate")),
              (std::vector<std::string>{"Music/b.mp3", "Pellwick/Dupes/a.mp3"}));
    EXPECT_TRUE(fs::is_directory(serato / std::string(RELINK_BACKUP_DIR)));
    EXPECT_EQ(ovt::read_file(fs::path(home_serato()) / "database V2"), system_db);
    // The crate listing reads the rewritten crate back to the moved file.
    auto listed = serato_crates({serato.string()}, {held});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].paths, (std::vector<std::string>{b, held}));
    EXPECT_EQ(listed[0].dupes, 1);
  }
  fs::remove_all(home_dir() / "Music");
}

TEST(DriveRoot, PreflightNamesAnUnpluggedLinuxDrive) {
  ovt::TempDir t;
  FakeMounts fake({{(t / "media").string(), 2}});
  fs::path drive = t / "media/dj/T7";
  std::string src = (drive / "Music/a.mp3").string();
  ovt::write_file(t / "held/keep", "");
  fs::create_directories(drive);
  EXPECT_FALSE(moves::drive_gone(src));
  fs::remove_all(drive);
  EXPECT_TRUE(moves::drive_gone(src));
  auto r = moves::preflight({{src, (t / "held/a.mp3").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.problems[0], "The drive " + drive.string() + " is not connected.");
}
