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

TEST(Grouping, ExactGroupsKeeperOrder) {
  ovt::TempDir t;
  std::string a = noise(5 << 20, 3), b = noise(5 << 20, 4), c = noise(4000, 5);
  std::vector<FileRecord> rs = {
      file(t / "Song (1).mp3", a),
      file(t / "Song.mp3", a),
      file(t / "Other.mp3", b),                 // same size, different bytes
      file(t / "Music/B/Tune.mp3", c),
      file(t / "A/Tune.mp3", c),
      file(t / "Tune copy.mp3", c, 320),
      file(t / "Loud (Clean).mp3", c + "x"),
      file(t / "Loud.mp3", c + "x"),
      file(t / "Low.mp3", c + "yy", 128),
      file(t / "Low copy.mp3", c + "yy", 320),  // higher bitrate wins over the copy rule
  };
  std::vector<size_t> started;
  auto groups = exact_groups(rs, [&](size_t n) { started.push_back(n); });
  ASSERT_EQ(started, std::vector<size_t>{10});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(rs[groups[0][0]].name, "Song.mp3");
  EXPECT_EQ(*rs[0].exact_dupe_of, rs[1].path);
  EXPECT_FALSE(rs[1].exact_dupe_of);
  EXPECT_FALSE(rs[2].exact_dupe_of);
  // Shorter path first among equals; the copy-named one last.
  EXPECT_EQ(rs[groups[1][0]].path, (t / "A/Tune.mp3").string());
  EXPECT_EQ(rs[groups[1][2]].name, "Tune copy.mp3");
  EXPECT_EQ(rs[groups[2][0]].name, "Loud (Clean).mp3");  // more labels first
  EXPECT_EQ(rs[groups[3][0]].name, "Low copy.mp3");
  EXPECT_EQ(dupe_bytes(rs, groups), a.size() + 2 * c.size() + c.size() + 1 + c.size() + 2);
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
