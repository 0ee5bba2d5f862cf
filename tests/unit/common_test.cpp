/*
 * Checks the path rules, file writing, decimal formatting, Unicode helpers and action log of the
 * ov library against fixed expected values. Tables cover the rules with many cases, and tests that
 * touch files do so under an ovt::TempDir. OV_HOME and the action log path are shared by the whole
 * process, so the tests that change them save the old value and set one again before they end. A
 * failed ASSERT would leave a test early, so those two use only EXPECT.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <utf8proc.h>

#include "core/common/app.h"
#include "core/common/numbers.h"
#include "core/common/text.h"
#include "fixtures/fixtures.h"

using namespace ov;

// The "_serato_" prefix matches in either case but needs its leading underscore, so "Serato" is
// not skipped. "Pellwick" matches only in this exact case.
TEST(Common, SkipDirRule) {
  struct Case {
    const char* name;
    bool skip;
  } cases[] = {
      {".git", true},          {"_SERATO_old", true},  {"_Serato_", true},
      {"_serato_Backup", true}, {"Serato", false},      {"Pellwick", true},
      {"pellwick", false},      {"$RECYCLE.BIN", true}, {".Trashes", true},
      {"_Pellwick_Trash", true}, {"Music", false},      {"System Volume Information", true},
  };
  for (auto& c : cases) EXPECT_EQ(skip_dir(c.name), c.skip) << c.name;
}

// Only the folders of a path count, by prefix and in either case: "_serato_backup" protects what
// lies in it, while a file named "_serato_song.mp3" stays unprotected.
TEST(Common, ProtectedOnlyByFolderComponents) {
  EXPECT_TRUE(is_protected("/Volumes/T7/_Serato_/database V2"));
  EXPECT_TRUE(is_protected("/Music/_serato_backup/a.mp3"));
  EXPECT_FALSE(is_protected("/Music/_serato_song.mp3"));
  EXPECT_FALSE(is_protected("/Music/_Serato_/../a.mp3"));  // ".." collapses first
  // Doubled slashes and "." must not hide a protected folder.
  EXPECT_TRUE(is_protected("/Music//_Serato_//x/./a.mp3"));
}

// A path below /Volumes/NAME belongs to that volume, with its library at the volume's root. A path
// in the home folder belongs to "/", with the library in the home's Music folder.
TEST(Common, SeratoHomeFor) {
  auto v = serato_home_for("/Volumes/T7/Music/a.mp3");
  EXPECT_EQ(v.root, "/Volumes/T7");
  EXPECT_EQ(v.serato_dir, "/Volumes/T7/_Serato_");
  auto h = serato_home_for((home_dir() / "Music/a.mp3").string());
  EXPECT_EQ(h.root, "/");
  EXPECT_EQ(h.serato_dir, (home_dir() / "Music/_Serato_").string());
  // The volume root itself maps to the system drive.
  EXPECT_EQ(serato_home_for("/Volumes/T7").root, "/");
}

TEST(Common, Inside) {
  ovt::TempDir t;
  std::filesystem::create_directories(t / "a/b");
  std::filesystem::create_directories(t / "a/bc");
  std::filesystem::create_directory_symlink(t / "a/b", t / "link");
  // A folder counts as inside itself.
  EXPECT_TRUE(inside(t / "a/b", t / "a/b"));
  EXPECT_TRUE(inside(t / "a/b/x.mp3", t / "a"));
  // "a/bc" starts with the text "a/b", so a plain string prefix test would wrongly pass here.
  EXPECT_FALSE(inside(t / "a/bc", t / "a/b"));
  EXPECT_TRUE(inside(t / "link/x.mp3", t / "a/b"));  // links are resolved
  EXPECT_FALSE(inside("relative/x", t.path));
}

TEST(Common, CleanFolderName) {
  // The colon turns into a space, while the outer spaces and dots go, along with the "?" next to
  // them.
  EXPECT_EQ(clean_folder_name(" ..My:Dupes?.. "), "My Dupes");
  EXPECT_EQ(clean_folder_name(""), "");
  // Two forbidden characters in a row leave one space, not two.
  EXPECT_EQ(clean_folder_name("a/\\b"), "a b");
  EXPECT_EQ(clean_folder_name(std::string(100, 'x')).size(), 80u);
  // Counts characters, not bytes.
  std::string e = "\xC3\xA9";
  // 90 two-byte letters make 180 bytes. A cut at 80 bytes would leave only 40 letters.
  std::string many;
  for (int i = 0; i < 90; ++i) many += e;
  EXPECT_EQ(char_count(clean_folder_name(many)), 80u);
}

TEST(Common, AtomicWriteReplacesWhole) {
  ovt::TempDir t;
  auto p = t / "state.json";
  atomic_write(p, "old");
  atomic_write(p, "new content");
  EXPECT_EQ(ovt::read_file(p), "new content");
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path)) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);  // no temporary file left behind
  // The parent folder is not created: a missing one is reported by an exception.
  EXPECT_THROW(atomic_write(t / "missing/dir/x", "x"), std::system_error);
}

TEST(Common, OvHomeOverride) {
  const char* old = std::getenv("OV_HOME");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  std::string keep = old ? old : "";
  ::setenv("OV_HOME", "/tmp/somewhere", 1);
  EXPECT_EQ(ov_home().string(), "/tmp/somewhere");
  ::setenv("OV_HOME", "", 1);
  EXPECT_EQ(ov_home(), home_dir() / ".local/share/Orvanta");
  ::setenv("OV_HOME", keep.c_str(), 1);
}

TEST(Numbers, RoundingIsExactDecimalHalfEven) {
  // 1150000/1000000 is 1.15, a tie between 1.1 and 1.2, and the even last digit wins. As a double,
  // 1.15 lies just below the tie and would round to 1.1, hence the integer fractions.
  EXPECT_EQ(fixed_text(1150000, 1000000, 1), "1.2");   // exact half -> even
  EXPECT_EQ(fixed_text(1250000, 1000000, 1), "1.2");
  EXPECT_EQ(fixed_text(5234567, 1000000, 1), "5.2");
  EXPECT_EQ(fixed_text(0, 1000000, 1), "0.0");
  EXPECT_EQ(fixed_text(1500000000, 1000000000, 2), "1.50");
  EXPECT_EQ(fixed_text(5000000, 1000000000, 2), "0.00");  // 0.005 -> even 0.00
  EXPECT_EQ(fixed_text(15000000, 1000000000, 2), "0.02");
  // Negative values, and values past 64 bits once scaled (worked out with exact fractions).
  const struct {
    // -5/10 is a tie between -1 and 0. It goes to the even 0, which must print without a minus
    // sign.
    int64_t num, den;
    int places;
    const char* text;
  } wide[] = {
      {-5, 10, 0, "0"},
      {-15, 10, 0, "-2"},
      {7, 3, 3, "2.333"},
      {INT64_MAX, 1000000, 1, "9223372036854.8"},
      {-INT64_MAX, 1000000, 1, "-9223372036854.8"},
      {INT64_MAX - 2, 2, 1, "4611686018427387902.5"},
      {-INT64_MAX, 3, 2, "-3074457345618258602.33"},
  };
  for (const auto& c : wide) {
    EXPECT_EQ(fixed_text(c.num, c.den, c.places), c.text) << c.num << "/" << c.den;
    // Starts non-empty to show that append_fixed adds to the text and does not replace it.
    std::string appended = "x";
    append_fixed(appended, c.num, c.den, c.places);
    EXPECT_EQ(appended, std::string("x") + c.text);
  }
  std::string n = "x";
  append_number(n, -3.0);
  append_number(n, 0.1);
  // "x", then "-3" for -3.0 without a decimal part, then "0.1".
  EXPECT_EQ(n, "x-30.1");
  EXPECT_EQ(div_round_even(5, 2), 2);
  EXPECT_EQ(div_round_even(7, 2), 4);
  EXPECT_DOUBLE_EQ(round_places(127.35, 1), 127.4);  // the decimal value is a tie
  EXPECT_DOUBLE_EQ(round_places(127.25, 1), 127.2);
  EXPECT_EQ(number_text(128.0), "128");
  EXPECT_EQ(number_text(127.96), "127.96");
  auto f = parse_decimal("127.5");
  ASSERT_TRUE(f);
  // The digits without their point: 127.5 is held as 1275.
  EXPECT_EQ(f->num, 1275);
  EXPECT_FALSE(parse_decimal("12a"));
  EXPECT_FALSE(parse_decimal("."));
}

TEST(Text, UnicodeHelpers) {
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(trim("\xC2\xA0 x \xE3\x80\x80"), "x");              // no-break and ideographic spaces
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(strip_accents("Beyonc\xC3\xA9"), "Beyonce");
  // The literal is split because "\xFFb" would read b as one more hex digit. The invalid byte
  // becomes U+FFFD.
  EXPECT_EQ(display_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(valid_utf8("a\xFF"));
  // The length is given because the text contains a zero byte. FE FF marks big-endian order, 00 41
  // is "A", and the surrogate pair D83D DE00 joins into U+1F600, four bytes in UTF-8.
  EXPECT_EQ(utf16_to_utf8(std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00", 8), false), "A\xF0\x9F\x98\x80");
  EXPECT_EQ(with_commas(1234567), "1,234,567");
  Regex re(R"(\bintro\b)");
  EXPECT_TRUE(re.search("Song (INTRO)"));
  EXPECT_FALSE(re.search("Introduction"));
  // \s must match the no-break space too, or the run would break into several "_".
  EXPECT_EQ(Regex(R"(\s+)").replace_all("a \xC2\xA0 b", "_"), "a_b");
}

TEST(Text, PlainAsciiIsItsOwnNormalFormWithoutMarks) {
  // Plain ASCII names skip the Unicode tables: every ASCII byte must come out of them
  // unchanged, alone and beside an accented letter that does go through them.
  for (int c = 0; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    utf8proc_uint8_t* out = nullptr;
    // Without UTF8PROC_NULLTERM the length of 1 counts, so c = 0 is mapped like the other bytes.
    // The library allocates the result, hence the free below.
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(one.data()), 1, &out,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    ASSERT_EQ(n, 1) << c;
    EXPECT_EQ(out[0], static_cast<utf8proc_uint8_t>(c)) << c;
    std::free(out);
    // MN is the category of combining marks, so removing marks cannot remove an ASCII character.
    EXPECT_NE(utf8proc_category(c), UTF8PROC_CATEGORY_MN) << c;
    EXPECT_EQ(strip_accents(one), one) << c;
    EXPECT_EQ(nfc(one), one) << c;
    EXPECT_EQ(nfd(one), one) << c;
    EXPECT_EQ(strip_accents(one + "\xC3\xA9"), one + "e") << c;
  }
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(strip_accents(with_nul), with_nul);
}

TEST(Common, ActionLogMakesItsFolderAndNeverFails) {
  ovt::TempDir t;
  auto keep = ov::log_path();
  auto path = t / "later" / "made" / "actions.log";
  ov::set_log_path_override(path);
  ov::log_action("move", "/a/Song.mp3", "/a/Pellwick/Song.mp3");
  ov::log_action("undo", "/a/Pellwick/Song.mp3");
  auto text = ovt::read_file(path);
  EXPECT_NE(text.find("\tmove\t/a/Song.mp3\t/a/Pellwick/Song.mp3\n"), std::string::npos) << text;
  // Without a second path the last field stays empty, but its tab is still written.
  EXPECT_NE(text.find("\tundo\t/a/Pellwick/Song.mp3\t\n"), std::string::npos) << text;
  // A clean-up holds the log open between its lines, follows a new place at once, and lets
  // go of the file when it ends.
  {
    ov::ActionLogHold hold;
    ov::set_log_path_override(t / "held.log");
    ov::log_action("move", "/a/1.mp3", "/b/1.mp3");
    ov::log_action("move", "/a/2.mp3", "/b/2.mp3");
    ov::set_log_path_override(t / "other.log");
    ov::log_action("move", "/a/3.mp3", "/b/3.mp3");
  }
  auto count_lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(count_lines(ovt::read_file(t / "held.log")), 2);
  EXPECT_EQ(count_lines(ovt::read_file(t / "other.log")), 1);
  // Were the file still held open, the next line would go into the deleted file and no new
  // other.log would appear.
  std::filesystem::remove(t / "other.log");
  ov::log_action("undo", "/b/3.mp3", "/a/3.mp3");
  EXPECT_EQ(count_lines(ovt::read_file(t / "other.log")), 1);
  // A folder that cannot hold the log: the line is lost, the caller goes on.
  ovt::write_file(t / "blocked", "a file, not a folder");
  ov::set_log_path_override(t / "blocked" / "actions.log");
  ov::log_action("move", "/a/b.mp3", "/a/c.mp3");
  ov::set_log_path_override(keep);
}
