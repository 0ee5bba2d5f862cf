// Zip backups of a _Serato_ folder written here: members and manifest, verification, names,
// pruning, restore (byte for byte, refusals, and zips whose names climb out) and the review
// crate.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/serato/backups.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "fixtures/fixtures.h"

using namespace ov;
using namespace ov::serato;
namespace fs = std::filesystem;

namespace {
struct ZipMember {
  std::string name;
  std::string data;
};

std::vector<ZipMember> zip_members(const fs::path& p) {
  std::vector<ZipMember> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, data});
  }
  zip_discard(z);
  return out;
}

void make_zip(const fs::path& p, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& m : members) {
    auto* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    ASSERT_GE(zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << m.name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

class SeratoBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    music = home_dir() / "Music";
    home = music / "_Serato_";
    fs::remove_all(music);
    fs::remove_all(backups_dir());
  }
  void TearDown() override {
    fs::remove_all(music);
    fs::remove_all(backups_dir());
  }
  // A library with every backed-up part plus folders a backup must leave out.
  std::map<std::string, std::string> write_library() {
    std::map<std::string, std::string> f = {
        {"database V2", build_database({{"Music/a.mp3"}, {"Music/b.mp3", true, false}})},
        {"Subcrates/Set.crate", build_crate({"Music/a.mp3"})},
        {"Subcrates/Hip Hop%%Old School.crate", build_crate({"Music/b.mp3"})},
        {"SmartCrates/Smart.scrate", tlv("vrsn", encode_text("smart"))},
        {"History/history.database", std::string("\0\1\2\3", 4)},
        {"History/Sessions/1.session", tlv("oent", tlv("adat", ""))},
    };
    for (const auto& [rel, data] : f) ovt::write_file(home / rel, data);
    ovt::write_file(home / "Pellwick_Backups/20240101-000000/database V2", "old copy");
    ovt::write_file(home / "Metadata/x.bin", "not backed up");
    return f;
  }
  std::string zip_files() {
    std::string names;
    if (!fs::exists(backups_dir())) return names;
    for (auto& e : fs::directory_iterator(backups_dir())) names += e.path().filename().string() + "\n";
    return names;
  }
  fs::path music, home;
};
}  // namespace

TEST_F(SeratoBackups, ZipHoldsTheLibraryPartsInNameOrderAfterTheManifest) {
  auto files = write_library();
  BackupResult b = backup_serato(home.string());
  ASSERT_TRUE(b.ok()) << b.error;
  fs::path zip = b.zip;
  EXPECT_EQ(zip.parent_path(), backups_dir());
  std::string name = zip.filename().string();
  // Serato-YYYYmmdd-HHMMSS-<9 digits>-<3+ digits>-<label>.zip; the label (from the folder
  // holding _Serato_, here <temporary home>/Music) is checked in full by ZipLabels.
  EXPECT_TRUE(ovt::read_file(zip).size() > 0);
  ASSERT_EQ(name.substr(0, 7), "Serato-");
  EXPECT_EQ(name[15], '-');
  EXPECT_EQ(name[22], '-');
  EXPECT_EQ(name.find_first_not_of("0123456789", 23), 32u);
  EXPECT_TRUE(name.ends_with("-Music.zip")) << name;

  auto members = zip_members(zip);
  ASSERT_EQ(members.size(), files.size() + 1);
  EXPECT_EQ(members[0].name, "pellwick-backup.json");
  auto manifest = nlohmann::json::parse(members[0].data);
  EXPECT_EQ(manifest["home"], home.string());
  EXPECT_EQ(manifest["files"], files.size());
  EXPECT_EQ(manifest["made"].get<std::string>().size(), 19u);
  size_t i = 1;
  for (const auto& [rel, data] : files) {  // std::map: ascending member names
    EXPECT_EQ(members[i].name, rel);
    EXPECT_EQ(members[i].data, data) << rel;
    ++i;
  }
  EXPECT_EQ(zip_files(), name + "\n");  // no temporary file left

  auto list = list_serato_backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, b.zip);
  EXPECT_EQ(list[0].name, name);
  EXPECT_EQ(list[0].home, home.string());
  EXPECT_EQ(list[0].size, fs::file_size(zip));
  EXPECT_EQ(list[0].made.size(), 16u);
}

// Labels worked out by hand. Each folder ends in at least 40 label characters of its own, so
// the temporary home in front of it never shows in the label.
TEST_F(SeratoBackups, ZipLabels) {
  struct Case {
    const char* parent;  // the folder holding _Serato_, under the temporary home
    const char* label;
  } cases[] = {
      // runs of spaces and " - " become one "-"; the front is cut to keep the last 40
      {"my music/2019 - 2024 club sets/deep house & techno", "ic-2019-2024-club-sets-deep-house-techno"},
      // letters outside ASCII are replaced (each of their bytes, one run); ")!!" is trimmed
      {"\xC3\x9Cn\xC3\xAF" "code \xC3\x89" "dits/Sets/Warm-up & Peak Time (Extended)!!",
       "ode-dits-Sets-Warm-up-Peak-Time-Extended"},
      // trimmed before the cut: a cut that lands on a "-" keeps it
      {"Collection/Open Format Sets 2023 (Mashups and Edits)", "-Open-Format-Sets-2023-Mashups-and-Edits"},
      // exactly 40 after the run "/__/" made "-": that "-" is cut away, the "_" at the end trimmed
      {"__/0123456789/0123456789/0123456789/0123456_", "0123456789-0123456789-0123456789-0123456"},
  };
  for (const auto& c : cases) {
    fs::path serato = home_dir() / "labels" / c.parent / "_Serato_";
    ovt::write_file(serato / "database V2", build_database({{"Music/a.mp3"}}));
    BackupResult b = backup_serato(serato.string());
    ASSERT_TRUE(b.ok()) << b.error;
    std::string name = fs::path(b.zip).filename().string();
    // "Serato-" + date-time (15) + "-" + 9 digits + "-", then the sequence number and "-".
    size_t at = name.find('-', 33);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_TRUE(name.ends_with(".zip")) << name;
    EXPECT_EQ(name.substr(at + 1, name.size() - at - 1 - 4), c.label) << c.parent;
  }
  fs::remove_all(home_dir() / "labels");
}

TEST_F(SeratoBackups, OnlyThePartsThatExistAndNothingWithoutADatabase) {
  fs::create_directories(home / "Subcrates");
  BackupResult none = backup_serato(home.string());
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(none.no_database);
  EXPECT_EQ(none.error, "no Serato database in " + home.string());
  EXPECT_EQ(zip_files(), "");

  ovt::write_file(home / "database V2", build_database({}));
  ovt::write_file(home / "Subcrates/A.crate", build_crate({}));
  BackupResult b = backup_serato(home.string());
  ASSERT_TRUE(b.ok()) << b.error;
  auto members = zip_members(b.zip);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(members[0].data)["files"], 2);
  EXPECT_EQ(members[1].name, "Subcrates/A.crate");
  EXPECT_EQ(members[2].name, "database V2");
}

TEST_F(SeratoBackups, NamesStayApartAndPruningKeepsTheNewestTen) {
  ovt::write_file(home / "database V2", build_database({{"Music/a.mp3"}}));
  std::vector<std::string> made;
  for (int i = 0; i < 11; ++i) {
    BackupResult b = backup_serato(home.string());
    ASSERT_TRUE(b.ok()) << b.error;
    made.push_back(b.zip);
  }
  EXPECT_NE(made[0], made[1]);  // within one second
  auto list = list_serato_backups();
  ASSERT_EQ(list.size(), SERATO_KEEP);
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_EQ(list.front().path, made[10]);  // newest first
  EXPECT_EQ(list.back().path, made[1]);

  // Restoring the oldest listed zip makes a safety backup, whose pruning must spare it.
  RestoreResult r = restore_serato_backup(made[1], true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::exists(made[1]));
  EXPECT_TRUE(fs::exists(r.safety));
  EXPECT_EQ(list_serato_backups().size(), SERATO_KEEP + 1);
  // keep_also spares named zips from an explicit prune as well.
  EXPECT_EQ(prune_backups({made[1]}), "");
  EXPECT_TRUE(fs::exists(made[1]));
  EXPECT_EQ(prune_backups({}), "");
  EXPECT_FALSE(fs::exists(made[1]));
}

TEST_F(SeratoBackups, RestoreReproducesTheFolderByteForByte) {
  auto files = write_library();
  BackupResult b = backup_serato(home.string());
  ASSERT_TRUE(b.ok()) << b.error;

  // Everything changes afterwards: edits, a deletion, a new crate.
  ovt::write_file(home / "database V2", build_database({{"Music/other.mp3"}}));
  ovt::write_file(home / "Subcrates/Set.crate", build_crate({}));
  fs::remove_all(home / "History");
  ovt::write_file(home / "Subcrates/Made Later.crate", build_crate({"Music/later.mp3"}));
  std::string changed_db = ovt::read_file(home / "database V2");

  RestoreResult r = restore_serato_backup(b.zip, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.home, home.string());
  EXPECT_EQ(r.files, static_cast<long long>(files.size()));
  for (const auto& [rel, data] : files) EXPECT_EQ(ovt::read_file(home / rel), data) << rel;
  // What the zip does not hold stays.
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Made Later.crate"), build_crate({"Music/later.mp3"}));
  EXPECT_EQ(ovt::read_file(home / "Metadata/x.bin"), "not backed up");
  // The safety zip holds the state from before the restore.
  ASSERT_FALSE(r.safety.empty());
  bool found = false;
  for (const auto& m : zip_members(r.safety))
    if (m.name == "database V2") found = m.data == changed_db;
  EXPECT_TRUE(found);
  std::string log = ovt::read_file(log_path());
  EXPECT_NE(log.find("\tserato-restore\t" + b.zip + "\t" + home.string() + "\n"), std::string::npos);
}

TEST_F(SeratoBackups, RestoreRefusesBeforeChangingAnything) {
  write_library();
  BackupResult b = backup_serato(home.string());
  ASSERT_TRUE(b.ok()) << b.error;
  ovt::TempDir elsewhere;
  fs::copy_file(b.zip, elsewhere / "copy.zip");
  // A listed zip with one flipped byte in a member's compressed data.
  std::string bytes = ovt::read_file(b.zip);
  fs::path bad = backups_dir() / "Serato-00000000-000000-000000000-000-bad.zip";
  size_t at = bytes.find("database V2");  // the name in its local header
  ASSERT_NE(at, std::string::npos);
  size_t extra = uint8_t(bytes[at - 2]) | (uint8_t(bytes[at - 1]) << 8);
  bytes[at + 11 + extra + 2] ^= 0x5A;  // inside the member's compressed data
  ovt::write_file(bad, bytes);
  ovt::write_file(home / "database V2", "present state");

  struct Case {
    std::string zip;
    bool confirmed;
    const char* error;
  } cases[] = {
      {b.zip, false, "Tick the confirm box first."},
      {(elsewhere / "copy.zip").string(), true, "That backup was not found."},
      {(backups_dir() / "missing.zip").string(), true, "That backup was not found."},
      {bad.string(), true, "That backup zip is damaged. Pick another one."},
  };
  for (const auto& c : cases) {
    RestoreResult r = restore_serato_backup(c.zip, c.confirmed);
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(ovt::read_file(home / "database V2"), "present state");
  EXPECT_EQ(list_serato_backups().size(), 2u);  // no safety backup was made
}

TEST_F(SeratoBackups, RestoreNeverWritesOutsideTheSeratoFolder) {
  ovt::write_file(home / "database V2", "present");
  ovt::TempDir outside;
  fs::create_directory_symlink(outside.path, home / "Linked");
  fs::create_directories(backups_dir());
  nlohmann::json manifest = {{"home", home.string()}, {"made", "2024-01-01 00:00:00"}, {"files", 6}};
  fs::path zip = backups_dir() / "Serato-20240101-000000-000000000-001-climb.zip";
  make_zip(zip, {{"pellwick-backup.json", manifest.dump()},
                 {"../escaped.txt", "x"},
                 {"Subcrates/../../escaped2.txt", "x"},
                 {(outside / "absolute.txt").string(), "x"},
                 {"Linked/through-link.txt", "x"},
                 {"Subcrates/..", "x"},
                 {"Subcrates/Kept.crate", build_crate({"Music/a.mp3"})}});

  RestoreResult r = restore_serato_backup(zip.string(), true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Kept.crate"), build_crate({"Music/a.mp3"}));
  EXPECT_TRUE(fs::is_empty(outside.path));
  EXPECT_FALSE(fs::exists(music / "escaped.txt"));
  EXPECT_FALSE(fs::exists(music / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(home_dir() / "escaped2.txt"));
  EXPECT_EQ(ovt::read_file(home / "database V2"), "present");
}

// The manifest is only a file in the zip, written by whoever put the zip in the backup
// folder. One that names another folder, or a _Serato_ folder that serves no drive, restores
// nothing there; a restore into the right folder writes only library files, never through
// a link.
TEST_F(SeratoBackups, RestoreGoesOnlyIntoTheSeratoFolderOfItsDrive) {
  ovt::write_file(home / "database V2", "present");
  ovt::TempDir victim;
  ovt::write_file(victim / "database V2", "victim's");
  ovt::write_file(victim / "_Serato_" / "database V2", "victim's serato");
  ovt::write_file(victim / "victim.txt", "victim's");
  fs::create_directories(backups_dir());
  int seq = 0;
  auto forged = [&](const std::string& named, const std::vector<ZipMember>& members) {
    nlohmann::json manifest = {{"home", named}, {"made", "2024-01-01 00:00:00"}, {"files", members.size()}};
    fs::path zip = backups_dir() / ("Serato-20240101-000000-000000000-" + std::to_string(100 + ++seq) + "-x.zip");
    std::vector<ZipMember> all = {{"pellwick-backup.json", manifest.dump()}};
    all.insert(all.end(), members.begin(), members.end());
    make_zip(zip, all);
    return zip.string();
  };
  const std::vector<ZipMember> payload = {
      {"database V2", "forged"}, {"Subcrates/x.crate", "forged"}, {"victim.txt", "forged"}};
  auto not_serato = [](const fs::path& p) {
    return "That backup names a folder that is not a Serato library (" + p.string() + "). Nothing was restored.";
  };
  struct Case {
    std::string named;
    std::string error;
  } cases[] = {
      {victim.path.string(), not_serato(victim.path)},
      {(victim / "_Serato_").string(), not_serato(victim / "_Serato_")},
      {music.string(), not_serato(music)},
      {(home / "Subcrates").string(), not_serato(home / "Subcrates")},
      {(home / ".." / ".." / "Elsewhere" / "_Serato_").string(), not_serato(home_dir() / "Elsewhere" / "_Serato_")},
      {"Music/_Serato_", "That backup zip is damaged. Pick another one."},
  };
  auto victim_before = ovt::read_file(victim / "victim.txt") + ovt::read_file(victim / "database V2") +
                       ovt::read_file(victim / "_Serato_" / "database V2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    size_t listed = list_serato_backups().size();
    RestoreResult r = restore_serato_backup(forged(c.named, payload), true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.files, 0);
    EXPECT_EQ(list_serato_backups().size(), listed + 1);  // the forged zip, and no safety zip
  }
  EXPECT_EQ(ovt::read_file(victim / "victim.txt") + ovt::read_file(victim / "database V2") +
                ovt::read_file(victim / "_Serato_" / "database V2"),
            victim_before);
  EXPECT_EQ(ovt::read_file(home / "database V2"), "present");
  EXPECT_FALSE(fs::exists(home / "victim.txt"));

  // Into the right folder: library files only, and none through a folder that is a link.
  fs::create_directory_symlink(victim.path, home / "History");
  RestoreResult r = restore_serato_backup(forged(home.string(), {{"database V2", "restored"},
                                                                 {"Subcrates/Ok.crate", "restored"},
                                                                 {"victim.txt", "forged"},
                                                                 {"Metadata/x.bin", "forged"},
                                                                 {"History/victim.txt", "forged"}}),
                                          true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(r.skipped, 3);
  EXPECT_EQ(ovt::read_file(home / "database V2"), "restored");
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Ok.crate"), "restored");
  EXPECT_FALSE(fs::exists(home / "victim.txt"));
  EXPECT_FALSE(fs::exists(home / "Metadata"));
  EXPECT_EQ(ovt::read_file(victim / "victim.txt"), "victim's");

  // The _Serato_ folder of an external drive is one the program serves too.
  set_mount_parents_for_test({{victim.path.string(), 1}});
  fs::path drive_home = victim / "T7" / "_Serato_";
  ovt::write_file(drive_home / "database V2", "drive's");
  RestoreResult d = restore_serato_backup(forged(drive_home.string(), {{"database V2", "drive restored"}}), true);
  set_mount_parents_for_test({});
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(ovt::read_file(drive_home / "database V2"), "drive restored");
}

TEST_F(SeratoBackups, ReviewCrate) {
  struct Refusal {
    std::vector<std::string> paths;
    bool confirmed;
    const char* error;
  } refusals[] = {
      {{(music / "a.mp3").string()}, false, "Click \"Show in Serato\" to confirm."},
      {{"", ""}, true, "No flagged duplicates to add."},
      {{(music / "a.mp3").string()}, true, "No _Serato_ folder found for these files."},
  };
  for (const auto& c : refusals) {
    ReviewResult r = write_review_crate(c.paths, "", c.confirmed);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  fs::create_directories(home);
  ReviewResult nodb = write_review_crate({(music / "a.mp3").string()}, "", true);
  EXPECT_EQ(nodb.error, "No Serato library found to back up, so nothing was written.");
  EXPECT_FALSE(fs::exists(home / "Subcrates"));

  write_library();
  std::string other = ovt::read_file(home / "Subcrates/Set.crate");
  std::vector<std::string> paths = {"", (music / "a.mp3").string(), "/Volumes/T7/b.mp3",
                                    (music / "Sub/c.mp3").string(), "/Volumes/X/d.mp3",
                                    (music / "e.mp3").string()};
  ReviewResult r = write_review_crate(paths, "", true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.crate, "Pellwick Review");
  EXPECT_EQ(r.n, 3);
  EXPECT_TRUE(fs::exists(r.backup));
  EXPECT_FALSE(r.running);
  fs::path crate = home / "Subcrates/Pellwick Review.crate";
  std::vector<std::string> want = {crate_rel(paths[1]), crate_rel(paths[3]), crate_rel(paths[5])};
  EXPECT_EQ(parse_crate(ovt::read_file(crate)), want);

  // A second review crate replaces the first; the user's crates stay byte for byte.
  ReviewResult again = write_review_crate({(music / "z.mp3").string()}, home.string() + "/", true);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(ovt::read_file(crate), build_crate({crate_rel((music / "z.mp3").string())}));
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Set.crate"), other);
}
