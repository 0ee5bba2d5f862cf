// The broken-track finder on a small _Serato_ library under the temporary home: which
// references are broken and why, which copy is proposed, and the fix that relinks them
// (verified zip first, only the changed path and flag bytes differ, honest counts, every
// file whole after an error or a kill). Copies are searched under the test's music folder.
#include <gtest/gtest.h>

#include <csignal>

#include "child_process.h"
#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/backups.h"
#include "core/serato/broken.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "platform/ffmpeg.h"
#include "fixtures/fixtures.h"
#include "serato_library.h"

using namespace ov;
using namespace ov::serato;
namespace fs = std::filesystem;

namespace {
// Valid first bytes of an MPEG audio frame, padded so the file is not empty.
const std::string MP3_BYTES = std::string("\xFF\xFB\x90\x64", 4) + std::string(400, 'm');

// The hook lasts as long as this object. The destructor installs an empty one, so a failed ASSERT
// that leaves a test early cannot carry the fault into the next test. The hook gets two paths, the
// second being the target. Returning 0 lets the write go on, and an errno value such as ENOSPC
// makes it fail.
struct AtomicFault {
  explicit AtomicFault(AtomicWriteFault f) { set_atomic_write_fault_for_test(std::move(f)); }
  ~AtomicFault() { set_atomic_write_fault_for_test({}); }
};

// Each test gets a fresh music folder with the Serato library inside it, so removing music removes
// the library as well. Only clips is shared by the whole suite, because making the audio once is
// enough for the tests that read it.
class SeratoBroken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One real MP3 for the deep check, and a copy that lost a stretch of its audio (a
    // broken transfer). A file cut only at its end decodes without a word from ffmpeg.
    clips = new ovt::TempDir();
    ovt::AudioSpec spec;
    spec.seconds = 1.5;
    ovt::make_audio(clips->path / "whole.mp3", spec);
    std::string bytes = ovt::read_file(clips->path / "whole.mp3");
    // Drops 3000 bytes starting a third of the way in and joins the two ends. From 30000 bytes it
    // would keep 0 to 9999 and 13000 to 29999, so the start of the file still looks healthy.
    ovt::write_file(clips->path / "cut.mp3", bytes.substr(0, bytes.size() / 3) + bytes.substr(bytes.size() / 3 + 3000));
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  // TearDown removes only the music folder. Zips left by the previous test are cleared here, since
  // many tests count them or expect none.
  void SetUp() override {
    music = home_dir() / "Music";
    home = music / "_Serato_";
    fs::remove_all(music);
    fs::remove_all(backups_dir());
  }
  void TearDown() override { fs::remove_all(music); }

  std::string song(const std::string& rel) const { return (music / rel).string(); }
  // The path in the form the database and crates hold it. Tests compare report entries with this,
  // and files on disk with song().
  std::string stored(const std::string& rel) const { return crate_rel(song(rel)); }
  void put(const std::string& rel, const std::string& bytes) { ovt::write_file(music / rel, bytes); }
  void write_library(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) ovt::write_file(home / rel, data);
  }
  // Keeps the copy search inside the music folder, so files elsewhere on the machine cannot turn
  // up as candidates. The limit is the number of files the search may walk through before it gives
  // up.
  BrokenReport check(bool deep = false, size_t limit = INDEX_LIMIT) {
    CheckOptions o;
    o.deep = deep;
    o.search_root = music.string();
    o.limit = limit;
    return scan_broken(home.string(), o);
  }
  // The pointer points into the report passed in, so that report must outlive it. A null result
  // means the track was not reported as broken.
  const BrokenEntry* entry(const BrokenReport& r, const std::string& rel) {
    for (const auto& e : r.broken)
      if (e.rel == stored(rel)) return &e;
    return nullptr;
  }

  static ovt::TempDir* clips;
  fs::path music, home;
};
ovt::TempDir* SeratoBroken::clips = nullptr;
}  // namespace

TEST(SeratoBrokenHeader, AcceptsTheStartsOfWorkingFilesOnly) {
  ovt::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"a.mp3", MP3_BYTES, true},
      {"frame-e3.mp3", std::string("\xFF\xE3\x18\xC4", 4) + "xxxxxxxx", true},
      {"tagged.mp3", "ID3\x04" + std::string(20, '\0'), true},
      {"riff.mp3", "RIFF....WAVEfmt ", false},
      {"tagged.wav", "ID3\x04" + std::string(20, '\0'), false},
      {"a.wav", "RIFF\x10\0\0\0WAVEfmt ", true},
      {"adts-crc.aac", std::string("\xFF\xF0\x50\x80", 4) + "xxxxxxxx", true},
      {"adts-mpeg2-crc.aac", std::string("\xFF\xF8\x50\x80", 4) + "xxxxxxxx", true},
      {"adts.aac", std::string("\xFF\xF1\x50\x80", 4) + "xxxxxxxx", true},
      {"tagged.aac", "ID3\x03" + std::string(20, '\0'), true},
      {"mp3-frame.aac", std::string("\xFF\xFB\x90\x64", 4) + "xxxxxxxx", false},  // layer bits set
      {"old.mov", std::string("\0\0\0 moovxxxx", 12), true},
      {"camera.mov", std::string("\0\0\0\x08widexxxx", 12), true},
      {"a.m4a", std::string("\0\0\0 ftypM4A ", 12), true},
      {"junk.m4a", "not a movie at all", false},
      {"short.mp4", "ab", false},
      {"a.flac", "fLaCxxxx", true},
      {"a.ogg", "OggSxxxx", true},
      {"a.aiff", "FORMxxxxAIFF", true},
      {"a.opus", "anything", true},
  };
  for (const auto& c : cases) {
    ovt::write_file(tmp / c.name, c.bytes);
    EXPECT_EQ(header_ok((tmp / c.name).string()), c.ok) << c.name;
  }
  // A file that does not exist gives false and does not throw.
  EXPECT_FALSE(header_ok((tmp / "none.mp3").string()));
}

// Every case uses the same small library and changes only what lies on disk, so a difference in
// the report comes from the files alone.
TEST_F(SeratoBroken, FindsBrokenReferencesAndProposesTheRightCopy) {
  // Two spellings of one visible name: the first holds the accented letter as one code point, the
  // second as a plain e followed by a combining accent. A plain byte comparison would call them
  // different files.
  const std::string nfc_name = "Caf\xC3\xA9.mp3", nfd_name = "Cafe\xCC\x81.mp3";
  struct Case {
    const char* what;
    std::map<std::string, std::string> disk;  // music-relative path -> bytes
    const char* reason;                        // nullptr: not reported
    const char* candidate;                     // music-relative, or nullptr
    const char* note;
    // Counts every copy with a matching name, damaged ones too. The case with a zero-byte and a
    // bad-header copy expects 2 here and still no candidate. Letter case is ignored: Y/A.MP3
    // counts as a copy of a.mp3.
    long long ncands;
  } cases[] = {
      {"moved, one copy", {{"Moved/a.mp3", MP3_BYTES}}, "missing", "Moved/a.mp3", "found", 1},
      {"two identical copies",
       {{"Z/a.mp3", MP3_BYTES}, {"B/a.mp3", MP3_BYTES}},
       "missing", "B/a.mp3", "found (2 identical copies)", 2},
      {"copies of different sizes",
       {{"X/a.mp3", MP3_BYTES}, {"Y/A.MP3", MP3_BYTES + "more"}},
       "missing", nullptr, "2 different files with this name: pick by hand", 2},
      {"a zero-byte and a bad-header copy",
       {{"X/a.mp3", ""}, {"Y/a.mp3", "RIFF....WAVE"}},
       "missing", nullptr, "only damaged copies found", 2},
      {"no copy anywhere", {{"Other/b.mp3", MP3_BYTES}}, "missing", nullptr, "no copy found", 0},
      {"the file itself is empty, a copy elsewhere",
       {{"Songs/a.mp3", ""}, {"Moved/a.mp3", MP3_BYTES}},
       "zero-byte", "Moved/a.mp3", "found", 1},
      {"the file itself has a bad header", {{"Songs/a.mp3", "<html>not audio</html>"}}, "unreadable", nullptr,
       "no copy found", 0},
      {"the file is fine", {{"Songs/a.mp3", MP3_BYTES}}, nullptr, nullptr, "", 0},
      {"copies in skipped folders are not offered",
       {{".hidden/a.mp3", MP3_BYTES}, {"Pellwick/a.mp3", MP3_BYTES}, {"_Serato_/x/a.mp3", MP3_BYTES}},
       "missing", nullptr, "no copy found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music);
    // The database flags a.mp3 as missing in every case, and the crate names it a second time.
    // Fine/b.mp3 is healthy throughout, so a report with more than one broken entry is wrong.
    write_library({{"database V2", build_database({{stored("Songs/a.mp3"), true, false}, {stored("Fine/b.mp3")}})},
                   {"Subcrates/Set.crate", build_crate({stored("Songs/a.mp3")})}});
    put("Fine/b.mp3", MP3_BYTES);
    for (const auto& [rel, bytes] : c.disk) put(rel, bytes);

    BrokenReport r = check();
    // Three references but two tracks: a.mp3 sits in the database and in the crate and is counted
    // once.
    EXPECT_EQ(r.total, 2);
    EXPECT_TRUE(r.errors.empty());
    const BrokenEntry* e = entry(r, "Songs/a.mp3");
    // What is on disk decides, not Serato's own flag. The database still says missing here, yet a
    // file that passes the check is not reported.
    if (!c.reason) {
      EXPECT_TRUE(r.broken.empty());
      continue;
    }
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(r.broken.size(), 1u);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->label, reason_label(c.reason));
    EXPECT_EQ(e->path, song("Songs/a.mp3"));
    // The database appears under the name Library and a crate under its file name without the
    // extension.
    EXPECT_EQ(e->sources, (std::vector<std::string>{"Library", "Set"}));
    EXPECT_EQ(e->serato_flag, "missing");
    EXPECT_EQ(e->note, c.note);
    EXPECT_EQ(e->ncands, c.ncands);
    EXPECT_EQ(r.counts.at(c.reason), 1);
    if (c.candidate) {
      // With value_or a lost candidate shows up as a failed comparison; calling value() would
      // throw out of the loop.
      EXPECT_EQ(e->candidate.value_or(""), song(c.candidate));
      EXPECT_EQ(e->candidate_rel, stored(c.candidate));
      EXPECT_EQ(r.relinkable, 1);
    } else {
      EXPECT_FALSE(e->candidate.has_value());
      EXPECT_EQ(r.relinkable, 0);
    }
  }

  // Stored composed, written decomposed on disk (as exFAT keeps what macOS wrote): found.
  fs::remove_all(music);
  write_library({{"database V2", build_database({{stored("Songs/" + nfc_name)}})}});
  put("Songs/" + nfd_name, MP3_BYTES);
  EXPECT_TRUE(check().broken.empty());
}

TEST_F(SeratoBroken, AWalkStoppedAtItsLimitOffersNoRelink) {
  write_library({{"database V2", build_database({{stored("Songs/a.mp3")}, {stored("Songs/b.mp3")}})}});
  put("Moved/a.mp3", MP3_BYTES);
  put("Moved/b.mp3", MP3_BYTES);
  put("Moved/zz.txt", "x");
  // The limit counts files of any kind, so the text file takes one of the three places. The
  // database V2 inside _Serato_ is not counted, as that folder is skipped.
  BrokenReport whole = check(false, 3);  // exactly the files there are
  EXPECT_TRUE(whole.search_complete);
  EXPECT_EQ(whole.relinkable, 2);

  // One file stays unseen, and it could be another copy of a different size. Even the matches
  // already found are therefore withheld, since none of them can be called the only one.
  BrokenReport cut = check(false, 2);
  EXPECT_FALSE(cut.search_complete);
  EXPECT_EQ(cut.relinkable, 0);
  for (const auto& e : cut.broken) {
    EXPECT_FALSE(e.candidate.has_value()) << e.rel;
    EXPECT_EQ(e.note, "search stopped after 2 files: pick by hand");
  }
  // The second argument is the user's confirmation and the third says whether Serato is running.
  // Both are fine here, so the refusal comes from the report, which has nothing to relink. It
  // comes before any zip is made.
  FixResult fix = fix_relinks(cut, true, false);
  EXPECT_EQ(fix.error, "No broken track has a safe match to relink to.");
  EXPECT_TRUE(list_serato_backups().empty());
}

TEST_F(SeratoBroken, DeepCheckCatchesACutMp3TheHeaderTestPasses) {
  if (!find_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  write_library({{"database V2", build_database({{stored("Songs/whole.mp3")}, {stored("Songs/cut.mp3")}})}});
  // copy_file does not create parent folders, so Songs must exist first.
  fs::create_directories(music / "Songs");
  fs::copy_file(clips->path / "whole.mp3", music / "Songs/whole.mp3");
  fs::copy_file(clips->path / "cut.mp3", music / "Songs/cut.mp3");
  // Both files start with sound MP3 bytes, so the plain check has nothing to report. Only decoding
  // the whole file shows the gap.
  EXPECT_TRUE(check(false).broken.empty());
  long long last_done = 0, last_total = 0;
  CheckOptions o;
  o.deep = true;
  o.search_root = music.string();
  o.progress = [&](long long done, long long total) { last_done = done, last_total = total; };
  BrokenReport deep = scan_broken(home.string(), o);
  ASSERT_EQ(deep.broken.size(), 1u);
  EXPECT_EQ(deep.broken[0].rel, stored("Songs/cut.mp3"));
  EXPECT_EQ(deep.broken[0].reason, "unreadable");
  EXPECT_TRUE(deep.deep);
  EXPECT_EQ(last_done, 2);
  EXPECT_EQ(last_total, 2);

  // The cancel flag stops the check between files.
  CancelFlag cancel;
  // Cancels from the first progress call, while the second file is still to be reported. The check
  // must end by throwing, not by returning a report that covers half the library. The options keep
  // only a pointer, so the flag has to outlive the scan.
  o.progress = [&](long long, long long) { cancel.set(); };
  o.cancel = &cancel;
  EXPECT_THROW(scan_broken(home.string(), o), Cancelled);
}

// A library big enough to be tested on several threads gives the report a single thread
// gives: each song's reason in its place, the progress counting up by one to the total, and
// a cancel that stops the check.
TEST_F(SeratoBroken, ALargeLibraryIsTestedOnSeveralThreadsLikeOne) {
  const int n = 1500;
  std::vector<DbEntry> db;
  std::map<std::string, std::string> want;  // stored path -> reason
  for (int i = 0; i < n; ++i) {
    std::string rel = "Pool/Track " + std::to_string(i) + ".mp3";
    db.push_back({stored(rel)});
    // No index falls under two of these rules. Below 1500 they give 16 missing songs (5, 102, up
    // to 1460), 8 empty ones (7, 218, up to 1484) and 5 unreadable ones (9, 316, up to 1237), so
    // 29 entries are expected.
    std::string reason = i % 97 == 5 ? "missing" : i % 211 == 7 ? "zero-byte" : i % 307 == 9 ? "unreadable" : "";
    // A missing song is simply never written. The other broken ones exist with no bytes or with
    // bytes that are not audio.
    if (reason != "missing") put(rel, reason == "zero-byte" ? "" : reason == "unreadable" ? "not audio" : MP3_BYTES);
    if (!reason.empty()) want[stored(rel)] = reason;
  }
  write_library({{"database V2", build_database(db)}});

  long long calls = 0, last = 0;
  bool counted_up = true;
  CheckOptions o;
  o.search_root = music.string();
  o.progress = [&](long long done, long long total) {
    // These are plain variables without a lock, so the scan must make its progress calls one at a
    // time even when several threads test the files. Each call has to be exactly one higher than
    // the last; a skipped, repeated or swapped number clears the flag for good.
    counted_up = counted_up && done == last + 1 && total == n;
    last = done;
    ++calls;
  };
  BrokenReport r = scan_broken(home.string(), o);
  EXPECT_EQ(r.total, n);
  // Compared as maps, so each reason must belong to the right song. A result stored under another
  // song's index would show up here even if the totals agreed.
  std::map<std::string, std::string> got;
  for (const auto& e : r.broken) got[e.rel] = e.reason;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(counted_up);
  EXPECT_EQ(calls, n);
  EXPECT_EQ(last, n);

  CancelFlag cancel;
  o.progress = [&](long long done, long long) {
    // Sets the flag part way, at 100 of 1500, when the work is well under way.
    if (done == 100) cancel.set();
  };
  o.cancel = &cancel;
  EXPECT_THROW(scan_broken(home.string(), o), Cancelled);
}

TEST_F(SeratoBroken, ReferencesComeFromTheDatabaseAndEveryCrateButItsOwn) {
  write_library({{"database V2", build_database({{stored("a.mp3"), false, true}})},
                 {"Subcrates/Hip Hop%%Old School.crate", build_crate({stored("a.mp3"), stored("b.mp3")})},
                 {"Subcrates/=HYPERLINK(\"x\").crate", build_crate({stored("b.mp3")})},
                 {"Subcrates/Damaged.crate", build_crate({stored("c.mp3")}) + "xyz"},
                 {"Subcrates/" + std::string(BROKEN_CRATE) + ".crate", build_crate({stored("d.mp3")})}});
  // Paths come in the order they are first met, the database before the crates. b.mp3 is in two
  // crates but listed once. c.mp3 is absent because a damaged crate adds an error and no paths,
  // and d.mp3 because the app's own crate is left out without an error.
  LibraryRefs refs = library_refs(home.string());
  EXPECT_EQ(refs.order, (std::vector<std::string>{stored("a.mp3"), stored("b.mp3")}));
  // The %% in a crate's file name separates parent and child and is shown as a slash with spaces.
  EXPECT_EQ(refs.refs[stored("a.mp3")].sources, (std::vector<std::string>{"Library", "Hip Hop / Old School"}));
  EXPECT_TRUE(refs.refs[stored("a.mp3")].corrupt);
  EXPECT_EQ(refs.errors, std::vector<std::string>{"Damaged.crate: ValueError"});

  BrokenReport r = check();
  EXPECT_EQ(r.broken[0].serato_flag, "corrupt");
  // Crate names come from downloads: a formula-looking one is not a formula in the CSV.
  std::string csv = report_csv(r);
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "problem,path in Serato,in crates,serato flag,relink to,relink note");
  // The row of b.mp3: its crates are joined with a semicolon, the cell starts with an apostrophe
  // so a spreadsheet reads it as text, and the quotes inside are doubled as CSV requires.
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\"); Hip Hop / Old School\","), std::string::npos) << csv;
  EXPECT_EQ(csv.find(",\"=HYPERLINK"), std::string::npos) << csv;
  fs::path out = home_dir() / "Downloads" / "report.csv";
  EXPECT_EQ(export_report(r, out.string()), out.string());
  EXPECT_EQ(ovt::read_file(out), csv);
}

TEST_F(SeratoBroken, FixRelinksAfterABackupAndChangesOnlyPathsAndFlags) {
  // Track A moved to Moved/, whose name on disk is decomposed; Serato flagged it missing.
  const std::string old_rel = stored("Songs/Caf\xC3\xA9.mp3");
  const std::string new_rel = stored("Moved/Cafe\xCC\x81.mp3");  // as the disk spells it
  const std::string b = stored("Fine/b.mp3");
  auto before = ovt::library(old_rel, b);
  const std::string bmis0 = tlv("bmis", std::string(1, '\0')), bmis1 = tlv("bmis", std::string(1, '\1'));
  // Flags the first track only, as find stops at the first match. Both records have the same
  // length, so the lengths around them stay right.
  before["database V2"].replace(before["database V2"].find(bmis0), bmis0.size(), bmis1);
  write_library(before);
  put("Fine/b.mp3", MP3_BYTES);
  put("Moved/Cafe\xCC\x81.mp3", MP3_BYTES);

  BrokenReport r = check();
  ASSERT_EQ(r.broken.size(), 1u);
  EXPECT_EQ(r.broken[0].serato_flag, "missing");
  EXPECT_EQ(r.broken[0].candidate_rel, new_rel);

  // Without the confirmation, or with Serato running, the fix stops before the backup, so neither
  // call may leave a zip behind.
  EXPECT_EQ(fix_relinks(r, false, false).error, "Tick the confirm box first.");
  EXPECT_EQ(fix_relinks(r, true, true).error, "Close Serato DJ Pro first, then try again.");
  EXPECT_TRUE(list_serato_backups().empty());

  bool backup_first = false;
  FixResult fix;
  {
    // Looks at the backups folder at the start of each atomic write. The flag stays set once a
    // write has seen a zip, so earlier calls made before the zip exists do no harm.
    AtomicFault watch([&](const fs::path&, const fs::path&) {
      backup_first = backup_first || !list_serato_backups().empty();
      return 0;
    });
    fix = fix_relinks(r, true, false);
  }
  ASSERT_TRUE(fix.ok) << fix.error;
  EXPECT_TRUE(backup_first);
  EXPECT_EQ(fix.relinked, 1);
  EXPECT_EQ(fix.entries, 3);  // database, the crate, the smart crate; history stays
  EXPECT_EQ(fix.files, (std::vector<std::string>{"database V2", "Subcrates/Set%%Warmup.crate", "SmartCrates/Smart.scrate"}));

  // Each file equals the library written with the new path (bmis back to 0), byte for byte.
  auto after = ovt::library(new_rel, b);
  for (const auto& [rel, data] : before) {
    // A file the fix does not name must still hold its old bytes. This is what proves that the
    // history was left alone.
    bool changed = std::find(fix.files.begin(), fix.files.end(), rel) != fix.files.end();
    EXPECT_EQ(ovt::read_file(home / rel), changed ? after[rel] : data) << rel;
  }
  auto db = parse_database(ovt::read_file(home / "database V2"));
  EXPECT_FALSE(db.at(0).missing);
  EXPECT_TRUE(db.at(1).corrupt);  // another track's flag is Serato's business
  EXPECT_TRUE(check().broken.empty());

  // The zip holds the old files.
  auto zips = list_serato_backups();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(fix.backup, zips[0].path);
  RestoreResult back = restore_serato_backup(zips[0].path, true);
  ASSERT_TRUE(back.ok) << back.error;
  // The restored database has track A's missing flag set again, since the zip was made before the
  // fix cleared it.
  for (const auto& [rel, data] : before) EXPECT_EQ(ovt::read_file(home / rel), data) << rel;
}

// A damaged database is left as it is while the crate is still relinked. When the copy already has
// its own record, renaming the old one would give two records for one path, so the database is
// left alone there too.
TEST_F(SeratoBroken, FixCountsOnlyPathsThatReallyChanged) {
  struct Case {
    const char* what;
    bool damaged_db;
    bool copy_in_db;  // the copy already has its own track record
    // Entries counts changed paths over all files, and relinked counts tracks. In the plain case
    // one track changes in the database and in the crate, which gives 1 and 2.
    long long relinked, entries;
    size_t db_tracks;  // tracks in database V2 afterwards
  } cases[] = {
      {"plain", false, false, 1, 2, 1},
      {"database damaged: only the crate counts", true, false, 1, 1, 0},
      {"copy already a track: no second record", false, true, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music);
    fs::remove_all(backups_dir());
    std::vector<DbEntry> tracks = {{stored("Songs/a.mp3"), true, false}};
    if (c.copy_in_db) tracks.push_back({stored("Moved/a.mp3")});
    std::string db = build_database(tracks) + (c.damaged_db ? "xyz" : "");
    write_library({{"database V2", db}, {"Subcrates/Set.crate", build_crate({stored("Songs/a.mp3")})}});
    put("Moved/a.mp3", MP3_BYTES);
    BrokenReport r = check();
    ASSERT_EQ(r.relinkable, 1);
    FixResult fix = fix_relinks(r, true, false);
    ASSERT_TRUE(fix.ok) << fix.error;
    EXPECT_EQ(fix.relinked, c.relinked);
    EXPECT_EQ(fix.entries, c.entries);
    EXPECT_EQ(parse_crate(ovt::read_file(home / "Subcrates/Set.crate")), std::vector<std::string>{stored("Moved/a.mp3")});
    // In these two cases the database must keep every byte, which is stricter than a track count.
    // So db_tracks is compared only in the plain case.
    if (c.damaged_db || c.copy_in_db) {
      EXPECT_EQ(ovt::read_file(home / "database V2"), db);
    } else {
      EXPECT_EQ(parse_database(ovt::read_file(home / "database V2")).size(), c.db_tracks);
    }
  }

  // The original came back since the check: nothing to relink, nothing written.
  fs::remove_all(music);
  fs::remove_all(backups_dir());
  write_library({{"database V2", build_database({{stored("Songs/a.mp3")}})}});
  put("Moved/a.mp3", MP3_BYTES);
  BrokenReport r = check();
  // The report still holds its candidate from before this file came back. The fix must look at the
  // disk again and not rely on the report.
  put("Songs/a.mp3", MP3_BYTES);
  FixResult fix = fix_relinks(r, true, false);
  EXPECT_EQ(fix.error, "No broken track has a safe match to relink to.");
  EXPECT_TRUE(list_serato_backups().empty());
}

TEST_F(SeratoBroken, FixStoppedByAnErrorSaysWhatChanged) {
  auto old_files = ovt::library(stored("Songs/a.mp3"), stored("Fine/b.mp3"));
  auto new_files = ovt::library(stored("Moved/a.mp3"), stored("Fine/b.mp3"));
  put("Fine/b.mp3", MP3_BYTES);
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(home);
    fs::remove_all(backups_dir());
    write_library(old_files);
    put("Moved/a.mp3", MP3_BYTES);
    BrokenReport r = check();
    int writes = 0;
    FixResult fix;
    {
      AtomicFault fault([&](const fs::path&, const fs::path& target) {
        // Counts only writes into the library. A write with another target, such as one for the
        // backup, passes and does not shift the count.
        if (target.string().find("_Serato_") == std::string::npos) return 0;
        // With fail_at 2 the first write goes through and replaces database V2, then the second
        // fails as if the disk were full. With fail_at 1 nothing in the library is replaced.
        return ++writes == fail_at ? ENOSPC : 0;
      });
      fix = fix_relinks(r, true, false);
    }
    EXPECT_FALSE(fix.ok);
    // The zip exists even when the very first library write fails, because it is finished before
    // any of them starts.
    ASSERT_EQ(list_serato_backups().size(), 1u);
    if (fail_at == 1) {
      EXPECT_EQ(fix.error.rfind("Nothing was changed: ", 0), 0u) << fix.error;
      EXPECT_TRUE(fix.files.empty());
      EXPECT_EQ(fix.relinked, 0);
    } else {
      EXPECT_EQ(fix.error.find("Nothing was changed"), std::string::npos) << fix.error;
      EXPECT_NE(fix.error.find("database V2"), std::string::npos) << fix.error;
      EXPECT_NE(fix.error.find(fix.backup), std::string::npos) << fix.error;
      EXPECT_EQ(fix.files, std::vector<std::string>{"database V2"});
      EXPECT_EQ(fix.relinked, 1);
    }
    // Every file must be entirely old or entirely new. The result is the number of new ones: 0
    // when the first write fails, 1 when the second does.
    EXPECT_EQ(ovt::whole_old_or_new(home, old_files, new_files), size_t(fail_at - 1));
  }
}

TEST_F(SeratoBroken, KilledFixLeavesFilesWholeAndTheBackupRestores) {
  auto old_files = ovt::library(stored("Songs/a.mp3"), stored("Fine/b.mp3"));
  auto new_files = ovt::library(stored("Moved/a.mp3"), stored("Fine/b.mp3"));
  write_library(old_files);
  put("Fine/b.mp3", MP3_BYTES);
  put("Moved/a.mp3", MP3_BYTES);
  BrokenReport r = check();
  // The kill has to happen in a child process, or it would end the test run. The hook is set
  // directly because SIGKILL runs no destructors, and it dies with the child, so the parent's
  // writes are not affected.
  ovt::ChildEnd end = ovt::run_in_child([&] {
    int writes = 0;
    set_atomic_write_fault_for_test([&](const fs::path&, const fs::path& target) {
      // Strikes at the start of the second library write, when the first file has already been
      // replaced. No cleanup code can run after this signal.
      if (target.string().find("_Serato_") != std::string::npos && ++writes == 2) ::raise(SIGKILL);
      return 0;
    });
    fix_relinks(r, true, false);
  });
  ASSERT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(ovt::whole_old_or_new(home, old_files, new_files), 1u);
  auto zips = list_serato_backups();
  ASSERT_EQ(zips.size(), 1u);
  ASSERT_TRUE(restore_serato_backup(zips[0].path, true).ok);
  for (const auto& [rel, data] : old_files) EXPECT_EQ(ovt::read_file(home / rel), data) << rel;
}

TEST_F(SeratoBroken, BrokenCrateListsTheStoredPathsAfterABackup) {
  write_library({{"database V2", build_database({{stored("Songs/a.mp3")}, {stored("Songs/Caf\xC3\xA9.mp3")}})},
                 {"Subcrates/Other.crate", build_crate({stored("x.mp3")})}});
  put("Moved/a.mp3", MP3_BYTES);
  BrokenReport r = check();
  ASSERT_EQ(r.broken.size(), 3u);  // x.mp3 of the other crate too
  // Both refusals come before the backup, so the single zip counted further down belongs to the
  // call that succeeds.
  EXPECT_EQ(write_broken_crate(r, false).error, "Confirm first.");
  EXPECT_EQ(write_broken_crate(BrokenReport{}, true).error, "Nothing broken to list.");
  std::string other = ovt::read_file(home / "Subcrates/Other.crate");

  BrokenCrateResult res = write_broken_crate(r, true);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.n, 3);
  EXPECT_EQ(res.crate, "Orvanta - Broken");
  EXPECT_EQ(list_serato_backups().size(), 1u);
  auto listed = parse_crate(ovt::read_file(home / "Subcrates/Orvanta - Broken.crate"));
  std::vector<std::string> want;
  for (const auto& e : r.broken) want.push_back(e.rel);  // the broken paths, not the copies
  EXPECT_EQ(listed, want);
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Other.crate"), other);
  // Its own entries are not counted again by the next check.
  EXPECT_EQ(check().total, 3);

  // Without database V2 the folder does not count as a library, although its crates are still
  // there. With nothing to back up, the crate is not written either.
  fs::remove(home / "database V2");
  BrokenCrateResult none = write_broken_crate(r, true);
  EXPECT_EQ(none.error, "No Serato library found to back up, so nothing was written.");
}

TEST_F(SeratoBroken, ClearFlagsZeroesOnlyTheNamedTracks) {
  std::string db = build_database({{"a.mp3", true, true}, {"b.mp3", true, false}});
  std::string cleared = clear_flags(db, {"a.mp3"});
  // Flags are overwritten in place, so the size cannot change. An empty list of names gives back
  // the same bytes, and a damaged database throws before anything is cleared.
  EXPECT_EQ(cleared.size(), db.size());
  auto e = parse_database(cleared);
  EXPECT_FALSE(e[0].missing);
  EXPECT_FALSE(e[0].corrupt);
  EXPECT_TRUE(e[1].missing);
  EXPECT_EQ(clear_flags(db, {}), db);
  EXPECT_THROW(clear_flags(db + "x", {"a.mp3"}), DamagedFile);
}
