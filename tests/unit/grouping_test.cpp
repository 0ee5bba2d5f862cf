#include <gtest/gtest.h>

#include "core/common/app.h"
#include "core/scan/grouping.h"
#include "core/scan/labels.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {
// A record as the reading phase would build it, for a file that may or may not exist.
FileRecord rec(const fs::path& p, std::optional<int> kbps, uint64_t size = 0) {
  FileRecord r;
  r.path = p.string();
  r.name = p.filename().string();
  r.ext = p.extension().string();
  for (auto& c : r.ext) c = static_cast<char>(std::tolower(c));
  r.size = size;
  std::string stem = stem_of(r.name);
  r.labels = labels_for(stem);
  r.title = base_title(stem);
  r.kbps = kbps;
  return r;
}
std::string noise(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}
FileRecord file(const fs::path& p, const std::string& bytes, std::optional<int> kbps = 320) {
  ovt::write_file(p, bytes);
  return rec(p, kbps, bytes.size());
}
}  // namespace

TEST(Grouping, HashCoversSizeAndThreeWindows) {
  ovt::TempDir t;
  std::string big = noise(3 << 20, 1);
  ovt::write_file(t / "a", big);
  std::string same_windows = big;
  same_windows[1 << 20] ^= 1;  // outside the three windows
  ovt::write_file(t / "b", same_windows);
  std::string middle = big;
  middle[big.size() / 2 + 10] ^= 1;  // inside the middle window
  ovt::write_file(t / "c", middle);
  auto h = file_hash((t / "a").string(), big.size());
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h, file_hash((t / "b").string(), big.size()));
  EXPECT_NE(h, file_hash((t / "c").string(), big.size()));
  // Small files are hashed whole, and the size is part of the hash.
  std::string small = noise(5000, 2);
  ovt::write_file(t / "s1", small);
  small[2500] ^= 1;
  ovt::write_file(t / "s2", small);
  EXPECT_NE(file_hash((t / "s1").string(), 5000), file_hash((t / "s2").string(), 5000));
  EXPECT_NE(file_hash((t / "s1").string(), 5000), file_hash((t / "s1").string(), 4999));
  EXPECT_THROW(file_hash((t / "missing").string(), 1), std::system_error);
}

// Digests worked out with Python's hashlib (blake2b, digest_size=16) over the size in
// decimal and then the whole file or its three windows: a second implementation of the
// same hash, so a wrong entry point, length or window shows here.
TEST(Grouping, HashIsBlake2b128OfSizeAndWindows) {
  struct Case {
    size_t size;
    unsigned seed;
    const char* digest;
  };
  const Case cases[] = {
      {0, 3, "1240a4684403b160e6597a653a88f56c"},
      {5000, 2, "dd34491e9236103669d549c226ea172a"},
      {1048576, 4, "66d1bd226d28970cc4dc233eb4fdef0e"},  // the largest file hashed whole
      {1048577, 5, "ccdf3290e49e6d16e0e74943ec9c184e"},  // the smallest hashed in windows
      {3 << 20, 1, "89b6c3e2302e5ebf3e3173ed0776cfeb"},
  };
  ovt::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto p = t / ("f" + std::to_string(c.size));
    ovt::write_file(p, noise(c.size, c.seed));
    EXPECT_EQ(file_hash(p.string(), c.size), c.digest);
  }
}

TEST(Grouping, ExactGroupKeeperOrder) {
  // Each row: byte-identical files in walk order, and the group's order (keeper first).
  struct File {
    const char* rel;
    std::optional<int> kbps = 320;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> order;
  } cases[] = {
      {"a copy-numbered name goes after", {{"Song (1).mp3"}, {"Song.mp3"}}, {"Song.mp3", "Song (1).mp3"}},
      {"shorter path first; a copy name last, however short",
       {{"Music/B/Tune.mp3"}, {"A/Tune.mp3"}, {"Tune copy.mp3"}},
       {"A/Tune.mp3", "Music/B/Tune.mp3", "Tune copy.mp3"}},
      {"more labels before a shorter path", {{"Loud.mp3"}, {"Loud (Clean).mp3"}}, {"Loud (Clean).mp3", "Loud.mp3"}},
      {"higher bitrate beats the copy rule", {{"Low.mp3", 128}, {"Low copy.mp3", 320}}, {"Low copy.mp3", "Low.mp3"}},
      {"an unknown bitrate counts as 0", {{"Hi.mp3", std::nullopt}, {"Hi copy.mp3", 128}}, {"Hi copy.mp3", "Hi.mp3"}},
      // Both names are 9 bytes; the accented one is 7 characters.
      {"shorter counts characters, not bytes",
       {{"Deja Vu!!.mp3"}, {"D\xC3\xA9j\xC3\xA0 Vu.mp3"}},
       {"D\xC3\xA9j\xC3\xA0 Vu.mp3", "Deja Vu!!.mp3"}},
      {"equal lengths: code-point order", {{"b.mp3"}, {"a.mp3"}}, {"a.mp3", "b.mp3"}},
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ovt::TempDir t;
    std::string bytes = noise(4000, ++seed);
    std::vector<FileRecord> rs;
    for (const auto& f : c.files) rs.push_back(file(t / f.rel, bytes, f.kbps));
    auto groups = exact_groups(rs);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<std::string> order;
    for (size_t i : groups[0]) order.push_back(fs::path(rs[i].path).lexically_relative(t.path).string());
    EXPECT_EQ(order, c.order);
    const FileRecord& keeper = rs[groups[0][0]];
    EXPECT_FALSE(keeper.exact_dupe_of);
    for (size_t k = 1; k < groups[0].size(); ++k) EXPECT_EQ(rs[groups[0][k]].exact_dupe_of, keeper.path);
  }
}

TEST(Grouping, ExactGroupsHashOnlySharedSizes) {
  ovt::TempDir t;
  std::string a = noise(5 << 20, 3), b = noise(5 << 20, 4), c = noise(4000, 5);
  std::vector<FileRecord> rs = {
      file(t / "Song (1).mp3", a), file(t / "Song.mp3", a),
      file(t / "Other.mp3", b),  // same size, different bytes
      file(t / "x.mp3", c),      file(t / "y.mp3", c),
      file(t / "Lonely.mp3", c + "z"),  // a size of its own is never hashed
  };
  std::vector<size_t> started;
  auto groups = exact_groups(rs, [&](size_t n) { started.push_back(n); });
  EXPECT_EQ(started, std::vector<size_t>{5});
  ASSERT_EQ(groups.size(), 2u);  // in order of their first hashed member
  EXPECT_EQ(groups[0], (std::vector<size_t>{1, 0}));
  EXPECT_EQ(groups[1], (std::vector<size_t>{3, 4}));
  EXPECT_FALSE(rs[2].exact_dupe_of);
  EXPECT_FALSE(rs[5].exact_dupe_of);
  EXPECT_EQ(dupe_bytes(rs, groups), a.size() + c.size());
}

TEST(Grouping, UnreadableFilesStayOutOfExactGroups) {
  ovt::TempDir t;
  std::string a = noise(1000, 9);
  std::vector<FileRecord> rs = {file(t / "x.mp3", a), file(t / "y.mp3", a), rec(t / "gone.mp3", 320, 1000)};
  auto groups = exact_groups(rs);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_FALSE(rs[2].exact_dupe_of);
}

TEST(Grouping, TwoNamesOfOneFileAreNotCopies) {
  // A link and its target are one file: calling one a copy would let a clean-up take the
  // only real file away. The link never becomes a group's keeper over the real file.
  ovt::TempDir t;
  std::string a = noise(2000, 11);
  std::vector<FileRecord> rs = {file(t / "Real.mp3", a)};
  fs::create_symlink(t / "Real.mp3", t / "L.mp3");
  rs.insert(rs.begin(), rec(t / "L.mp3", 320, a.size()));
  EXPECT_TRUE(exact_groups(rs).empty());
  EXPECT_FALSE(rs[0].exact_dupe_of);
  EXPECT_FALSE(rs[1].exact_dupe_of);
  // With a true copy beside them, the group holds the real file and the copy only.
  rs.push_back(file(t / "Real copy.mp3", a));
  auto groups = exact_groups(rs);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<size_t>{1, 2}));
  EXPECT_FALSE(rs[0].exact_dupe_of);
  EXPECT_EQ(*rs[2].exact_dupe_of, rs[1].path);
}

TEST(Grouping, ManyFilesHashInWalkOrder) {
  // Enough files to hash on several threads: groups and progress must not depend on timing.
  ovt::TempDir t;
  std::vector<FileRecord> rs;
  for (int i = 0; i < 600; ++i) rs.push_back(file(t / ("f" + std::to_string(i) + ".mp3"), noise(3000, static_cast<unsigned>(i % 200))));
  std::vector<size_t> reports;
  auto groups = exact_groups(rs, {}, [&](size_t n) { reports.push_back(n); });
  EXPECT_EQ(reports, (std::vector<size_t>{256, 512}));
  ASSERT_EQ(groups.size(), 200u);
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].size(), 3u);
    EXPECT_EQ(groups[g][0], g);  // "f{g}" is the shortest path of its group
  }
}

TEST(Grouping, CancelDuringHashing) {
  ovt::TempDir t;
  std::vector<FileRecord> rs;
  for (int i = 0; i < 300; ++i) rs.push_back(file(t / ("f" + std::to_string(i) + ".mp3"), "same"));
  struct Stop {};
  EXPECT_THROW(exact_groups(rs, {}, [](size_t n) { if (n == 256) throw Stop{}; }), Stop);
}

TEST(Grouping, VersionGroupsAndLowerQuality) {
  std::vector<FileRecord> rs = {
      rec("/m/Artist - Song.mp3", 320, 100),
      rec("/m/Artist - Song.flac", 9999, 500),
      rec("/m/old/Artist - Song.mp3", 128, 90),
      rec("/m/Artist - Tune.mp3", 320, 100),
      rec("/m/Artist - Tune (Clean).mp3", 128, 80),
      rec("/m/Artist - Hit.mp3", 320, 100),
      rec("/m/x/Artist - Hit.mp3", 128, 50),
      rec("/m/Artist - Hit 128.mp3", std::nullopt, 70),
      rec("/m/Clean Intro.mp3", 320, 10),
      rec("/m/Other/Clean Intro.mp3", 128, 10),
  };
  auto groups = version_groups(rs);
  ASSERT_EQ(groups.size(), 3u);
  // FLAC heads; the MP3s differ in extension from the head, so neither is lower quality.
  EXPECT_EQ(rs[groups[0][0]].ext, ".flac");
  EXPECT_FALSE(rs[0].lower_quality_than);
  EXPECT_FALSE(rs[2].lower_quality_than);
  EXPECT_TRUE(rs[0].multi_version && rs[1].multi_version && rs[2].multi_version);
  // Different label sets: no lower-quality copy.
  EXPECT_FALSE(rs[4].lower_quality_than);
  // Same format and labels at a lower bitrate; unknown bitrate counts as 0.
  EXPECT_EQ(*rs[6].lower_quality_than, rs[5].path);
  EXPECT_EQ(*rs[7].lower_quality_than, rs[5].path);
  EXPECT_EQ(groups[2], (std::vector<size_t>{5, 6, 7}));
  // A name made only of version words has no title and no group.
  EXPECT_FALSE(rs[8].multi_version);
}

TEST(Grouping, EqualRecordsKeepWalkOrderInVersionGroups) {
  std::vector<FileRecord> rs = {rec("/m/b/Artist - Song.mp3", 320, 100), rec("/m/a/Artist - Song.mp3", 320, 100)};
  auto groups = version_groups(rs);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<size_t>{0, 1}));
  EXPECT_FALSE(rs[1].lower_quality_than);
}

TEST(Grouping, HitsAndBelowMinimum) {
  std::set<std::string> all(FIND_CHOICES.begin(), FIND_CHOICES.end());
  struct Case {
    const char* path;
    std::vector<std::string> hits;
  } cases[] = {
      {"/m/A - S (Dirty Intro).mp3", {"intros", "dirty-intro"}},
      {"/m/A - S (Intro) (Outro).mp3", {"intros", "intro-outro"}},
      {"/m/A - S (Intro Outro).mp3", {"intros", "intro-outro"}},
      {"/m/A - S (Instrumental).mp4", {"instrumental", "mp4"}},
      {"/m/A - S (Original Intro).mp3", {"intros", "original-intro"}},
      {"/m/A - S.mp3", {}},
  };
  for (auto& c : cases) EXPECT_EQ(matches(rec(c.path, 320), all), c.hits) << c.path;
  EXPECT_EQ(matches(rec("/m/A - S (Clean Intro).mp3", 320), {"clean-intro"}), std::vector<std::string>{"clean-intro"});

  std::vector<FileRecord> rs = {rec("/a.mp3", 256), rec("/b.mp3", std::nullopt), rec("/c.flac", 9999),
                                rec("/d.mp3", 320), rec("/e.mp3", 0)};
  mark_hits(rs, all, 320);
  EXPECT_TRUE(rs[0].below_min);
  EXPECT_FALSE(rs[1].below_min);
  EXPECT_FALSE(rs[2].below_min);
  EXPECT_FALSE(rs[3].below_min);
  EXPECT_FALSE(rs[4].below_min);
  mark_hits(rs, all, 0);
  EXPECT_FALSE(rs[0].below_min);
}
