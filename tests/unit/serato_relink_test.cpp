// Relinking on a small _Serato_ library written here (database V2, crates, a smart crate, a
// history session and files the relinker must leave alone): only the records naming a moved
// file change, every other byte stays; dry runs, damaged files, undo within the same second,
// and a relink interrupted after some files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "core/serato/relink.h"
#include "fixtures/fixtures.h"

using namespace ov;
using namespace ov::serato;
namespace fs = std::filesystem;

namespace {
const std::string FIELD2(TAG_FIELD2);

std::string u32be(uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

// The library's files, relative to _Serato_, with track A stored as `a` (UTF-8 written to
// UTF-16 as given, so an NFD path stays NFD in the bytes) and track B as `b`.
std::map<std::string, std::string> library(const std::string& a, const std::string& b) {
  std::string nul(1, '\0');
  std::map<std::string, std::string> f;
  f["database V2"] =
      tlv("vrsn", encode_text(DB_VRSN)) +
      tlv("otrk", tlv("ttyp", encode_text("mp3")) + tlv("pfil", utf16be(a)) + tlv("tsng", encode_text("A")) +
                      tlv("uknw", std::string("\x00\xFF\x01", 3)) + tlv("bmis", std::string(1, '\0'))) +
      tlv("zzzz", "unknown top-level record") +
      tlv("otrk", tlv("pfil", utf16be(b)) + tlv("bcrt", std::string(1, '\1')));
  f["Subcrates/Set%%Warmup.crate"] = tlv("vrsn", encode_text(CRATE_VRSN)) +
                                     tlv("otrk", tlv("ptrk", utf16be(a + nul))) +  // Serato's NUL
                                     tlv("otrk", tlv("ptrk", utf16be(b)) + tlv("uknw", "?"));
  f["Subcrates/Untouched.crate"] = build_crate({b});
  f["SmartCrates/Smart.scrate"] = tlv("vrsn", encode_text("1.0/Serato ScratchLive Smart Crate")) +
                                  tlv("rurt", tlv("tvcn", encode_text("artist"))) +
                                  tlv("otrk", tlv("ptrk", utf16be(a)));
  std::string field1 = tlv(std::string("\0\0\0\1", 4), u32be(7));
  f["History/Sessions/12.session"] =
      tlv("vrsn", encode_text("1.0/Serato Scratch LIVE Review")) +
      tlv("oent", tlv("adat", field1 + tlv(FIELD2, utf16be(a)) + tlv(std::string("\0\0\0\x2d", 4), u32be(9)))) +
      tlv("oent", tlv("adat", field1 + tlv(FIELD2, utf16be(b))));
  // Not rewritten: not a session file, and a stray file in a crate folder.
  f["History/history.database"] = tlv("otrk", tlv("pfil", utf16be(a)));
  f["Subcrates/notes.txt"] = tlv("otrk", tlv("ptrk", utf16be(a)));
  return f;
}
const std::set<std::string> CHANGED = {"database V2", "Subcrates/Set%%Warmup.crate", "SmartCrates/Smart.scrate",
                                       "History/Sessions/12.session"};

std::string stamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

class SeratoRelink : public ::testing::Test {
 protected:
  void SetUp() override {
    music = home_dir() / "Music";
    home = music / "_Serato_";
    fs::remove_all(music);
  }
  void TearDown() override { fs::remove_all(music); }

  std::string song(const std::string& name) { return (music / name).string(); }
  void write_library(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) ovt::write_file(home / rel, data);
  }
  // Every file under _Serato_ outside the pre-change copies.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home)) {
      std::string rel = e.path().lexically_relative(home).string();
      if (e.is_regular_file() && rel.rfind(std::string(RELINK_BACKUP_DIR), 0) != 0)
        out[rel] = ovt::read_file(e.path());
    }
    return out;
  }
  std::vector<fs::path> copy_folders() {
    std::vector<fs::path> out;
    if (!fs::exists(home / std::string(RELINK_BACKUP_DIR))) return out;
    for (auto& e : fs::directory_iterator(home / std::string(RELINK_BACKUP_DIR))) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path music, home;
};
}  // namespace

TEST_F(SeratoRelink, RewritesOnlyTheRecordsOfMovedFiles) {
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"plain", "Songs/a.mp3", "Pellwick/Extras/a.mp3"},
      {"stored in NFD, new path composed", "Songs/Cafe\xCC\x81.mp3", "Pellwick/Caf\xC3\xA9 (2).mp3"},
      {"emoji, a surrogate pair", "Songs/\xF0\x9F\x8E\xA7 Mix.mp3", "Pellwick/\xF0\x9F\x94\xA5 Mix.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music);
    std::string a = crate_rel(song(c.from)), b = crate_rel(song("Songs/b.mp3"));
    auto before = library(a, b);
    write_library(before);
    struct stat db_st{};
    ASSERT_EQ(::stat((home / "database V2").c_str(), &db_st), 0);

    RelinkResult r = serato_relink({{song(c.from), song(c.to)}, {song("Songs/not-in-serato.mp3"), song("x.mp3")}});
    EXPECT_EQ(r.rewritten, 4);
    EXPECT_TRUE(r.damaged.empty());
    EXPECT_EQ(r.changed.size(), 4u);

    // Each changed file equals the same library written with the new path, byte for byte;
    // every other file is untouched. No temporary file is left behind.
    auto after = library(nfc(crate_rel(song(c.to))), b);
    auto now = snapshot();
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [rel, data] : before) {
      EXPECT_EQ(now[rel], CHANGED.count(rel) ? after[rel] : data) << rel;
      if (CHANGED.count(rel)) {
        EXPECT_NE(now[rel], data) << rel;
      }
    }
    EXPECT_EQ(parse_crate(now["Subcrates/Set%%Warmup.crate"]).at(0), nfc(crate_rel(song(c.to))));

    // The pre-change copies: exactly the changed files, original bytes and times.
    auto folders = copy_folders();
    ASSERT_EQ(folders.size(), 1u);
    size_t copies = 0;
    for (auto& e : fs::recursive_directory_iterator(folders[0]))
      if (e.is_regular_file()) ++copies;
    EXPECT_EQ(copies, CHANGED.size());
    for (const auto& rel : CHANGED) EXPECT_EQ(ovt::read_file(folders[0] / rel), before[rel]) << rel;
    struct stat copy_st{};
    ASSERT_EQ(::stat((folders[0] / "database V2").c_str(), &copy_st), 0);
    EXPECT_EQ(copy_st.st_mtim.tv_sec, db_st.st_mtim.tv_sec);
    EXPECT_EQ(copy_st.st_mtim.tv_nsec, db_st.st_mtim.tv_nsec);
  }
}

TEST_F(SeratoRelink, DryRunCountsWhatARealRunRewritesAndTouchesNothing) {
  write_library(library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3"))));
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}, {song("b.mp3"), song("Pellwick/b.mp3")}};
  auto before = snapshot();
  RelinkResult dry = serato_relink(moves, true);
  EXPECT_EQ(dry.rewritten, 8);  // A in 4 files, B in 4 (database, crate, untouched crate, session)
  EXPECT_TRUE(dry.changed.empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(home / std::string(RELINK_BACKUP_DIR)));
  EXPECT_EQ(serato_relink(moves).rewritten, dry.rewritten);
}

TEST_F(SeratoRelink, NothingToDoWithoutALibraryForTheDrive) {
  // No ~/Music/_Serato_ at all.
  EXPECT_EQ(serato_relink({{song("a.mp3"), song("Pellwick/a.mp3")}}).rewritten, 0);
  // A drive without a _Serato_ folder, and a new path on another drive than the old one,
  // which this drive's library could not name.
  write_library(library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3"))));
  auto before = snapshot();
  EXPECT_EQ(serato_relink({{"/Volumes/NoSuchDrive/a.mp3", "/Volumes/NoSuchDrive/Pellwick/a.mp3"},
                           {song("a.mp3"), "/Volumes/T7/a.mp3"}})
                .rewritten,
            0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(copy_folders().empty());
}

TEST_F(SeratoRelink, DamagedFilesAreListedAndLeftByteForByte) {
  std::string a = crate_rel(song("a.mp3"));
  write_library(library(a, crate_rel(song("b.mp3"))));
  // A crate with stray bytes, and a session whose inner length overflows its container.
  std::string stray = build_crate({a}) + "xyz";
  std::string overflow = tlv("vrsn", "") + "oent" + u32be(20) + "adat" + u32be(12) + FIELD2 + u32be(40) + "abcd" +
                         tlv("oent", tlv("adat", tlv(FIELD2, utf16be(a))));
  ovt::write_file(home / "Subcrates/Broken.crate", stray);
  ovt::write_file(home / "History/Sessions/13.session", overflow);

  for (bool dry : {true, false}) {
    RelinkResult r = serato_relink({{song("a.mp3"), song("Pellwick/a.mp3")}}, dry);
    EXPECT_EQ(r.rewritten, 4);
    std::vector<std::string> want = {(home / "Subcrates/Broken.crate").string(),
                                     (home / "History/Sessions/13.session").string()};
    EXPECT_EQ(r.damaged, want);
  }
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Broken.crate"), stray);
  EXPECT_EQ(ovt::read_file(home / "History/Sessions/13.session"), overflow);
  EXPECT_EQ(parse_database(ovt::read_file(home / "database V2")).at(0).rel, crate_rel(song("Pellwick/a.mp3")));
}

TEST_F(SeratoRelink, UndoInTheSameSecondRestoresEveryByteAndKeepsTheFirstCopies) {
  auto original = library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3")));
  write_library(original);
  // Copy folders already named after this second and the next few, as a clean-up made an
  // instant earlier would have left them: neither relink may write into them.
  std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  for (int i = -1; i <= 5; ++i) {
    std::string name = stamp_at(now + i);
    taken.insert(name);
    ovt::write_file(home / std::string(RELINK_BACKUP_DIR) / name / "database V2", "first copies");
  }
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}, {song("b.mp3"), song("Pellwick/b.mp3")}};
  EXPECT_EQ(serato_relink(moves).rewritten, 8);
  auto moved = snapshot();
  EXPECT_EQ(serato_relink(reverse_moves(moves)).rewritten, 8);
  for (const auto& [rel, data] : original) EXPECT_EQ(ovt::read_file(home / rel), data) << rel;

  std::vector<std::string> copies;
  for (const auto& f : copy_folders()) {
    std::string db = ovt::read_file(f / "database V2");
    if (taken.count(f.filename().string())) EXPECT_EQ(db, "first copies") << f;
    else copies.push_back(db);
  }
  ASSERT_EQ(copies.size(), 2u);  // one folder per relink, neither overwritten
  EXPECT_TRUE((copies[0] == original["database V2"] && copies[1] == moved["database V2"]) ||
              (copies[1] == original["database V2"] && copies[0] == moved["database V2"]));
  EXPECT_EQ(reverse_moves({{"1", "2"}, {"3", "4"}}).front().src, "4");
}

TEST_F(SeratoRelink, InterruptedRelinkLeavesEveryFileWholeOldOrNew) {
  std::string a = crate_rel(song("a.mp3"));
  auto old_files = library(a, crate_rel(song("b.mp3")));
  auto new_files = library(crate_rel(song("Pellwick/a.mp3")), crate_rel(song("b.mp3")));
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}};

  for (size_t fail_at = 1; fail_at <= CHANGED.size(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(music);
    write_library(old_files);
    // The power goes at the fail_at-th replacement: half its bytes reach a temporary file,
    // then the write fails. Earlier replacements go through the real atomic write.
    size_t calls = 0;
    WriteFn cut = [&](const fs::path& p, std::string_view bytes) {
      if (++calls < fail_at) return atomic_write(p, bytes);
      ovt::write_file(p.string() + ".partial", std::string(bytes.substr(0, bytes.size() / 2)));
      throw std::system_error(ENOSPC, std::generic_category(), p.string());
    };
    EXPECT_THROW(serato_relink(moves, false, cut), std::system_error);

    size_t now_new = 0;
    for (const auto& [rel, data] : old_files) {
      std::string now = ovt::read_file(home / rel);
      EXPECT_TRUE(now == data || now == new_files[rel]) << rel;
      now_new += now != data;
    }
    EXPECT_EQ(now_new, fail_at - 1);
    auto folders = copy_folders();
    ASSERT_EQ(folders.size(), 1u);
    for (const auto& rel : CHANGED) EXPECT_EQ(ovt::read_file(folders[0] / rel), old_files[rel]) << rel;

    // Start-up recovery repeats the relink, which finishes the files still old.
    EXPECT_EQ(serato_relink(moves).rewritten, static_cast<long long>(CHANGED.size() - (fail_at - 1)));
    for (const auto& [rel, data] : old_files)
      EXPECT_EQ(ovt::read_file(home / rel), CHANGED.count(rel) ? new_files[rel] : data) << rel;
  }
}
