// Zip listing over zips made in the test: statuses, limits, damage, passwords, folder trees
// and names that try to climb out (listed, never followed or extracted).
#include <gtest/gtest.h>
#include <zip.h>

#include "core/downloads/zips.h"
#include "core/scan/scan.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {
struct Member {
  std::string name;
  std::string data = "x";
  bool encrypt = false;
};
// A name ending in a slash becomes a folder entry and its data is ignored. The ASSERT macros
// return from the function they stand in, so this has to stay void.
void make_zip(const fs::path& p, const std::vector<Member>& members) {
  fs::create_directories(p.parent_path());
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  std::vector<std::string> keep;  // member bytes must live until the zip is written
  // libzip gets pointers into these strings. Without the reserve, a growing vector would move
  // them, and a short string carries its bytes inside the object, so earlier pointers would
  // dangle.
  keep.reserve(members.size());
  for (const auto& m : members) {
    if (!m.name.empty() && m.name.back() == '/') {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(m.data);
    auto* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << zip_strerror(z);
    if (m.encrypt) zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret");
  }
  // libzip reads the sources and writes the archive only here, so keep must still be in scope.
  ASSERT_EQ(zip_close(z), 0);
}
FileRecord named(const std::string& name) {
  FileRecord r;
  r.name = name;
  r.path = "/lib/" + name;
  return r;
}
}  // namespace

TEST(Zips, NormName) {
  // The folder and extension go, letters become lower case, and a run such as " - " shrinks to one
  // space with none left at the end.
  EXPECT_EQ(norm_name("Pool/Artist - Song (Clean).mp3"), "artist song clean");
  EXPECT_EQ(norm_name("artist_-_song_(clean).MP3"), "artist song clean");
  EXPECT_EQ(norm_name("dir\\win\\Track__01.wav"), "track 01");
  // Both bytes of the accented letter are dropped, leaving neither a plain e nor a space.
  EXPECT_EQ(norm_name("Caf\xC3\xA9 Song.mp3"), "caf song");
  EXPECT_EQ(norm_name("...mp3"), "");
}

TEST(Zips, StatusesAndLabels) {
  ovt::TempDir t;
  // Matching ignores case and extension, so A1, a2 and A3.flac cover three of the twelve songs in
  // yellow.zip, which leaves 9 fresh.
  std::vector<FileRecord> lib = {named("A1.mp3"), named("a2.MP3"), named("A3.flac"),
                                 named("artist_-_song_(clean).MP3")};
  std::vector<Member> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back({"pool/A" + std::to_string(i) + ".mp3"});
  make_zip(t / "yellow.zip", twelve);
  make_zip(t / "green.zip", {{"Artist - Song (Clean).mp3"}, {"A1.wav"}, {"cover.jpg"}});
  make_zip(t / "red.zip", {{"New One.mp3"}, {"New Two.m4a"}});
  // An .aif entry does not count as a song, while the .aiff in tree.zip does.
  make_zip(t / "empty.zip", {{"only.aif"}, {"folder/"}, {"readme.txt"}});
  make_zip(t / "one.zip", {{"A1.mp3"}, {"Fresh.flac"}});
  make_zip(t / "tree.zip", {{"a/"}, {"a/b/"}, {"a/b/c/A2.mp3"}, {"a/Other.aiff"}});
  // Only the last part of an entry name is matched: A1 is in the library and Nope is new, hence 2
  // songs and 1 fresh.
  make_zip(t / "climb.zip", {{"../../escape/A1.mp3"}, {"/abs/Nope.mp3"}});
  ovt::write_file(t / "damaged.zip", "PK\x03\x04 this is not a zip at all");
  make_zip(t / "locked.zip", {{"A1.mp3", "secret song", true}});
  std::string good = ovt::read_file(t / "green.zip");
  // A zip's directory sits at its end, so the first half alone has entries but no directory to
  // list them from.
  ovt::write_file(t / "truncated.zip", good.substr(0, good.size() / 2));

  auto zips = find_zips(t.path.string(), lib);
  std::map<std::string, ZipEntry> by;
  for (auto& z : zips) by[z.name] = z;
  // Zips that can't be read are still listed, so all ten files made above count.
  ASSERT_EQ(zips.size(), 10u);
  EXPECT_TRUE(std::is_sorted(zips.begin(), zips.end(), [](auto& a, auto& b) { return a.path < b.path; }));

  struct Want {
    const char* zip;
    const char* status;
    const char* label;
    long long songs, fresh;
  } wants[] = {
      {"yellow.zip", "yellow", "9 new songs", 12, 9},
      {"green.zip", "green", "all songs already in your library", 2, 0},
      {"red.zip", "red", "none in library", 2, 2},
      {"empty.zip", "empty", "no songs inside", 0, 0},
      {"one.zip", "yellow", "1 new song", 2, 1},
      {"tree.zip", "yellow", "1 new song", 2, 1},
      {"climb.zip", "yellow", "1 new song", 2, 1},
      {"damaged.zip", "unreadable", "can't read", 0, 0},
      {"truncated.zip", "unreadable", "can't read", 0, 0},
      {"locked.zip", "unreadable", "can't read (password)", 0, 0},
  };
  for (auto& w : wants) {
    // Checked first because by[] would quietly insert an empty entry for a zip that was not found.
    ASSERT_TRUE(by.count(w.zip)) << w.zip;
    auto& z = by[w.zip];
    EXPECT_EQ(z.status, w.status) << w.zip;
    EXPECT_EQ(z.label, w.label) << w.zip;
    EXPECT_EQ(z.songs, w.songs) << w.zip;
    EXPECT_EQ(z.fresh, w.fresh) << w.zip;
    EXPECT_FALSE(z.capped) << w.zip;
  }
  EXPECT_EQ(by["damaged.zip"].size, fs::file_size(t / "damaged.zip"));
  // Nothing was extracted anywhere.
  EXPECT_FALSE(fs::exists(t.path.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST(Zips, CappedAtTwentyThousandEntries) {
  ovt::TempDir t;
  std::vector<Member> many;
  // One entry more than the limit, so capped turns true and the song count stops at 20000. Empty
  // data keeps the zip quick to build.
  for (int i = 0; i < 20001; ++i) many.push_back({"s" + std::to_string(i) + ".mp3", ""});
  make_zip(t / "big.zip", many);
  auto z = inspect_zip((t / "big.zip").string(), {});
  EXPECT_TRUE(z.capped);
  EXPECT_EQ(z.songs, 20000);
}

TEST(Zips, WalkSkipsHiddenLinkedAndSkippedFolders) {
  ovt::TempDir t, outside;
  make_zip(outside / "far.zip", {{"x.mp3"}});
  make_zip(t / "a/In.ZIP", {{"x.mp3"}});
  make_zip(t / ".hidden.zip", {{"x.mp3"}});
  make_zip(t / "_Serato_/s.zip", {{"x.mp3"}});
  make_zip(t / "Pellwick/p.zip", {{"x.mp3"}});
  fs::create_directory_symlink(outside.path, t / "link");
  fs::create_symlink(outside / "far.zip", t / "linked.zip");
  auto zips = find_zips(t.path.string(), {});
  std::vector<std::string> names;
  for (auto& z : zips) names.push_back(z.name);
  // A link to a zip file is listed under the link's own name, but a linked folder is not entered,
  // so far.zip never shows up. In.ZIP shows that the extension matches in any case.
  EXPECT_EQ(names, (std::vector<std::string>{"In.ZIP", "linked.zip"}));
  CancelFlag stop;
  stop.set();
  // Unlike count_songs, a cancelled search returns an empty list and does not throw.
  EXPECT_TRUE(find_zips(t.path.string(), {}, &stop).empty());
}

TEST(Zips, EveryScanReplacesTheListing) {
  ovt::TempDir t;
  make_zip(t / "dl/pool.zip", {{"Song.mp3"}});
  // The match goes by name, so this file turns pool.zip green although its bytes are not audio.
  ovt::write_file(t / "Song.mp3", "not really audio");
  ScanOptions o;
  o.progress = false;
  o.use_cache = false;
  scan(t.path.string(), o);
  auto z = last_zips();
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].status, "green");
  ovt::TempDir empty;
  // last_zips() holds the result of the latest scan, so scanning a folder without zips must clear
  // it, not leave pool.zip behind.
  scan(empty.path.string(), o);
  EXPECT_TRUE(last_zips().empty());
}
