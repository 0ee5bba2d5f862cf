// Extraction of hostile zips made in the test: names that climb out, collide by case or
// hide in AppleDouble folders, link entries, passwords, data longer than declared, bad
// checksums, planted staging links, full and read-only drives. Nothing may be written
// outside the staging folder and no file may be replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <map>

#include "core/downloads/extract.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"
#include "zip_fixture.h"

using namespace ov;
using namespace ov::downloads;
using ovt::Member;
using ovt::make_zip;
namespace fs = std::filesystem;

namespace {

uint32_t get32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites one entry's CRC or uncompressed size in both the central directory and the
// local header, as a damaged or forged zip would carry them.
enum class Field { crc, size };
void forge(const fs::path& zip, const std::string& entry, Field f, uint32_t value) {
  std::string b = ovt::read_file(zip);
  bool found = false;
  for (size_t at = 0; at + 46 <= b.size(); ++at) {
    if (get32(b, at) != 0x02014b50u) continue;
    uint16_t nlen;
    std::memcpy(&nlen, b.data() + at + 28, 2);
    if (b.compare(at + 46, nlen, entry) != 0) continue;
    uint32_t local = get32(b, at + 42);
    put32(b, at + (f == Field::crc ? 16 : 24), value);
    put32(b, local + (f == Field::crc ? 14 : 22), value);
    found = true;
  }
  ASSERT_TRUE(found) << entry;
  ovt::write_file(zip, b);
}

// Every regular file and link under `root`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) out[fs::relative(it->path(), root).string()] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ovt::read_file(it->path());
  }
  return out;
}

struct Staging {
  explicit Staging(const fs::path& dest) {
    fd = open_staging(dest, error);
  }
  ~Staging() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string error;
};

class ZipExtract : public ::testing::Test {
 protected:
  void TearDown() override {
    extract_faults().set({});
    set_free_space_for_test({});
  }
  ovt::TempDir t;
};

}  // namespace

TEST(ZipExtractNames, LastPartOnlyAndNothingThatCanClimb) {
  struct Case {
    const char* entry;
    std::optional<std::string> want;
  } cases[] = {
      {"../evil.mp3", "evil.mp3"},
      {"..\\evil.mp3", "evil.mp3"},
      {"/abs.mp3", "abs.mp3"},
      {"C:\\x.mp3", "x.mp3"},
      {"pack/sub\\Deep Song.mp3", "Deep Song.mp3"},
      {"__MACOSX/pack/song.mp3", std::nullopt},
      {"pack/__MACOSX/song.mp3", std::nullopt},
      {"._x.mp3", std::nullopt},
      {"pack/._x.mp3", std::nullopt},
      {"pack/", std::nullopt},
      {"..", std::nullopt},
      {"a/.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(staged_name(c.entry), c.want) << c.entry;
  // A name longer than a file name may be is cut, keeping its extension.
  std::string long_name(400, 'a');
  auto fitted = staged_name("x/" + long_name + ".mp3");
  ASSERT_TRUE(fitted);
  EXPECT_LE(fitted->size(), 255u);
  EXPECT_TRUE(fitted->ends_with(".mp3"));
}

TEST_F(ZipExtract, HostileZipLandsOnlyInItsStagingFolder) {
  fs::path zip = t / "downloads/pack.zip";
  std::string song(5000, 's');
  make_zip(zip, {
                    {"../evil.mp3", "evil one"},
                    {"..\\evil.mp3", "evil two"},
                    {"/abs.mp3", "absolute"},
                    {"C:\\x.mp3", "drive letter"},
                    {"__MACOSX/._Song.mp3", "apple double"},
                    {"._x.mp3", "apple double"},
                    {"Song.mp3", "upper"},
                    {"song.mp3", "lower"},
                    {"KEEP.mp3", "from the zip"},
                    {"link.mp3", "../../../outside.mp3", false, true},
                    {"locked.mp3", "secret song", true},
                    {"long.mp3", song},
                    {"badcrc.mp3", "checksum"},
                    {"short.mp3", "shorter than it says"},
                })
      ;
  forge(zip, "long.mp3", Field::size, 1000);
  forge(zip, "badcrc.mp3", Field::crc, 0xdeadbeef);
  forge(zip, "short.mp3", Field::size, 900);
  std::string zip_bytes = ovt::read_file(zip);

  fs::path dest = t / "dest";
  fs::create_directories(dest / ".ov-sort-staging/0000_pack");
  ovt::write_file(dest / ".ov-sort-staging/0000_pack/keep.mp3", "already here");
  auto before = tree(t.path);

  Staging st(dest);
  ASSERT_GE(st.fd, 0) << st.error;
  int entries = 0;
  ZipExtraction r = extract_zip(zip.string(), st.fd, "0000_pack", {}, nullptr, [&] { ++entries; });
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(r.complete);
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(entries, 14);

  std::map<std::string, std::string> landed;
  for (const auto& f : r.files) landed[f.entry] = f.path;
  std::map<std::string, std::string> want_landed = {
      {"../evil.mp3", "0000_pack/evil.mp3"},  {"..\\evil.mp3", "0000_pack/evil (2).mp3"},
      {"/abs.mp3", "0000_pack/abs.mp3"},      {"C:\\x.mp3", "0000_pack/x.mp3"},
      {"Song.mp3", "0000_pack/Song.mp3"},     {"song.mp3", "0000_pack/song (2).mp3"},
      {"KEEP.mp3", "0000_pack/KEEP (2).mp3"},
  };
  EXPECT_EQ(landed, want_landed);
  std::map<std::string, std::string> dropped;
  for (const auto& d : r.dropped) dropped[d.entry] = d.why;
  std::map<std::string, std::string> want_dropped = {
      {"__MACOSX/._Song.mp3", "not a song file"},
      {"._x.mp3", "not a song file"},
      {"link.mp3", "a link, not a song"},
      {"locked.mp3", "password-protected"},
      {"long.mp3", "longer than its declared size"},
      {"badcrc.mp3", "checksum does not match"},
      {"short.mp3", "shorter than its declared size"},
  };
  EXPECT_EQ(dropped, want_dropped);

  // Exactly the landed files are new, each with its own bytes; the file that was there
  // keeps its bytes; the zip is untouched.
  auto after = tree(t.path);
  for (const auto& [rel, bytes] : before) EXPECT_EQ(after[rel], bytes) << rel;
  std::map<std::string, std::string> added;
  for (const auto& [rel, bytes] : after)
    if (!before.count(rel)) added[rel] = bytes;
  std::map<std::string, std::string> want_added = {
      {"dest/.ov-sort-staging/0000_pack/evil.mp3", "evil one"},
      {"dest/.ov-sort-staging/0000_pack/evil (2).mp3", "evil two"},
      {"dest/.ov-sort-staging/0000_pack/abs.mp3", "absolute"},
      {"dest/.ov-sort-staging/0000_pack/x.mp3", "drive letter"},
      {"dest/.ov-sort-staging/0000_pack/Song.mp3", "upper"},
      {"dest/.ov-sort-staging/0000_pack/song (2).mp3", "lower"},
      {"dest/.ov-sort-staging/0000_pack/KEEP (2).mp3", "from the zip"},
  };
  EXPECT_EQ(added, want_added);
  EXPECT_EQ(ovt::read_file(zip), zip_bytes);
}

TEST_F(ZipExtract, OnlyTheWantedEntriesAndCancelBetweenEntries) {
  fs::path zip = t / "pack.zip";
  make_zip(zip, {{"a.mp3", "a"}, {"b.mp3", "b"}, {"c.mp3", "c"}});
  fs::path dest = t / "dest";
  fs::create_directories(dest);
  Staging st(dest);
  ASSERT_GE(st.fd, 0);
  ZipExtraction some = extract_zip(zip.string(), st.fd, "0000_pack", {"a.mp3", "c.mp3"});
  ASSERT_EQ(some.files.size(), 2u);
  EXPECT_TRUE(some.complete);
  EXPECT_EQ(some.files[1].path, "0000_pack/c.mp3");

  CancelFlag cancel;
  ZipExtraction cut = extract_zip(zip.string(), st.fd, "0001_pack", {}, &cancel, [&] { cancel.set(); });
  EXPECT_EQ(cut.files.size(), 1u);
  EXPECT_TRUE(cut.cancelled);
  EXPECT_FALSE(cut.complete);
}

TEST_F(ZipExtract, PlantedStagingPathsAreRefused) {
  fs::path outside = t / "outside";
  fs::create_directories(outside);
  // The staging folder planted as a link to elsewhere, and as a plain file.
  fs::path d1 = t / "d1", d2 = t / "d2";
  fs::create_directories(d1);
  fs::create_directories(d2);
  fs::create_directory_symlink(outside, d1 / STAGING);
  ovt::write_file(d2 / STAGING, "not a folder");
  for (const fs::path& d : {d1, d2}) {
    Staging st(d);
    EXPECT_LT(st.fd, 0) << d;
    EXPECT_NE(st.error.find("is a link or a file"), std::string::npos) << st.error;
  }
  EXPECT_EQ(ovt::read_file(d2 / STAGING), "not a folder");

  // A zip's own folder inside the staging folder planted as a link.
  fs::path zip = t / "pack.zip";
  make_zip(zip, {{"a.mp3", "a"}});
  fs::path d3 = t / "d3";
  fs::create_directories(d3 / STAGING);
  fs::create_directory_symlink(outside, d3 / STAGING / "0000_pack");
  Staging st(d3);
  ASSERT_GE(st.fd, 0);
  ZipExtraction r = extract_zip(zip.string(), st.fd, "0000_pack", {});
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ZipExtract, SpaceCheckCountsDeclaredSizesAndTheMargin) {
  // A forged directory may declare 200 MB of zeros: the declared sizes are what counts.
  fs::path zip = t / "zeros.zip";
  make_zip(zip, {{"zeros.mp3", std::string(1 << 20, '\0')}});
  forge(zip, "zeros.mp3", Field::size, 200000000);
  auto facts = zip_directory(zip.string(), 20000);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].size, 200000000u);

  const uint64_t margin = 67108864;
  struct Case {
    uint64_t free;
    bool fits;
  } cases[] = {{100000000, false}, {200000000 + margin - 1, false}, {200000000 + margin, true}, {1ull << 40, true}};
  for (const auto& c : cases) {
    set_free_space_for_test([&](const std::string&) { return c.free; });
    std::string why = space_problem(t.path, facts[0].size);
    EXPECT_EQ(why.empty(), c.fits) << c.free << ": " << why;
    if (!c.fits) {
      EXPECT_NE(why.find("Nothing was extracted."), std::string::npos);
    }
  }
}

TEST_F(ZipExtract, FullOrReadOnlyDriveStopsAndLeavesNoPartialFile) {
  fs::path zip = t / "pack.zip";
  make_zip(zip, {{"a.mp3", "first"}, {"b.mp3", "second"}, {"c.mp3", "third"}});
  std::string zip_bytes = ovt::read_file(zip);
  struct Case {
    ExtractStep step;
    int err;
    const char* says;
  } cases[] = {{ExtractStep::write, ENOSPC, "full"}, {ExtractStep::create, EROFS, "read-only"},
               {ExtractStep::sync, EDQUOT, "full"}};
  int n = 0;
  for (const auto& c : cases) {
    fs::path dest = t / ("dest" + std::to_string(n++));
    fs::create_directories(dest);
    extract_faults().set([&](ExtractStep s, const std::string& name) {
      return s == c.step && name == "b.mp3" ? c.err : 0;
    });
    Staging st(dest);
    ASSERT_GE(st.fd, 0);
    ZipExtraction r = extract_zip(zip.string(), st.fd, "0000_pack", {});
    EXPECT_TRUE(r.stop);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.files.size(), 1u);
    std::map<std::string, std::string> want = {{".ov-sort-staging/0000_pack/a.mp3", "first"}};
    EXPECT_EQ(tree(dest), want);
  }
  EXPECT_EQ(ovt::read_file(zip), zip_bytes);
}

TEST_F(ZipExtract, RealSmallDriveFillsUpCleanly) {
  // 6 MB of zeros compress to almost nothing; the drive holds 4 MB.
  ovt::SmallMount mnt(t / "small", "size=4m");
  if (!mnt.ok) GTEST_SKIP() << "needs root to mount a small tmpfs";
  fs::path zip = t / "zeros.zip";
  make_zip(zip, {{"zeros.mp3", std::string(6 << 20, '\0')}, {"after.mp3", "after"}});
  std::string zip_bytes = ovt::read_file(zip);
  auto facts = zip_directory(zip.string(), 20000);
  EXPECT_FALSE(space_problem(mnt.path, facts[0].size + facts[1].size).empty());
  // Even without the check in front, extraction stops at the full drive and cleans up.
  Staging st(mnt.path);
  ASSERT_GE(st.fd, 0);
  ZipExtraction r = extract_zip(zip.string(), st.fd, "0000_zeros", {});
  EXPECT_TRUE(r.stop);
  EXPECT_NE(r.error.find("full"), std::string::npos);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(fs::is_empty(mnt.path / STAGING / "0000_zeros"));
  EXPECT_EQ(ovt::read_file(zip), zip_bytes);
}

// Whether a zip still holds a staged copy decides if clearing the staging folder may delete
// it: the name it would be extracted under (a clash counter aside) and its size.
TEST(ZipExtractCopies, WhatAZipStillHoldsOfAStagedFile) {
  ovt::TempDir t;
  std::vector<EntryFacts> entries = {
      {"pack/A - Song (Dirty).mp3", 10}, {"B - Tune.mp3", 10, 0, true}, {"C (1999).mp3", 10}, {"dir/", 0, 0, false, false, true}};
  struct Case {
    const char* file;
    size_t size;
    ZipCopy want;
  } cases[] = {
      {"A - Song (Dirty).mp3", 10, ZipCopy::whole},
      {"a - song (dirty) (2).MP3", 10, ZipCopy::whole},  // a clash counter, another case
      {"A - Song (Dirty).mp3", 4, ZipCopy::longer},       // cut off mid-write
      {"A - Song (Dirty).mp3", 11, ZipCopy::none},
      {"A - Song (Dirty) (x).mp3", 10, ZipCopy::none},
      {"B - Tune.mp3", 10, ZipCopy::none},  // encrypted: never extracted, so never its copy
      {"C.mp3", 10, ZipCopy::none},         // "(1999)" is part of the name, not a counter
      {"C (1999).mp3", 10, ZipCopy::whole},
  };
  for (const auto& c : cases) {
    fs::path p = t / "staged" / c.file;
    ovt::write_file(p, std::string(c.size, 'x'));
    EXPECT_EQ(zip_copy_of(entries, p.string()), c.want) << c.file << " " << c.size;
    fs::remove(p);
  }
  EXPECT_EQ(zip_copy_of(entries, (t / "missing.mp3").string()), ZipCopy::none);
}
