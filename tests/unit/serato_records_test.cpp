// Serato's record format on bytes made here: every record kind round-trips, unknown records
// pass through, text survives NFD accents, emoji and stray NULs, damaged files are refused
// before anything reads past their end; crates, database V2, the listing and its signature.
#include <gtest/gtest.h>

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
// Both spellings look alike on screen but differ in bytes, 5 against 6, so a plain string
// comparison shows whether a path was composed on the way.
const std::string CAFE_NFC = "Caf\xC3\xA9";   // é composed
const std::string CAFE_NFD = "Cafe\xCC\x81";  // e + combining acute
const std::string HEADPHONE = "\xF0\x9F\x8E\xA7";  // U+1F3A7, a surrogate pair in UTF-16

// Used to write length fields by hand, so a header can claim a size its value does not have. For
// example, u32be(1234) gives the bytes 00 00 04 D2, the high byte first.
std::string u32be(uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}
// Taking ints lets a caller write 0xFF without a cast, and appending one by one keeps zero bytes,
// at which a plain string literal would be cut short.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A file with every kind of record the program meets, plus ones it does not know.
std::string every_kind() {
  std::string otrk_db = tlv("ttyp", encode_text("mp3")) + tlv("pfil", encode_text("Music/a.mp3")) +
                        tlv("uknw", bytes({0, 1, 2, 0xFF})) + tlv("bmis", bytes({0})) + tlv("bcrt", bytes({1}));
  // The tags inside an adat are four-byte numbers, not letters. They begin with zero bytes, so the
  // explicit length of 4 is needed to keep them from becoming empty strings.
  std::string adat = tlv(std::string("\0\0\0\1", 4), bytes({0, 7})) +
                     tlv(std::string(TAG_FIELD2), encode_text("Music/b.mp3")) +
                     tlv(std::string("\0\0\0\x2d", 4), u32be(1234));
  // The tests index these six records by position: 1 is the database track, 3 the history entry
  // and 4 the record with an empty value. Adding or moving one shifts those indexes.
  return tlv("vrsn", encode_text(DB_VRSN)) + tlv("otrk", otrk_db) +
         tlv("otrk", tlv("ptrk", encode_text("Music/c.mp3"))) + tlv("oent", tlv("adat", adat)) +
         tlv("zzzz", "") + tlv("ovct", tlv("tvcn", encode_text("song")));
}
}  // namespace

TEST(SeratoRecords, EveryKindRoundTripsByteForByte) {
  std::string file = every_kind();
  auto top = tlv_iter(file);
  ASSERT_EQ(top.size(), 6u);
  std::string joined;
  // raw spans a record's header and value together, so the joined pieces equal the file only if
  // the walk neither skips nor repeats a byte.
  for (const auto& r : top) joined += std::string(r.raw);
  EXPECT_EQ(joined, file);
  EXPECT_EQ(top[0].tag, "vrsn");
  EXPECT_EQ(decode_text(top[0].value), DB_VRSN);
  EXPECT_EQ(top[4].tag, "zzzz");
  EXPECT_TRUE(top[4].value.empty());

  // Nested: the fields of the database track, unknown one included, and the history entry.
  auto fields = tlv_iter(top[1].value);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2].tag, "uknw");
  EXPECT_EQ(fields[2].value, bytes({0, 1, 2, 0xFF}));
  // Two levels down: the value of the oent holds one adat, and the value of that adat holds the
  // three numbered fields.
  auto adat = tlv_iter(tlv_iter(top[3].value).at(0).value);
  ASSERT_EQ(adat.size(), 3u);
  EXPECT_TRUE(is_path_tag(adat[1].tag));
  EXPECT_EQ(decode_text(adat[1].value), "Music/b.mp3");

  // A rewrite that replaces nothing is the identity, whatever the file holds.
  long long n = 0;
  // The key matches none of the stored paths (Music/a.mp3, b.mp3 and c.mp3), so every record, the
  // empty and unknown ones included, must be copied through and the counter left at zero.
  EXPECT_EQ(rewrite_tags(file, {{"Music/zzz.mp3", "x"}}, n), file);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(tlv_iter("").empty());
}

TEST(SeratoRecords, TextDecodingAndEncoding) {
  struct Case {
    const char* what;
    std::string utf16;
    std::string text;
  } cases[] = {
      {"ascii", bytes({0, 'a', 0, '/', 0, 'b'}), "a/b"},
      {"NFD accent comes out composed", utf16be(CAFE_NFD), CAFE_NFC},
      {"emoji as a surrogate pair", bytes({0xD8, 0x3C, 0xDF, 0xA7}), HEADPHONE},
      {"trailing NULs dropped", bytes({0, 'a', 0, 0, 0, 0}), "a"},
      {"inner NUL kept", bytes({0, 'a', 0, 0, 0, 'b'}), std::string("a\0b", 3)},
      {"lone high surrogate skipped", bytes({0, 'a', 0xD8, 0x3C, 0, 'b'}), "ab"},
      {"lone low surrogate skipped", bytes({0xDF, 0xA7, 0, 'b'}), "b"},
      {"high surrogate at the end skipped", bytes({0, 'a', 0xD8, 0x3C}), "a"},
      {"odd last byte skipped", bytes({0, 'a', 0}), "a"},
      {"no byte-order mark is interpreted", bytes({0xFE, 0xFF, 0, 'a'}), "\xEF\xBB\xBF" "a"},
  };
  // In the last case FE FF is decoded as an ordinary character, U+FEFF, and comes out as its three
  // UTF-8 bytes. Zero units are dropped only at the end of the text; one between letters is kept.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.utf16), c.text) << c.what;

  // encode_text composes accents before writing, while utf16be writes the text as given. Bytes
  // that must stay decomposed therefore have to be made with utf16be.
  EXPECT_EQ(encode_text(CAFE_NFD), utf16be(CAFE_NFC));
  // U+1F3A7 less 0x10000 is 0xF3A7. Its upper ten bits, 0x3C, give D83C and its lower ten, 0x3A7,
  // give DFA7.
  EXPECT_EQ(encode_text(HEADPHONE), bytes({0xD8, 0x3C, 0xDF, 0xA7}));
  EXPECT_EQ(encode_text("a"), bytes({0, 'a'}));  // no byte-order mark, no terminator
  std::string mixed = "M\xC3\xBAsica/" + CAFE_NFD + " " + HEADPHONE + " \xE4\xB8\xAD.mp3";
  // The round trip returns the composed form and not the input, because mixed holds a decomposed
  // accent; hence the comparison with nfc(mixed).
  EXPECT_EQ(decode_text(encode_text(mixed)), nfc(mixed));
}

TEST(SeratoRecords, DamagedFilesAreRefusedWithoutReadingPastTheEnd) {
  // A sound record of 26 bytes: two 8-byte headers and five UTF-16 characters. Several cases
  // append stray bytes to it, and the last follows it with a copy one byte short, whose header
  // then promises 18 bytes where 17 remain.
  std::string good = tlv("otrk", tlv("ptrk", encode_text("a.mp3")));
  // Each damaged string is copied to an exact-size heap buffer, so a read past its end is
  // caught by the sanitizer build.
  struct Case {
    const char* what;
    std::string data;
    // False only for the deep container. Its oent is sound at the top level (8 + 12 = 20 bytes),
    // and the fault lies two levels down, where a field claims 9 bytes and 4 are left, so readers
    // that walk only otrk do not meet it.
    bool flat = true;  // damage the crate and database readers see (they walk only otrk)
  } cases[] = {
      {"truncated header", std::string("otr", 3)},
      {"header without value", std::string("otrk") + u32be(4)},
      {"length past the end", std::string("vrsn") + u32be(10) + "abc"},
      {"length near 4 GiB", std::string("vrsn") + u32be(0xFFFFFFFF) + "abcd"},
      {"stray bytes after the last record", good + "xyz"},
      {"seven stray bytes", good + "1234567"},
      {"inner length overflows its container but not the file",
       std::string("otrk") + u32be(12) + "ptrk" + u32be(100) + "abcd" + tlv("zzzz", std::string(200, 'x'))},
      {"inner length near 4 GiB", std::string("otrk") + u32be(12) + "ptrk" + u32be(0xFFFFFFF8) + "abcd"},
      {"truncated inner header", std::string("otrk") + u32be(5) + "ptrk" + std::string(1, '\0')},
      {"deep container truncated",
       std::string("oent") + u32be(20) + "adat" + u32be(12) + std::string("\0\0\0\2", 4) + u32be(9) + "abcd",
       false},
      {"damage after a good track", good + good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    // A std::string keeps a terminator after its last character, so reading one byte too far in it
    // would go unnoticed; this array ends exactly where the data does.
    std::unique_ptr<char[]> heap(new char[c.data.size()]);
    std::copy(c.data.begin(), c.data.end(), heap.get());
    std::string_view in(heap.get(), c.data.size());
    if (c.flat) {
      EXPECT_THROW(parse_crate(in), DamagedFile) << c.what;
      EXPECT_THROW(parse_database(in), DamagedFile) << c.what;
    }
    long long n = 0;
    // Unlike the two readers above, the rewriter also descends into oent and adat, so it has to
    // refuse every case, the deep one included.
    EXPECT_THROW(rewrite_tags(in, {{"a.mp3", "b.mp3"}}, n), DamagedFile) << c.what;
  }
  // Three bytes cannot hold the 8-byte header. The exception is caught by hand because its message
  // is checked too, and FAIL ends the test if nothing was thrown.
  try {
    tlv_iter("abc");
    FAIL();
  } catch (const DamagedFile& e) {
    EXPECT_STREQ(e.what(), "bad crate");
  }
  // The same bytes give another message when they come through the rewriter, and an empty
  // replacement map does not spare the file its structure check.
  try {
    long long n = 0;
    rewrite_tags("abc", {}, n);
    FAIL();
  } catch (const DamagedFile& e) {
    EXPECT_STREQ(e.what(), "bad Serato file");
  }
}

TEST(SeratoRecords, DeepNestingNeitherOverflowsTheStackNorFails) {
  // 200,000 nested history containers: sound, if absurd; the rewriter walks it without
  // recursion and grows every enclosing length when the innermost path gets longer.
  std::string inner = tlv(std::string(TAG_FIELD2), encode_text("a.mp3"));
  const int depth = 200000;
  std::string head, file;
  // Headers are written outermost first, so each length must already count the headers still to
  // come. With an inner record of 18 bytes, the first declares 18 + 8 * 199,999 = 1,600,010 and
  // the last declares 18.
  for (int i = 0; i < depth; ++i) head += "adat" + u32be(uint32_t(inner.size() + 8 * size_t(depth - 1 - i)));
  file = head + inner;
  long long n = 0;
  std::string out = rewrite_tags(file, {{"a.mp3", "bb.mp3"}}, n);
  EXPECT_EQ(n, 1);
  // One more character is two more bytes in UTF-16. The lengths are fixed-width, so growing them
  // adds nothing to the file.
  ASSERT_EQ(out.size(), file.size() + 2);
  // The outermost length must have grown by the same two bytes, to 1,600,012, or the file would no
  // longer parse.
  EXPECT_EQ(out.substr(0, 8), "adat" + u32be(uint32_t(inner.size() + 2 + 8 * size_t(depth - 1))));
  // The new path is the last thing in the file: six characters, so twelve bytes.
  EXPECT_EQ(decode_text(out.substr(out.size() - 12)), "bb.mp3");
}

TEST(SeratoCrates, BuildAndParse) {
  std::string empty = build_crate({});
  auto recs = tlv_iter(empty);
  // Even a crate without tracks carries its version record and seven column records, so the first
  // track of any built crate is at index 8.
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs[0].tag, "vrsn");
  EXPECT_EQ(decode_text(recs[0].value), CRATE_VRSN);
  const char* cols[] = {"song", "artist", "bpm", "key", "album", "length", "bitrate"};
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(recs[1 + i].tag, "ovct");
    auto col = tlv_iter(recs[1 + i].value);
    ASSERT_EQ(col.size(), 2u);
    EXPECT_EQ(col[0].tag, "tvcn");
    EXPECT_EQ(decode_text(col[0].value), cols[i]);
    EXPECT_EQ(col[1].tag, "tvcw");
    EXPECT_EQ(decode_text(col[1].value), "0");
  }
  EXPECT_TRUE(parse_crate(empty).empty());

  std::vector<std::string> paths = {"Music/" + CAFE_NFD + ".mp3", "Music/" + HEADPHONE + " Mix.mp3",
                                    "Music/a.mp3", "Music/a.mp3"};
  std::string crate = build_crate(paths);
  auto back = parse_crate(crate);
  // The path given twice comes back twice: neither building nor parsing removes duplicates.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], "Music/" + CAFE_NFC + ".mp3");  // written and read in NFC
  EXPECT_EQ(back[1], paths[1]);
  EXPECT_EQ(tlv_iter(crate).at(8).raw, tlv("otrk", tlv("ptrk", encode_text(paths[0]))));

  // Serato's own crates: a NUL-terminated ptrk, extra fields in an otrk, unknown records.
  std::string serato = tlv("vrsn", encode_text(CRATE_VRSN)) + tlv("osrt", tlv("tvcn", encode_text("bpm"))) +
                       tlv("otrk", tlv("ptrk", utf16be(std::string("Music/a.mp3\0", 12))) + tlv("uknw", "zz")) +
                       tlv("otrk", tlv("xxxx", "")) + tlv("ptrk", encode_text("top-level, not an entry"));
  // One entry is left of three candidates. The length of 12 takes in the literal's terminator,
  // which decoding drops again; the otrk without a ptrk gives nothing, and a ptrk outside an otrk
  // is not an entry.
  EXPECT_EQ(parse_crate(serato), std::vector<std::string>{"Music/a.mp3"});

  // Only a doubled percent sign separates levels; a single one, as in the last name, belongs to
  // the title.
  EXPECT_EQ(crate_display_name("Hip Hop%%Old School.crate"), "Hip Hop / Old School");
  EXPECT_EQ(crate_display_name("A%%B%%C.crate"), "A / B / C");
  EXPECT_EQ(crate_display_name("50% Off.crate"), "50% Off");
}

TEST(SeratoCrates, BuildAndParseDatabase) {
  // The two flags are missing and then corrupt, so the second track is missing and the third
  // corrupt.
  std::vector<DbEntry> tracks = {{"Music/a.mp3", false, false}, {"Music/" + CAFE_NFD + ".flac", true, false},
                                 {"Music/c.mp3", false, true}};
  std::string db = build_database(tracks);
  auto top = tlv_iter(db);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(decode_text(top[0].value), DB_VRSN);
  // Index 0 is the version record, which makes index 2 the second track, the one with the accent
  // and the missing flag.
  auto f = tlv_iter(top[2].value);
  ASSERT_EQ(f.size(), 5u);
  const char* order[] = {"ttyp", "pfil", "tsng", "bmis", "bcrt"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f[i].tag, order[i]);
  // The title is the file name without folder or extension, in composed form: Music/Café.flac
  // gives Café.
  EXPECT_EQ(decode_text(f[2].value), CAFE_NFC);
  EXPECT_EQ(f[3].value, bytes({1}));

  auto back = parse_database(db);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].rel, "Music/a.mp3");
  EXPECT_EQ(back[1].rel, "Music/" + CAFE_NFC + ".flac");
  EXPECT_TRUE(back[1].missing);
  EXPECT_FALSE(back[1].corrupt);
  EXPECT_TRUE(back[2].corrupt);

  // An otrk without a pfil (or with an empty one) is left out; unknown fields are ignored;
  // flags count only when their first byte is not zero.
  std::string odd = tlv("otrk", tlv("tsng", encode_text("no path"))) + tlv("otrk", tlv("pfil", "")) +
                    tlv("otrk", tlv("uknw", "??") + tlv("pfil", encode_text("x.mp3")) + tlv("bmis", "") +
                                    tlv("bcrt", bytes({0, 1})));
  auto o = parse_database(odd);
  // Only the third otrk has a usable path. Its bmis is empty and its bcrt starts with zero, so
  // neither flag is set, although a later byte of bcrt is 1.
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].rel, "x.mp3");
  EXPECT_FALSE(o[0].missing);
  EXPECT_FALSE(o[0].corrupt);
  EXPECT_TRUE(parse_database("").empty());
  // Stray bytes at the end make the whole file refused; the three sound tracks before them are not
  // returned as a partial result.
  EXPECT_THROW(parse_database(db + "abc"), DamagedFile);
}

TEST(SeratoCrates, StoredPaths) {
  std::string home = home_dir().string();
  struct {
    const char* folder;
    const char* root;
  } roots[] = {{"/Volumes/T7/_Serato_", "/Volumes/T7"},
               {"/Volumes/T7/_Serato_/", "/Volumes/T7"},
               {"/Volumes/T7/DJ/_Serato_", "/"},
               {"/Users/me/Music/_Serato_", "/"},
               {"/Volumes/_Serato_", "/"}};
  // A folder under /Volumes counts as a drive's own only when it lies directly in that volume. One
  // level deeper (T7/DJ), or straight under /Volumes with no drive name between, the root is the
  // system's.
  for (const auto& r : roots) EXPECT_EQ(drive_root(r.folder), r.root) << r.folder;
  EXPECT_EQ(drive_root((home_dir() / "Music/_Serato_").string()), "/");

  struct {
    std::string path;
    std::string stored;
  } rels[] = {{"/Users/me/Music/a.mp3", "Users/me/Music/a.mp3"},
              {"/Volumes/T7/Music/a.mp3", "Music/a.mp3"},
              {"/Volumes/T7/Music/../Sets/b.mp3", "Sets/b.mp3"},
              {"//Users//me/x.mp3", "Users/me/x.mp3"}};
  // Repeated slashes and ".." are resolved first, then the drive's root and the leading slash are
  // removed: /Volumes/T7/Music/../Sets/b.mp3 is stored as Sets/b.mp3.
  for (const auto& r : rels) EXPECT_EQ(crate_rel(r.path), r.stored) << r.path;
  EXPECT_EQ(crate_rel("rel.mp3"), (fs::current_path() / "rel.mp3").string().substr(1));

  // The reverse of crate_rel, with the accent composed. A leading slash on the stored part must
  // not replace the drive's root, as joining two std::filesystem paths would let it do.
  EXPECT_EQ(absolute_of("/Volumes/T7", "/Music/" + CAFE_NFD), "/Volumes/T7/Music/" + CAFE_NFC);
  EXPECT_EQ(absolute_of("/", "Users/me/a.mp3"), "/Users/me/a.mp3");
}

// Gives each test an empty _Serato_ folder with a Subcrates inside, under home_dir()/Music.
// TearDown deletes that whole Music folder, so home_dir() must point to a scratch place when these
// tests run.
class SeratoLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    home = home_dir() / "Music" / "_Serato_";
    fs::remove_all(home);
    fs::create_directories(home / "Subcrates");
  }
  void TearDown() override { fs::remove_all(home_dir() / "Music"); }
  // The path a crate would store for a song in the Music folder. The song itself need not exist;
  // these tests never create one.
  std::string rel(const std::string& name) { return crate_rel((home_dir() / "Music" / name).string()); }
  fs::path home;
};

TEST_F(SeratoLibrary, CrateListing) {
  std::string a = (home_dir() / "Music" / "a.mp3").string();
  std::string cafe = (home_dir() / "Music" / (CAFE_NFC + ".mp3")).string();
  ovt::write_file(home / "Subcrates" / "Hip Hop%%Old School.crate",
                  build_crate({rel("a.mp3"), rel(CAFE_NFD + ".mp3"), rel("b.mp3")}));
  ovt::write_file(home / "Subcrates" / "Empty.crate", build_crate({}));
  ovt::write_file(home / "Subcrates" / "Broken.crate", build_crate({rel("a.mp3")}) + "xyz");
  ovt::write_file(home / "Subcrates" / "notes.txt", "not a crate");

  // The flagged copy is given in decomposed form; the crate stored it decomposed too.
  std::string flagged = (home_dir() / "Music" / (CAFE_NFD + ".mp3")).string();
  // The second flagged path shares only its file name with a crate entry. Whole paths are
  // compared, so it does not count and dupes stays at 1.
  auto list = serato_crates({home.string()}, {flagged, "/elsewhere/a.mp3"});
  ASSERT_EQ(list.size(), 2u);  // damaged crate skipped, sorted by file name
  EXPECT_EQ(list[0].name, "Empty");
  EXPECT_EQ(list[0].n, 0);
  EXPECT_EQ(list[1].name, "Hip Hop / Old School");
  EXPECT_EQ(list[1].file, "Hip Hop%%Old School.crate");
  EXPECT_EQ(list[1].home, home.string());
  EXPECT_EQ(list[1].n, 3);
  EXPECT_EQ(list[1].dupes, 1);
  ASSERT_EQ(list[1].paths.size(), 3u);
  // Entries come back as absolute, composed paths, though the crate stores them relative to the
  // drive and one was given decomposed.
  EXPECT_EQ(list[1].paths[0], a);
  EXPECT_EQ(list[1].paths[1], cafe);

  EXPECT_TRUE(serato_crates({(home_dir() / "nowhere").string()}, {}).empty());
}

TEST_F(SeratoLibrary, SignatureFollowsEveryCrateChange) {
  fs::path crate = home / "Subcrates" / "A.crate";
  ovt::write_file(crate, build_crate({rel("a.mp3")}));
  ovt::write_file(home / "Subcrates" / "other.txt", "x");
  // The text file and the folder that does not exist add no entry and raise no error, which leaves
  // A.crate alone.
  auto first = crates_signature({home.string(), (home_dir() / "missing").string()});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].file, "A.crate");
  EXPECT_EQ(first[0].size, fs::file_size(crate));
  EXPECT_EQ(crates_signature({home.string()}), first);

  ovt::write_file(crate, build_crate({rel("a.mp3"), rel("b.mp3")}));  // edited
  // The extra track makes the file longer, so the signature differs by size even if both writes
  // get the same modification time.
  auto edited = crates_signature({home.string()});
  EXPECT_NE(edited, first);
  ovt::write_file(home / "Subcrates" / "B.crate", build_crate({}));  // added
  auto added = crates_signature({home.string()});
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1].file, "B.crate");
  fs::remove(crate);  // removed
  EXPECT_EQ(crates_signature({home.string()}).size(), 1u);
}

TEST_F(SeratoLibrary, FindingSeratoFolders) {
  // Drives mounted one level down (macOS's /Volumes/<drive>) and two (Linux's /media/<user>/<drive>).
  ovt::TempDir vols, media;
  fs::create_directories(vols / "T7/_Serato_");
  fs::create_directories(vols / "Stick");  // a volume without a library
  fs::create_directories(media / "dj/SSD/_Serato_");
  fs::create_directories(media / "dj/_Serato_");  // the user's folder, not a drive
  ovt::TempDir other;
  fs::create_directories(other / "_Serato_");
  // The number says how many levels below the parent the drives lie. With 2, media/dj/SSD is a
  // drive, while media/dj is only a step on the way and its own _Serato_ is not listed.
  set_mount_parents_for_test({{vols.path.string(), 1}, {media.path.string(), 2}});

  auto homes = find_homes({(other / "_Serato_").string(), (other / "absent/_Serato_").string(), home.string()});
  std::vector<std::string> want = {(other / "_Serato_").string(), home.string(), (vols / "T7/_Serato_").string(),
                                   (media / "dj/SSD/_Serato_").string()};
  // The temporary folders' names are not known beforehand, so the expected list is sorted here to
  // match the order find_homes returns. The absent folder is left out.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(homes, want);
  // This replaces the earlier table instead of adding to it, so T7 must no longer be found, and a
  // mount parent that does not exist is passed over without an error.
  set_mount_parents_for_test({{(vols / "missing").string(), 1}});
  auto alone = find_homes({});
  EXPECT_TRUE(std::find(alone.begin(), alone.end(), home.string()) != alone.end());
  EXPECT_TRUE(std::find(alone.begin(), alone.end(), (vols / "T7/_Serato_").string()) == alone.end());
  set_mount_parents_for_test({});

  // Files on the system drive are served by ~/Music/_Serato_; a drive that is not there adds nothing.
  auto served = find_serato_homes({(home_dir() / "Music/a.mp3").string(), "/Volumes/NoSuchDrive/a.mp3"});
  EXPECT_EQ(served, std::vector<std::string>{home.string()});
  fs::remove_all(home);
  EXPECT_TRUE(find_serato_homes({"/Volumes/NoSuchDrive/a.mp3"}).empty());
}
