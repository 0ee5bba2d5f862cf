// The generated libraries must really have the shapes the scan is tried on: a demo whose
// "copies" differ, or a benchmark library that changes between runs, would mislead.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/common/text.h"
#include "fixtures/fixtures.h"
#include "fixtures/library.h"

namespace ovt {
namespace {

// Reads four bytes with the highest first; 00 00 01 02 gives 258. The casts to uint8_t stop a
// signed char such as FF from spreading its sign over the higher bits, and the top byte is widened
// first because shifting it by 24 as an int could overflow. The caller must make sure that i + 4
// lies within the string.
uint32_t be32_at(const std::string& b, size_t i) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 24 | static_cast<uint8_t>(b[i + 1]) << 16 |
         static_cast<uint8_t>(b[i + 2]) << 8 | static_cast<uint8_t>(b[i + 3]);
}
// The same with the lowest byte first: 24 08 00 00 gives 0x824, or 2084.
uint32_t le32_at(const std::string& b, size_t i) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[i + 3])) << 24 | static_cast<uint8_t>(b[i + 2]) << 16 |
         static_cast<uint8_t>(b[i + 1]) << 8 | static_cast<uint8_t>(b[i]);
}

// Bitrate (kbit/s) of the first MPEG-1 Layer III frame after the ID3v2 tag, 0 when none.
int first_frame_kbps(const std::string& b) {
  // Indexed by the upper four bits of the frame header's third byte: 0x90 gives index 9 and 128,
  // 0xE0 gives index 14 and 320. The first and last entries name no fixed rate and so answer 0,
  // like a file without a frame.
  static const int kRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  size_t i = 0;
  // The tag's length holds seven bits per byte and leaves out its own ten-byte header. Length
  // bytes 00 00 02 01 mean 257, so the search starts at 267.
  if (b.compare(0, 3, "ID3") == 0)
    i = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
  // Searching byte by byte steps over padding between the tag and the sound. The mask ignores the
  // lowest bit of the second byte, so FF FA and FF FB both count, with or without a checksum.
  for (; i + 4 <= b.size(); ++i)
    if (static_cast<uint8_t>(b[i]) == 0xFF && (static_cast<uint8_t>(b[i + 1]) & 0xFE) == 0xFA)
      return kRates[static_cast<uint8_t>(b[i + 2]) >> 4];
  return 0;
}

// Builds the demo library once and lets all tests of the suite read it. A test that changes the
// folder must leave it complete again, since the others may run after it.
class LibraryDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    summary_ = make_demo_library(tmp_->path / "demo");
  }
  static void TearDownTestSuite() { delete tmp_; }
  static fs::path dir() { return tmp_->path / "demo"; }
  static inline TempDir* tmp_ = nullptr;
  static inline LibrarySummary summary_;
};

TEST_F(LibraryDemo, CopiesAreByteIdenticalAndTheLowerBitrateTwinIsNot) {
  auto shapes = demo_shapes();
  // Fatal, because the first entry is used on the next line.
  ASSERT_GE(shapes.identical.size(), 3u);
  std::string original = read_file(dir() / shapes.identical[0]);
  // Without a minimum size, files that all came back empty would pass as identical.
  ASSERT_GT(original.size(), 10000u);
  for (const auto& rel : shapes.identical) EXPECT_EQ(read_file(dir() / rel), original) << rel;
  EXPECT_EQ(read_file(dir() / shapes.nfd_name), read_file(dir() / shapes.nfc_name));

  std::string low = read_file(dir() / shapes.low_kbps);
  EXPECT_EQ(first_frame_kbps(read_file(dir() / shapes.high_kbps)), 320);
  EXPECT_EQ(first_frame_kbps(low), 128);
  EXPECT_NE(low, original);
}

TEST_F(LibraryDemo, PackZipStoresALibrarySongVerbatim) {
  auto shapes = demo_shapes();
  std::string zip = read_file(dir() / shapes.pack_zip), song = read_file(dir() / shapes.pack_member);
  EXPECT_EQ(zip.compare(0, 4, std::string("PK\x03\x04", 4)), 0);
  // The song's bytes appear in one run only when the member is stored uncompressed; a deflated
  // member would not be found.
  EXPECT_NE(zip.find(song), std::string::npos);
}

// Two files of one size with different bytes show that size alone cannot prove a copy.
TEST_F(LibraryDemo, EqualSizedLoopsDifferInContent) {
  std::string a = read_file(dir() / "Samples/Drum Loop A.wav"), b = read_file(dir() / "Samples/Drum Loop B.wav");
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
}

TEST_F(LibraryDemo, OddNamesAreRealBytesOnDisk) {
  auto shapes = demo_shapes();
  // Listed from the folder, not built from our own strings: the file system must hold these bytes.
  std::set<std::string> names;
  DIR* d = ::opendir((dir() / "Odd Names").c_str());
  // Fatal, because readdir must not be given a null folder.
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  std::string bad = fs::path(shapes.invalid_utf8).filename().string();
  EXPECT_FALSE(ov::valid_utf8(bad));
  EXPECT_TRUE(names.count(bad));
  EXPECT_TRUE(names.count(fs::path(shapes.long_name).filename().string()));
  EXPECT_GE(fs::path(shapes.long_name).filename().string().size(), 240u);
  EXPECT_LE(fs::path(shapes.long_name).filename().string().size(), 255u);
  EXPECT_NE(shapes.nfc_name, shapes.nfd_name);
  // Both spellings are cut at their last slash, so only the file names are compared. They differ
  // as bytes but become equal once the decomposed one is composed.
  EXPECT_EQ(ov::nfc(shapes.nfd_name.substr(shapes.nfd_name.rfind('/'))),
            shapes.nfc_name.substr(shapes.nfc_name.rfind('/')));
  for (const auto& rel : shapes.hidden) EXPECT_TRUE(fs::exists(dir() / rel)) << rel;
}

TEST_F(LibraryDemo, SecondRunLeavesTheFolderAloneAndAStaleOneIsRebuilt) {
  auto file = dir() / demo_shapes().high_kbps;
  // An unchanged modification time shows that the file was not rewritten with equal bytes, which
  // comparing contents would miss.
  auto before = fs::last_write_time(file);
  auto again = make_demo_library(dir());
  EXPECT_FALSE(again.rebuilt);
  EXPECT_EQ(again.files, summary_.files);
  EXPECT_EQ(fs::last_write_time(file), before);

  // A marker with any other text makes the folder count as stale. The extra song then shows that
  // the rebuild clears the old content instead of writing over it, and the equal file count leaves
  // the folder fit for the other tests.
  write_file(dir() / COMPLETE_MARKER, "orvanta demo library v0\n");
  write_file(dir() / "Hip Hop/left over.mp3", "stale");
  auto rebuilt = make_demo_library(dir());
  EXPECT_TRUE(rebuilt.rebuilt);
  EXPECT_FALSE(fs::exists(dir() / "Hip Hop/left over.mp3"));
  EXPECT_EQ(rebuilt.files, summary_.files);
}

// A folder with files but no marker belongs to someone else, so the maker must throw before
// touching it.
TEST(LibraryFolder, NeverWipesAFolderItDidNotMake) {
  TempDir tmp;
  write_file(tmp / "Music/mine.mp3", "precious");
  EXPECT_THROW(make_demo_library(tmp / "Music"), std::runtime_error);
  EXPECT_EQ(read_file(tmp / "Music/mine.mp3"), "precious");
}

// ---- Benchmark library ----

struct Listing {
  std::map<std::string, std::string> files;  // relative path -> bytes
  size_t digest = 0;                        // over names and sizes
};

Listing list(const fs::path& dir) {
  Listing l;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // The marker is left out so that the number of files equals the number of songs asked for.
    if (!e.is_regular_file() || e.path().filename() == COMPLETE_MARKER) continue;
    l.files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  // The map is sorted by path, so the digest does not depend on the order in which the folder is
  // listed. The newline keeps name and size apart: "a1" with 2 and "a" with 12 would otherwise
  // read the same. std::hash is only sure to repeat within one run, so a digest must not be
  // stored.
  for (const auto& [rel, bytes] : l.files)
    l.digest = l.digest * 1000003 ^ std::hash<std::string>{}(rel + "\n" + std::to_string(bytes.size()));
  return l;
}

class LibraryBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    // Libraries 0 and 1 share a seed and library 2 has another; the tests rely on these positions.
    // All three draw on one pool folder but get folders of their own.
    for (uint64_t seed : {7, 7, 8}) {
      BenchOptions o;
      o.count = 300;
      o.seed = seed;
      o.pool_dir = tmp_->path / "pool";
      o.pool = {2, 0};  // a small pool keeps this quick; the shapes do not depend on its size
      auto dir = tmp_->path / ("lib-" + std::to_string(libs_.size()));
      make_bench_library(dir, o);
      libs_.push_back(list(dir));
    }
  }
  static void TearDownTestSuite() {
    // The listings hold every file's bytes and the vector is static, so without this they would
    // stay in memory until the program ends.
    libs_.clear();
    delete tmp_;
  }
  static inline TempDir* tmp_ = nullptr;
  static inline std::vector<Listing> libs_;
};

TEST_F(LibraryBench, SameSeedGivesTheSameBytesAndAnotherSeedDoesNot) {
  ASSERT_EQ(libs_[0].files.size(), 300u);
  EXPECT_EQ(libs_[0].digest, libs_[1].digest);
  // The digest covers names and sizes only, so the bytes are compared too. Comparing inside
  // EXPECT_TRUE keeps a failure from printing the contents of 300 files.
  EXPECT_TRUE(libs_[0].files == libs_[1].files);
  EXPECT_NE(libs_[0].digest, libs_[2].digest);
}

TEST_F(LibraryBench, AboutOneFileInTenIsAnExactCopyAndSomeEqualSizesDiffer) {
  const auto& files = libs_[0].files;
  std::map<std::string, int> by_content;
  std::map<size_t, std::set<std::string>> by_size;
  for (const auto& [rel, bytes] : files) {
    ++by_content[bytes];
    by_size[bytes.size()].insert(bytes);
  }
  size_t extra_copies = 0, impostor_sizes = 0;
  // The first file of each content is the original, so three equal files add two copies. With 300
  // files the limits below are 18 and 45.
  for (const auto& [bytes, n] : by_content) extra_copies += static_cast<size_t>(n - 1);
  // A set keeps one of each content, so exact copies alone never make a size count here.
  for (const auto& [size, contents] : by_size) impostor_sizes += contents.size() > 1;
  EXPECT_GE(extra_copies, files.size() * 6 / 100);
  EXPECT_LE(extra_copies, files.size() * 15 / 100);
  EXPECT_GE(impostor_sizes, 1u);
  // Equal sizes must stay rare, as on a real drive, or hashing would dominate the benchmark.
  size_t sharing = 0;
  // Originals count as well as their copies, so one copied pair adds two. The limit is 75 of the
  // 300 files.
  for (const auto& [rel, bytes] : files) sharing += by_size[bytes.size()].size() > 1 || by_content[bytes] > 1;
  EXPECT_LE(sharing, files.size() * 25 / 100);
}

TEST_F(LibraryBench, EveryContainerStaysWellFormedAfterItsBytesWereMadeUnique) {
  std::set<std::string> exts;
  for (const auto& [rel, b] : libs_[0].files) {
    std::string ext = fs::path(rel).extension().string();
    exts.insert(ext);
    SCOPED_TRACE(rel);
    // Fatal, so that the fixed header offsets read below lie inside the file.
    ASSERT_GT(b.size(), 1000u);
    if (ext == ".mp3") {
      EXPECT_EQ(b.compare(0, 3, "ID3"), 0);
      EXPECT_GT(first_frame_kbps(b), 0);
    } else if (ext == ".wav") {
      EXPECT_EQ(b.compare(0, 4, "RIFF"), 0);
      // The size field leaves out the eight bytes of the chunk's name and the field itself, so a
      // file of 2092 bytes must say 2084.
      EXPECT_EQ(le32_at(b, 4), b.size() - 8);
    } else if (ext == ".aiff") {
      EXPECT_EQ(b.compare(0, 4, "FORM"), 0);
      EXPECT_EQ(be32_at(b, 4), b.size() - 8);
    } else if (ext == ".m4a" || ext == ".mp4") {
      // An atom's size includes its own header, so a value below 8 stops the walk instead of
      // looping forever. An atom that runs past the end leaves i beyond the file size, which fails
      // as well.
      size_t i = 0;  // top-level atoms must tile the file exactly
      while (i + 8 <= b.size() && be32_at(b, i) >= 8) i += be32_at(b, i);
      EXPECT_EQ(i, b.size());
    } else if (ext == ".flac") {
      ASSERT_EQ(b.compare(0, 4, "fLaC"), 0);
      size_t i = 4;
      bool last = false;
      while (!last && i + 4 <= b.size()) {
        // The top bit marks the last metadata block and the low 24 bits give its length without
        // the four header bytes. A header of 80 00 00 22 is the last block, 34 bytes long, and
        // moves i on by 38.
        last = static_cast<uint8_t>(b[i]) & 0x80;
        i += 4 + (be32_at(b, i) & 0xFFFFFF);
      }
      ASSERT_LT(i + 1, b.size());
      EXPECT_EQ(static_cast<uint8_t>(b[i]), 0xFF);  // the first audio frame's sync
      // The lowest bit tells fixed from variable block sizes, so both F8 and F9 are accepted.
      EXPECT_EQ(static_cast<uint8_t>(b[i + 1]) & 0xFE, 0xF8);
    } else {
      ADD_FAILURE() << "unexpected extension";
    }
  }
  // Shows that each branch above really ran; a container missing from the library would otherwise
  // go unchecked.
  EXPECT_EQ(exts, (std::set<std::string>{".aiff", ".flac", ".m4a", ".mp3", ".mp4", ".wav"}));
}

}  // namespace
}  // namespace ovt
