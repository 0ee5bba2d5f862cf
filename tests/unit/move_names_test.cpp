// Names and move plans: fitting names to the byte limit without splitting a character,
// collisions the way macOS and exFAT compare names, and plans that never write anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/names.h"
#include "core/serato/crates.h"
#include "fixtures/fixtures.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

std::string rep(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MoveNames, SplitAndFit) {
  struct Case {
    std::string name, base, ext;
  } split[] = {{"a.b.mp3", "a.b", ".mp3"}, {".hidden", ".hidden", ""}, {"..x.mp3", "..x", ".mp3"},
               {"noext", "noext", ""}, {"trailing.", "trailing", "."}};
  for (const auto& c : split) {
    auto [b, e] = split_name(c.name);
    EXPECT_EQ(b, c.base) << c.name;
    EXPECT_EQ(e, c.ext) << c.name;
  }
  EXPECT_EQ(fit_name("Song ", ".mp3"), "Song.mp3");
  EXPECT_EQ(fit_name("Song\u00a0", ".mp3"), "Song.mp3");  // no-break space is white space too
  // 300 bytes of two-byte letters: cut on a character boundary with the extension intact.
  std::string fitted = fit_name(rep("\u00e9", 150), ".mp3");
  EXPECT_LE(fitted.size(), NAME_MAX_BYTES);
  EXPECT_TRUE(valid_utf8(fitted));
  EXPECT_EQ(fitted.substr(fitted.size() - 4), ".mp3");
  EXPECT_EQ(fitted.size(), 240u);  // 118 letters and the extension
  // The suffix stays whole and the base gives room for it.
  std::string with_n = fit_name(rep("\u00e9", 150), ".mp3", " (12)");
  EXPECT_LE(with_n.size(), NAME_MAX_BYTES);
  EXPECT_NE(with_n.find(" (12).mp3"), std::string::npos);
  // Four-byte characters never split either.
  std::string emoji = fit_name(rep("\U0001F3B5", 70), ".flac");
  EXPECT_TRUE(valid_utf8(emoji));
  EXPECT_LE(emoji.size(), NAME_MAX_BYTES);
  // A huge extension is cut to its first 32 bytes.
  std::string long_ext = "." + rep("x", 240);
  EXPECT_EQ(fit_name("a", long_ext), "a." + rep("x", 31));
  // A name that is not UTF-8 is cut byte by byte and stays within the limit.
  std::string raw = fit_name(rep("\xff", 300), ".mp3");
  EXPECT_EQ(raw.size(), NAME_MAX_BYTES);
}

TEST(MoveNames, FreeNamesCollideLikeMacVolumes) {
  ovt::TempDir t;
  ovt::write_file(t / "song.MP3", "x");
  ovt::write_file(t / nfd("Caf\u00e9.mp3"), "x");
  Taken taken(t.path);
  EXPECT_EQ(free_name("Song.mp3", taken), "Song (2).mp3");
  EXPECT_EQ(free_name("Caf\u00e9.mp3", taken), "Caf\u00e9 (2).mp3");  // NFD on disk, NFC asked
  EXPECT_EQ(free_name("Other.mp3", taken), "Other.mp3");
  taken.append("Other.mp3");
  EXPECT_EQ(free_name("OTHER.mp3", taken), "OTHER (2).mp3");
  taken.append("OTHER (2).mp3");
  EXPECT_EQ(free_name("other.mp3", taken), "other (3).mp3");
  // A number already in the name is not parsed.
  ovt::write_file(t / "Song (2).mp3", "x");
  EXPECT_EQ(free_name(t.path, "Song (2).mp3", {}), "Song (2) (2).mp3");
  // A plain list: the folder is listed on each call and the names count too.
  EXPECT_EQ(free_name(t.path / "missing", "A.mp3", {"a.mp3", "A (2).mp3"}), "A (3).mp3");
}

class MovePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (t / "lib").string();
    fs::create_directories(root);
    root = fs::canonical(root).string();
  }
  std::string add(const std::string& rel, const std::string& bytes = "data") {
    ovt::write_file(fs::path(root) / rel, bytes);
    paths.push_back((fs::path(root) / rel).string());
    return paths.back();
  }
  ovt::TempDir t;
  std::string root;
  std::vector<std::string> paths;
};

TEST_F(MovePlanTest, PlansEveryCaseWithoutWriting) {
  add("a/Song.mp3", "12345");                    // 0 moves
  add("b/Song.mp3", "123");                      // 1 moves, renamed
  add("c/Gone.mp3");                             // 2 vanishes
  add("_Serato_/x/Inside.mp3");                  // 3 protected
  add("Pellwick/Dupes/Kept there.mp3");          // 4 already in that folder
  add("Pellwick/Dupes/song.MP3");                // 5 in the holding folder already
  add("d/" + rep("\u00e9", 125) + ".mp3", "1");  // 6 too long: fitted, not counted as renamed
  fs::remove(paths[2]);
  ovt::TempDir outside;
  ovt::write_file(outside / "Out.mp3", "x");
  fs::create_symlink(outside / "Out.mp3", fs::path(root) / "linked.mp3");
  paths.push_back((fs::path(root) / "linked.mp3").string());  // 7 a link pointing outside
  MovePlan p = plan_move(paths, {0, 1, 2, 3, 4, 6, 7}, root, "  Dupes?? ");
  ASSERT_TRUE(p.error.empty());
  EXPECT_EQ(p.folder, "Dupes");
  EXPECT_EQ(p.dest, root + "/Pellwick/Dupes");
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(fs::path(p.items[0].dst).filename(), "Song (2).mp3");  // song.MP3 is there already
  EXPECT_EQ(fs::path(p.items[1].dst).filename(), "Song (3).mp3");
  EXPECT_LE(fs::path(p.items[2].dst).filename().string().size(), NAME_MAX_BYTES);
  EXPECT_EQ(p.renamed, 2);
  EXPECT_EQ(p.bytes, 9u);
  std::vector<std::pair<long long, std::string>> skipped = {
      {2, GONE_REASON}, {3, PROTECTED_REASON}, {4, SAME_FOLDER_REASON}, {7, PROTECTED_REASON}};
  EXPECT_EQ(p.skipped, skipped);
  // Nothing was written, and a second plan is the same.
  EXPECT_FALSE(fs::exists(fs::path(root) / "Pellwick" / "Dupes" / "Song (2).mp3"));
  MovePlan again = plan_move(paths, {0, 1, 2, 3, 4, 6, 7}, root, "  Dupes?? ");
  ASSERT_EQ(again.items.size(), p.items.size());
  for (size_t i = 0; i < p.items.size(); ++i) EXPECT_EQ(again.items[i].dst, p.items[i].dst);
}

TEST_F(MovePlanTest, RefusalsAndEmptyPlans) {
  add("x.mp3");
  EXPECT_EQ(plan_move(paths, {0}, root, " ..//:: ").error, "Pick a folder name.");
  fs::remove(paths[0]);
  MovePlan p = plan_move(paths, {0}, root, "Dupes");
  EXPECT_TRUE(p.error.empty());
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.bytes, 0u);
  EXPECT_EQ(p.serato, 0);
}

TEST_F(MovePlanTest, CountsSeratoEntriesInADryRun) {
  std::string a = add("a/Song.mp3");
  add("b/Other.mp3");
  fs::path home = home_dir() / "Music" / "_Serato_";
  std::string rel = a.substr(1);
  ovt::write_file(home / "database V2", serato::build_database({{rel}}));
  std::string before = ovt::read_file(home / "database V2");
  MovePlan p = plan_move(paths, {0, 1}, root, "Dupes");
  EXPECT_EQ(p.serato, 0);  // the plan alone never reads Serato's library
  count_serato(p);
  EXPECT_EQ(p.serato, 1);
  EXPECT_EQ(ovt::read_file(home / "database V2"), before);
  fs::remove_all(home_dir() / "Music");
}

}  // namespace
