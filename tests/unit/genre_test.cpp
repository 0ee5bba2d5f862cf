// The genre breakdown: tag and folder bucketing, the percent split, the summary, the
// agreement file, and genres read from real tagged files through a scan.
#include <gtest/gtest.h>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cstdlib>
#include <regex>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/results/genre.h"
#include "core/results/results.h"
#include "core/scan/scan.h"
#include "fixtures/fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace genre = ov::genre;
using ovt::TempDir;
using Opt = std::optional<std::string>;

TEST(GenreBucket, TagRulesInOrder) {
  // "REGGAETÓN" with the accent as a separate combining mark, as macOS stores names.
  const std::string nfd_reggaeton = ov::nfd("REGGAETÓN");
  ASSERT_NE(nfd_reggaeton, "REGGAETÓN");
  struct Case {
    std::string raw;
    Opt bucket;
  } cases[] = {
      {"Hip-Hop", "Hip Hop"},
      {"hip hop/rap", "Hip Hop"},
      {"HIP HOP", "Hip Hop"},
      {"Trap", "Hip Hop"},
      {"Urban Contemporary", "Hip Hop"},
      // Tags that match two buckets: the earlier rule decides.
      {"Rap Metal", "Rock / Alt"},         // before the rap rules
      {"Rap  \t Metal", "Rock / Alt"},      // white-space runs count as one space
      {"Hip Hop / R&B", "Hip Hop"},         // hip before r&b
      {"R&B / Soul", "R&B / Soul"},
      {"r and b", "R&B / Soul"},
      {"RnB", "R&B / Soul"},
      {"Funky House", "R&B / Soul"},        // funk before house
      {"Latin House", "Latin"},             // latin before house
      {"Reggaeton", "Latin"},               // before "reggae"
      {"reggaetón", "Latin"},
      {nfd_reggaeton, "Latin"},
      {"Dancehall Reggae", "Reggae"},       // reggae before dance
      {"Afro House", "House / Dance"},
      {"Electronic", "House / Dance"},
      {"Club", "House / Dance"},
      {"Freestyle", "Freestyle"},
      {"Dance Pop", "House / Dance"},       // dance before pop
      {"Top 40", "Pop / Top 40"},
      {"K-Pop", "Pop / Top 40"},
      {"Popular", "Pop / Top 40"},
      {"Mainstream", "Pop / Top 40"},
      {"Oldies", "Oldies / 80s"},
      {"80s", "Oldies / 80s"},
      {"1980s", "Other"},                   // no "80" after a digit
      {"Pop Rock", "Pop / Top 40"},         // pop before rock
      {"Alternative", "Rock / Alt"},
      {"Blues", "Rock / Alt"},
      {"Country", "Other"},
      {"Synthwave", "Other"},
      // Numbers: the whole text names an old ID3v1 genre; a leading one is dropped.
      {"(17)", "Rock / Alt"},
      {"17", "Rock / Alt"},
      {"(7)", "Hip Hop"},
      {"(3)Dance", "House / Dance"},
      {"(200)", std::nullopt},              // not a known number: no genre
      // Placeholders and empty tags mean untagged.
      {"N/A", std::nullopt},
      {"Misc.", std::nullopt},
      {"Other", std::nullopt},
      {"  unknown ", std::nullopt},
      {"Genre", std::nullopt},
      {"", std::nullopt},
      {std::string("\0\0", 2), std::nullopt},
      {std::string("Hip Hop\0", 8), "Hip Hop"},
  };
  for (const auto& c : cases) EXPECT_EQ(genre::bucket(c.raw), c.bucket) << c.raw;
}

TEST(GenreBucket, CleanRaw) {
  EXPECT_EQ(genre::clean_raw("(17)"), "Rock");
  EXPECT_EQ(genre::clean_raw("(17)Rock & Roll "), "Rock & Roll");
  EXPECT_EQ(genre::clean_raw("(999)"), "");
  EXPECT_EQ(genre::clean_raw(std::string(" House\0", 7)), "House");
}

TEST(GenreBucket, FolderRulesBelowTheRoot) {
  struct Case {
    std::string dir, root;
    Opt bucket;
  } cases[] = {
      {"/Music/Latin/Bachata", "/Music", "Latin"},
      {"/Music/Latin/Bachata", "/Music/Latin/Bachata", std::nullopt},  // the root itself
      {"/Music/Latin/Bachata/", "/Music/Latin/Bachata", std::nullopt},
      {"/Music/Latin/Misc", "/Music/Latin", std::nullopt},             // never the root's name
      {"/Hip Hop/Crate/Misc", "/Hip Hop/Crate", std::nullopt},         // nor anything above it
      {"/Music/Reggae/Roots", "/Music", "Reggae"},
      {"/Music/House/Old_School_Hip_Hop", "/Music", "Hip Hop"},        // the deepest name decides
      {"/Music/Rap Metal/Live", "/Music", "Rock / Alt"},
      {"/Music/R & B", "/Music", "R&B / Soul"},
      {"/Music/top40", "/Music", "Pop / Top 40"},
      {"/Music/EDM Bangers", "/Music", "House / Dance"},
      {"/Music/90's", "/Music", "Oldies / 80s"},
      {"/Music/Classic_Rock", "/Music", "Rock / Alt"},
      {"/Music/Rockabilly", "/Music", std::nullopt},                   // whole words only
      {"/Music/Therapy", "/Music", std::nullopt},
      {"/Music/" + ov::nfd("Reggaetón"), "/Music", "Latin"},
      {"C:\\Music\\Salsa\\2019", "C:\\Music", "Latin"},
      {"/Music/Salsa", "", "Latin"},
      {"/Music/Downloads", "/Music", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(genre::folder_bucket(c.dir, c.root), c.bucket) << c.dir << " in " << c.root;
}

TEST(GenreBucket, AssignPrefersTheTag) {
  auto tagged = genre::assign("House", "/Music/Latin", "/Music");
  EXPECT_EQ(tagged.bucket, "House / Dance");
  EXPECT_EQ(tagged.source, "tag");
  auto folder = genre::assign("N/A", "/Music/Latin/Bachata", "/Music");
  EXPECT_EQ(folder.bucket, "Latin");
  EXPECT_EQ(folder.source, "folder");
  auto none = genre::assign("", "/Music/Latin/Bachata", "/Music/Latin/Bachata");
  EXPECT_EQ(none.bucket, std::nullopt);
  EXPECT_EQ(none.source, "");
}

TEST(GenrePct, SplitAddsUpWithIntegerRemainders) {
  struct Case {
    std::vector<long long> counts;
    long long total;
    std::vector<int> pct;
  } cases[] = {
      {{1, 1, 1}, 3, {34, 33, 33}},
      {{2, 1}, 3, {67, 33}},
      {{997, 3}, 1000, {100, 0}},
      {{5}, 5, {100}},
      {{0, 0}, 0, {0, 0}},
      {{}, 0, {}},
      // Equal remainders (1 x 100, 4 x 100 and 295 x 100 all leave 100 over 300): the
      // earlier count gets the point. Remainders taken from floating-point quotients
      // differ in their last bits here and would give it to the last count.
      {{295, 4, 1}, 300, {99, 1, 0}},
      {{1, 4, 295}, 300, {1, 1, 98}},
  };
  for (const auto& c : cases) EXPECT_EQ(genre::pct_split(c.counts, c.total), c.pct) << ::testing::PrintToString(c.counts);
}

std::vector<std::string> repeat(const std::string& g, int n) { return std::vector<std::string>(static_cast<size_t>(n), g); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Shown {
  std::string name;
  long long count;
  int pct;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Shown& s) { return o << s.name << ":" << s.count << ":" << s.pct; }

std::vector<Shown> shown(const genre::Summary& s) {
  std::vector<Shown> v;
  for (const auto& b : s.buckets) v.push_back({b.name, b.count, b.pct});
  return v;
}

TEST(GenreSummary, CountsOrderAndFolding) {
  // Equal counts stand in bucket order; each bucket carries its colour.
  auto ties = genre::summarize({"Rock", "Hip Hop", "Latin"});
  EXPECT_EQ(shown(ties), (std::vector<Shown>{{"Hip Hop", 1, 34}, {"Latin", 1, 33}, {"Rock / Alt", 1, 33}}));
  EXPECT_EQ(ties.buckets[0].color, "#F5B301");

  // A bucket too small for 1 % is folded into "Other"; when "Other" is still under 1 %
  // it is left out and the rest is split again.
  auto big = genre::summarize(concat({repeat("House", 997), repeat("Rock", 3)}));
  EXPECT_EQ(shown(big), (std::vector<Shown>{{"House / Dance", 997, 100}}));
  EXPECT_EQ(big.tagged, 1000);

  // Folded songs join an existing "Other"; buckets still under 1 % after that are dropped.
  auto fold = genre::summarize(concat({repeat("Hip Hop", 300), {"Latin", "Reggae", "Country"}}));
  EXPECT_EQ(shown(fold), (std::vector<Shown>{{"Hip Hop", 300, 99}, {"Other", 2, 1}}));

  // Untagged, folder-placed and spellings.
  std::vector<std::string> raw = {"Hip-Hop", "HIP-HOP", "hip hop", "", "N/A", "", ov::nfd("Reggaetón"), "reggaetón"};
  std::vector<genre::Placement> placed;
  for (size_t i = 0; i < raw.size(); ++i)
    placed.push_back(genre::assign(raw[i], i == 5 ? "/M/Salsa" : "/M/Any", "/M"));
  auto s = genre::summarize(raw, &placed);
  EXPECT_EQ(s.total, 8);
  EXPECT_EQ(s.untagged, 2);
  EXPECT_EQ(s.tagged, 6);
  EXPECT_EQ(s.from_folder, 1);
  EXPECT_EQ(s.spellings, 3);  // "hip-hop", "hip hop", "reggaetón" in either form
  EXPECT_EQ(shown(s), (std::vector<Shown>{{"Hip Hop", 3, 50}, {"Latin", 3, 50}}));  // equal: bucket order
  auto j = genre::to_json(s);
  for (const char* k : {"total", "tagged", "untagged", "from_folder", "spellings", "buckets"}) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["buckets"][0]["color"], "#F5B301");

  auto empty = genre::summarize({"", "N/A"});
  EXPECT_EQ(empty.untagged, 2);
  EXPECT_TRUE(empty.buckets.empty());
}

TEST(GenreSummary, NoteTexts) {
  EXPECT_EQ(genre::note_2(1),
            "1 song has no genre because the place they were downloaded from didn't provide one. Record pools usually tag their files.");
  EXPECT_EQ(genre::note_2(1204).substr(0, 17), "1,204 songs have ");
  EXPECT_EQ(genre::note_2(0).substr(0, 13), "0 songs have ");
}

// The results document takes its summary and every row's bucket from the unit.
TEST(GenreSummary, ResultRowsCarryTheirBucket) {
  auto rec = [](const std::string& path, std::optional<std::string> g) {
    ov::FileRecord r;
    r.path = path;
    r.name = fs::path(path).filename().string();
    r.ext = ".mp3";
    r.genre = std::move(g);
    return r;
  };
  std::vector<ov::FileRecord> recs = {rec("/Music/a.mp3", "House"), rec("/Music/Bachata/b.mp3", ""),
                                      rec("/Music/c.mp3", "N/A")};
  auto d = ov::build_data("/Music", recs, 0);
  ASSERT_TRUE(d.genre.is_object());
  EXPECT_EQ(d.genre["untagged"], 1);
  EXPECT_EQ(d.genre["from_folder"], 1);
  EXPECT_EQ(d.files[0].gn, "House / Dance");
  EXPECT_EQ(d.files[1].gn, "Latin");
  EXPECT_EQ(d.files[2].gn, "");
  // Genres not read (no agreement): no summary at all.
  for (auto& r : recs) r.genre.reset();
  auto off = ov::build_data("/Music", recs, 0);
  EXPECT_TRUE(off.genre.is_null());
  for (const auto& r : off.files) EXPECT_EQ(r.gn, "");
}

struct AtomicFault {
  explicit AtomicFault(ov::AtomicWriteFault f) { ov::set_atomic_write_fault_for_test(std::move(f)); }
  ~AtomicFault() { ov::set_atomic_write_fault_for_test({}); }
};

TEST(GenreAgreement, FreshDamagedAndAgreed) {
  TempDir t;
  fs::path home = t / "support";  // not there yet
  EXPECT_FALSE(genre::agreed(home));
  EXPECT_EQ(genre::agreement(home), nlohmann::json::object());

  auto r = genre::agree(home, "1.2.3");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(genre::agreed(home));
  auto stored = nlohmann::json::parse(ovt::read_file(home / "genre_agreement.json"));
  EXPECT_EQ(stored, r.stored);
  EXPECT_EQ(stored["agreed"], true);
  EXPECT_EQ(stored["app_version"], "1.2.3");
  EXPECT_TRUE(std::regex_match(stored["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << stored["at"];
  EXPECT_EQ(genre::agreement(home), stored);

  // Anything short of an object with both fields set is no agreement.
  for (std::string bad : {"", "{", "[]", "null", "\xff\xfe{}", R"({"agreed": true})", R"({"at": "2024-03-04T21:15:00Z"})",
                          R"({"agreed": false, "at": "2024-03-04T21:15:00Z"})", R"({"agreed": true, "at": ""})",
                          R"({"agreed": true, "at": null})"}) {
    ovt::write_file(home / "genre_agreement.json", bad);
    EXPECT_FALSE(genre::agreed(home)) << bad;
  }
}

TEST(GenreAgreement, FailedWriteKeepsTheOldFileAndSaysSo) {
  TempDir t;
  fs::path home = t / "support";
  fs::create_directories(home);
  ovt::write_file(home / "genre_agreement.json", R"({"agreed": false})");
  {
    AtomicFault fault([](const fs::path&, const fs::path&) { return ENOSPC; });
    auto r = genre::agree(home, "1");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Could not save the agreement"), std::string::npos) << r.error;
  }
  EXPECT_EQ(ovt::read_file(home / "genre_agreement.json"), R"({"agreed": false})");
  EXPECT_FALSE(genre::agreed(home));
  // A file where the folder should be: an error, never a throw.
  ovt::write_file(t / "blocked", "x");
  EXPECT_FALSE(genre::agree(t / "blocked", "1").ok);
}

TEST(GenreAgreement, DefaultsToTheSupportFolder) {
  // OV_HOME points at the test's own temporary folder (test_main).
  fs::remove(ov::ov_home() / "genre_agreement.json");
  EXPECT_FALSE(genre::agreed());
  ASSERT_TRUE(genre::agree({}, "9").ok);
  EXPECT_TRUE(fs::exists(ov::ov_home() / "genre_agreement.json"));
  EXPECT_TRUE(genre::agreed());
  fs::remove(ov::ov_home() / "genre_agreement.json");
}

// Real files: ID3 numbers and the ID3v1 byte, FLAC and M4A tags, a placeholder inside a
// genre-named folder, through the scan into the rows.
class GenreFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path& d = dir_->path;
    auto mp3 = [&](const fs::path& p, int tone) { ovt::make_audio(p, {.format = "mp3", .seconds = 1.0, .tone_hz = tone}); };
    fs::create_directories(d / "Latin");
    mp3(d / "numeric.mp3", 300);
    ovt::prepend(d / "numeric.mp3", ovt::id3_tag({{"TCON", ovt::text_body("(17)", ovt::Enc::Latin1)}}));
    mp3(d / "v1.mp3", 350);
    ovt::append_id3v1(d / "v1.mp3", 16);
    mp3(d / "Latin/placeholder.mp3", 400);
    ovt::prepend(d / "Latin/placeholder.mp3", ovt::id3_tag({{"TCON", ovt::text_body("N/A", ovt::Enc::Utf16Bom)}}));
    mp3(d / "untagged.mp3", 450);
    ovt::make_audio(d / "lossless.flac", {.format = "flac", .seconds = 1.0, .tone_hz = 500});
    ovt::make_audio(d / "store.m4a", {.format = "m4a", .seconds = 1.0, .tone_hz = 550});
    set_genre(d / "lossless.flac", ov::nfd("REGGAETÓN"));
    set_genre(d / "store.m4a", "Afro House");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void set_genre(const fs::path& p, const std::string& g) {
    TagLib::FileRef f(p.c_str());
    ASSERT_FALSE(f.isNull());
    f.tag()->setGenre(TagLib::String(g, TagLib::String::UTF8));
    ASSERT_TRUE(f.save());
  }
  static TempDir* dir_;
};
TempDir* GenreFiles::dir_ = nullptr;

TEST_F(GenreFiles, ScanPlacesEveryFormat) {
  ov::ScanOptions o;
  o.progress = false;
  o.use_cache = false;
  o.read_genres = true;
  auto res = ov::scan(dir_->path.string(), o);
  auto d = ov::build_data(dir_->path.string(), res.records, 0);
  std::map<std::string, std::string> by_name;
  for (const auto& r : d.files) by_name[r.name] = r.gn;
  EXPECT_EQ(by_name["numeric.mp3"], "Rock / Alt");
  EXPECT_EQ(by_name["v1.mp3"], "Reggae");
  EXPECT_EQ(by_name["placeholder.mp3"], "Latin");  // by its folder
  EXPECT_EQ(by_name["untagged.mp3"], "");
  EXPECT_EQ(by_name["lossless.flac"], "Latin");
  EXPECT_EQ(by_name["store.m4a"], "House / Dance");
  ASSERT_TRUE(d.genre.is_object());
  EXPECT_EQ(d.genre["total"], 6);
  EXPECT_EQ(d.genre["untagged"], 1);
  EXPECT_EQ(d.genre["from_folder"], 1);

  o.read_genres = false;
  auto off = ov::scan(dir_->path.string(), o);
  for (const auto& r : off.records) EXPECT_FALSE(r.genre) << r.path;
  EXPECT_TRUE(ov::build_data(dir_->path.string(), off.records, 0).genre.is_null());
}

}  // namespace
