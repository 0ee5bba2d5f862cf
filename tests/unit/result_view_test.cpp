// The result view: tabs, search, filters, sorting, counts, paging and selections over a
// small hand-made results document.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/results/result_view.h"

using namespace ov;
using nlohmann::json;

namespace {

// Tests fill this by position, as in {"b", "/m", 120, "Am"}, so a new field belongs at the end and
// needs a default, or the existing rows shift or stop being complete.
struct RowSpec {
  const char* name;
  const char* dir = "/m";
  std::optional<double> bpm = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  uint64_t size = 100;
};

// Leaves grp, extra, prot, tr and the other row fields at their defaults; tests that need them set
// them on the document afterwards.
ResultRow make(const RowSpec& s) {
  ResultRow r;
  r.name = s.name;
  r.dir = s.dir;
  r.bpm = s.bpm;
  r.key = s.key;
  r.size = s.size;
  return r;
}

// "i" is the row's index in the document's files, not its place on the page. The result keeps page
// order, so comparing it checks filtering and sorting at once.
std::vector<long long> ids_of(const json& page) {
  std::vector<long long> out;
  for (const auto& r : page["rows"]) out.push_back(r["i"].get<long long>());
  return out;
}

// Six rows: an exact group (0 kept, 1 and 2 extras), a lower-quality copy (3 of 4) and a
// plain file (5). Tabs: dupes {0..4}, exact {1,2}, all {0..5}.
std::shared_ptr<ResultData> group_doc() {
  auto d = std::make_shared<ResultData>();
  const RowSpec specs[] = {
      {"Song.mp3", "/m/A", 128, "8A", 1000}, {"Song.mp3", "/m/B", 128, "8A", 1000},
      {"Song 2.mp3", "/m/C", 128, "8A", 1000}, {"Other.mp3", "/m/low", 100, std::nullopt, 300},
      {"Other.flac", "/m", 100, std::nullopt, 3000}, {"Solo.mp3", "/m", std::nullopt, std::nullopt, 50},
  };
  for (const auto& s : specs) d->files.push_back(make(s));
  // The group is named by the path of its kept copy, and the kept copy carries that name too. Rows
  // 3 and 4 get no grp, which keeps them out of the last-copy count.
  for (int i : {0, 1, 2}) d->files[i].grp = "/m/A/Song.mp3";
  d->files[0].best = true;
  // Extras are what the space figures add up: 1000 + 1000 + 300 = 2300 bytes out of 6350 for all
  // six rows.
  d->files[1].extra = d->files[2].extra = d->files[3].extra = true;
  d->files[1].exact_of = d->files[2].exact_of = "/m/A/Song.mp3";
  d->files[4].prot = true;
  // Tab ids are indexes into files. The order of the tabs matters as well, since an unknown tab
  // name falls back to the first one.
  d->tabs = {{"dupes", "All Duplicates", {0, 1, 2, 3, 4}},
             {"exact", "Exact Copies", {1, 2}},
             {"all", "All Files", {0, 1, 2, 3, 4, 5}}};
  return d;
}

// Rows for search, BPM and sort tests, all in one tab "all" (and "dupes" first).
std::shared_ptr<ResultData> flat_doc(const std::vector<RowSpec>& specs) {
  auto d = std::make_shared<ResultData>();
  ResultTab all{"all", "All Files", {}};
  for (size_t i = 0; i < specs.size(); ++i) {
    d->files.push_back(make(specs[i]));
    all.ids.push_back(static_cast<uint32_t>(i));
  }
  // The first tab is empty, so a request that forgets to name "all" gets no rows.
  d->tabs = {{"dupes", "All Duplicates", {}}, all};
  return d;
}

}  // namespace

// Case matters for a lone m: "Am" is minor and gives 8A, while "AM" is major and gives 11B. Key
// names that sound the same share a code, as Ebm and D#m do with 2A. Text that is already a code
// loses its spaces and leading zero, and its number must lie between 1 and 12.
TEST(ResultViewCam, Codes) {
  struct Case {
    const char* key;
    std::optional<std::string> code;
  } cases[] = {
      {"Am", "8A"},     {"A min", "8A"},  {"a minor", "8A"}, {"AM", "11B"},   {"A major", "11B"},
      {"A maj", "11B"}, {"A", "11B"},     {"Ebm", "2A"},     {"D#m", "2A"},   {"Gb", "2B"},
      {"F♯m", "11A"},   {"B♭", "6B"},     {"Cb", "1B"},      {"E#", "7B"},    {"08a", "8A"},
      {"8A", "8A"},     {"12b", "12B"},   {" 1 A ", "1A"},   {"01B", "1B"},   {"13A", std::nullopt},
      {"0A", std::nullopt}, {"", std::nullopt}, {"H", std::nullopt}, {"Am7", std::nullopt},
      {"Fbm", std::nullopt},  // not in the enharmonic table
  };
  for (const auto& c : cases) EXPECT_EQ(cam(c.key), c.code) << c.key;
}

// A code sorts as twice its number, plus one for B: 8A gives 16 and 12B gives 25. That keeps 1A
// and 1B side by side and puts 2A before 10A. Unreadable text gets 99 and a missing or empty key
// 999, so both come after every real code, in that order.
TEST(ResultViewCam, SortNumbers) {
  EXPECT_EQ(cam_n(std::string("1A")), 2);
  EXPECT_EQ(cam_n(std::string("1B")), 3);
  EXPECT_EQ(cam_n(std::string("Am")), 16);
  EXPECT_EQ(cam_n(std::string("12B")), 25);
  EXPECT_EQ(cam_n(std::string("xyz")), 99);
  EXPECT_EQ(cam_n(std::nullopt), 999);
  EXPECT_EQ(cam_n(std::string("")), 999);
}

// Each bucket includes its lower bound and excludes its upper one, so 130 leaves "120" and enters
// "130", which has no top. A row without BPM passes only "all" and names that are no bucket,
// because an unknown name filters nothing.
TEST(ResultViewBuckets, InBucket) {
  struct Case {
    std::optional<double> bpm;
    const char* bk;
    bool in;
  } cases[] = {
      {std::nullopt, "all", true}, {std::nullopt, "120", false}, {std::nullopt, "nope", true},
      {89.9, "lt90", true},        {90, "lt90", false},          {90, "90", true},
      {119.99, "110", true},       {120, "120", true},           {130, "120", false},
      {130, "130", true},          {250, "130", true},           {129.5, "130", false},
  };
  for (const auto& c : cases) {
    ResultRow r;
    r.bpm = c.bpm;
    // The -1 only stands for a missing BPM in the failure message.
    EXPECT_EQ(in_bk(r, c.bk), c.in) << (c.bpm ? *c.bpm : -1) << " " << c.bk;
  }
}

TEST(ResultViewTabs, DefaultUnknownAndCrates) {
  ResultView v(group_doc());
  EXPECT_EQ(ids_of(v.page(json::object())), (std::vector<long long>{0, 1, 2, 3, 4}));  // dupes
  EXPECT_EQ(ids_of(v.page({{"tab", nullptr}})), (std::vector<long long>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids_of(v.page({{"tab", "exact"}})), (std::vector<long long>{1, 2}));
  EXPECT_EQ(ids_of(v.page({{"tab", "nosuch"}})), (std::vector<long long>{0, 1, 2, 3, 4}));  // first tab

  // Of the five ids only 5 and 3 survive: 99 and -1 are outside the six rows and "x" is no number.
  // "Peak" has no dupes entry, which must read as 0.
  v.set_crates(json::array({{{"n", "Warmup"}, {"dupes", 2}, {"ids", {5, 3, 99, -1, "x"}}},
                            {{"n", "Peak"}, {"ids", json::array()}}}),
               "k1");
  EXPECT_EQ(v.crates_key(), "k1");
  auto p = v.page({{"tab", "crate:0"}});
  EXPECT_EQ(ids_of(p), (std::vector<long long>{5, 3}));  // crate order, bad ids dropped
  EXPECT_EQ(p["crates"], json::array({{{"n", "Warmup"}, {"dupes", 2}}, {{"n", "Peak"}, {"dupes", 0}}}));
  // An existing crate without ids stays empty. Only an index past the end of the list, as in the
  // next request, falls back to the first tab.
  EXPECT_TRUE(ids_of(v.page({{"tab", "crate:1"}})).empty());
  EXPECT_EQ(ids_of(v.page({{"tab", "crate:7"}})), (std::vector<long long>{0, 1, 2, 3, 4}));

  // A new crate list replaces the old one, and cached answers follow it.
  v.set_crates(json::array({{{"n", "Other"}, {"ids", {4}}}}), "k2");
  EXPECT_EQ(ids_of(v.page({{"tab", "crate:0"}})), (std::vector<long long>{4}));
  EXPECT_EQ(v.crates_key(), "k2");

  // With no tabs at all there is nothing to fall back to, and the page must still come back, with
  // a total of 0.
  ResultView empty(std::make_shared<ResultData>());
  auto e = empty.page(json::object());
  EXPECT_EQ(e["total"], 0);
  EXPECT_TRUE(e["rows"].empty());
}

TEST(ResultViewSearch, NameOrFolderAnyCase) {
  ResultView v(flat_doc({{"Song (Clean INTRO).mp3", "/m"},
                         {"Song.mp3", "/m/Intros"},
                         {"Other.mp3", "/m/x"},
                         {"Ärger Intro.mp3", "/m"}}));
  // Row 1 matches through its folder "/m/Intros" only. Its name has no "intro" in it.
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"q", "intro"}})), (std::vector<long long>{0, 1, 3}));
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"q", "  INTRO "}})), (std::vector<long long>{0, 1, 3}));
  // Lower-casing has to cover letters beyond ASCII, or the capital Ä in the name would not match.
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"q", "ärger"}})), (std::vector<long long>{3}));
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"q", "mp3 /m/x"}})), (std::vector<long long>{2}));  // "name dir"
  EXPECT_TRUE(ids_of(v.page({{"tab", "all"}, {"q", "zzz"}})).empty());
}

TEST(ResultViewFilters, BpmBucketsAndRange) {
  // Row 2 has no BPM. It shows up when no bucket or range applies and drops out as soon as one
  // does.
  ResultView v(flat_doc({{"a", "/m", 85}, {"b", "/m", 120}, {"c"}, {"d", "/m", 125.5}, {"e", "/m", 131}}));
  // Both ends of the range are inclusive, numbers may arrive as text, and a range applies on top
  // of a bucket: bucket 120 holds rows 1 and 3, and a lower bound of 121 leaves only row 3 with
  // its 125.5.
  struct Case {
    json req;
    std::vector<long long> ids;
  } cases[] = {
      {{{"bk", "all"}}, {0, 1, 2, 3, 4}},
      {{{"bk", "120"}}, {1, 3}},
      {{{"bk", "lt90"}}, {0}},
      {{{"bk", "bogus"}}, {0, 1, 2, 3, 4}},
      {{{"b1", 100}}, {1, 3, 4}},
      {{{"b2", "125.5"}}, {0, 1, 3}},
      {{{"b1", "120"}, {"b2", 126}}, {1, 3}},
      {{{"b1", "abc"}}, {0, 1, 2, 3, 4}},  // unreadable counts as 0: no range
      {{{"bk", "120"}, {"b1", 121}}, {3}},
  };
  for (auto c : cases) {
    c.req["tab"] = "all";
    EXPECT_EQ(ids_of(v.page(c.req)), c.ids) << c.req.dump();
  }
  auto p = v.page({{"tab", "all"}, {"bk", "120"}});
  // The counts ignore the chosen bucket, so each button can show its own number while 120 is
  // active. "all" is 5 but the buckets add up to 4, because the row without BPM is in none of
  // them.
  EXPECT_EQ(p["bkn"], (json{{"all", 5}, {"lt90", 1}, {"90", 0}, {"100", 0}, {"110", 0}, {"120", 2}, {"130", 1}}));
  EXPECT_EQ(p["hasbpm"], true);
  EXPECT_EQ(p["flags"], (json{{"bpm", true}, {"key", false}, {"album", false}}));
  // The search does narrow the counts. Only the row named "c" matches, and it has no BPM.
  auto none = v.page({{"tab", "all"}, {"q", "c"}});
  EXPECT_EQ(none["hasbpm"], false);
  EXPECT_EQ(none["bkn"]["all"], 1);
}

TEST(ResultViewFilters, GenreAndFlags) {
  auto d = flat_doc({{"a"}, {"b", "/m", 120, "Am"}, {"c"}});
  d->files[0].gn = "House";
  d->files[1].gn = "Hip-Hop";
  d->files[2].album = "LP";
  ResultView v(d);
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"gn", "House"}})), (std::vector<long long>{0}));
  auto p = v.page({{"tab", "all"}, {"gn", "Hip-Hop"}});
  // The flags describe the rows left by the genre filter. The album sits on row 2, which has no
  // genre, so it is false here and true for the whole tab below.
  EXPECT_EQ(p["flags"], (json{{"bpm", true}, {"key", true}, {"album", false}}));
  EXPECT_EQ(v.page({{"tab", "all"}})["flags"], (json{{"bpm", true}, {"key", true}, {"album", true}}));
}

TEST(ResultViewFilters, Transitions) {
  auto d = std::make_shared<ResultData>();
  std::optional<std::pair<double, double>> trs[] = {std::make_pair(98.0, 120.0), std::make_pair(120.0, 98.0),
                                                    std::make_pair(98.0, 128.0), std::nullopt};
  for (auto& t : trs) {
    ResultRow r;
    r.name = "t";
    r.tr = t;
    d->files.push_back(r);
  }
  d->files.push_back(d->files[0]);  // 4: a transition outside the tab
  d->tabs = {{"dupes", "All Duplicates", {}}, {"transitions", "Transitions", {0, 1, 2, 3}},
             {"all", "All Files", {0, 1, 2, 3, 4}}};
  ResultView v(d);
  // A row without a transition passes all of these filters, which is why row 3 is in every answer.
  // "up" means the second tempo is higher than the first, as in row 0 with 98 to 120.
  struct Case {
    json req;
    std::vector<long long> ids;
  } cases[] = {
      {json::object(), {0, 1, 2, 3}},
      {{{"trA", 98}}, {0, 2, 3}},
      {{{"trA", "98"}, {"trB", 120}}, {0, 3}},
      {{{"trD", "down"}}, {1, 3}},
      {{{"trD", "up"}, {"trB", 128}}, {2, 3}},
  };
  for (auto c : cases) {
    c.req["tab"] = "transitions";
    EXPECT_EQ(ids_of(v.page(c.req)), c.ids) << c.req.dump();
  }
  // Outside the transitions tab the filters do nothing and `tr` is null.
  auto all = v.page({{"tab", "all"}, {"trA", 120}});
  EXPECT_EQ(ids_of(all), (std::vector<long long>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all["tr"].is_null());

  // Row 2 is the only one that ends at 128, so removing it takes 128 out of the choices. The
  // choices also ignore the active trA: filtered by 120, "a" would hold 120 alone.
  v.set_gone({2});
  auto p = v.page({{"tab", "transitions"}, {"trA", 120}});
  EXPECT_EQ(p["tr"], (json{{"a", {98, 120}}, {"b", {98, 120}}}));  // of the live rows of the tab
}

TEST(ResultViewSort, OrdersAndTies) {
  // Base order is id order; equal keys must keep it in both directions.
  ResultView v(flat_doc({
      {"Abd.mp3", "/m/b", 120, "Am", 300},     // 0
      {"abc.mp3", "/m/a", std::nullopt, std::nullopt, 100},  // 1
      {"Zed.mp3", "/m/a", 127.5, "1A", 300},  // 2
      {"abc.mp3", "/m/c", 90, "nonsense", 200},  // 3 (same name as 1)
      {"ABC.mp3", "/m/c", 120, "12B", 100},     // 4
  }));
  // Descending order is not the ascending list read backwards. For size, upwards gives 1 4 3 0 2
  // and downwards 0 2 3 1 4, while a plain reversal would give 2 0 3 4 1 and swap the ties.
  struct Case {
    const char* sk;
    int sd;
    std::vector<long long> ids;
  } cases[] = {
      {"name", 1, {4, 1, 3, 0, 2}},   // case-folded, then code points: "ABC" < "abc"
      {"name", -1, {2, 0, 1, 3, 4}},  // reversed, equal names keep base order
      {"dir", 1, {1, 2, 0, 3, 4}},
      {"key", 1, {2, 0, 4, 3, 1}},    // 1A, Am(8A), 12B, unreadable, none
      {"key", -1, {1, 3, 4, 0, 2}},
      {"bpm", 1, {1, 3, 0, 4, 2}},    // no BPM sorts as -1; 120 ties keep base order
      {"bpm", -1, {2, 0, 4, 3, 1}},
      {"size", 1, {1, 4, 3, 0, 2}},
      {"size", -1, {0, 2, 3, 1, 4}},
      {"idx", -1, {4, 3, 2, 1, 0}},
      {"idx", 1, {0, 1, 2, 3, 4}},
      {"quality", -1, {0, 1, 2, 3, 4}},   // text values all sort as -1
      {"nosuch", -1, {0, 1, 2, 3, 4}},
      {"", -1, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"sk", c.sk}, {"sd", c.sd}})), c.ids) << c.sk << " " << c.sd;
  // sd as text and below zero means descending.
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"sk", "idx"}, {"sd", "-0.5"}})), (std::vector<long long>{4, 3, 2, 1, 0}));
}

TEST(ResultViewSort, BooleansAndTransitions) {
  auto d = flat_doc({{"a"}, {"b"}, {"c"}});
  d->files[1].extra = true;
  d->files[0].tr = std::make_pair(120.0, 98.0);
  d->files[2].tr = std::make_pair(98.0, 120.0);
  ResultView v(d);
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"sk", "extra"}, {"sd", -1}})), (std::vector<long long>{1, 0, 2}));
  // A row without a transition sorts before those that have one, then 98 to 120 comes before 120
  // to 98. Leaving out sd means ascending.
  EXPECT_EQ(ids_of(v.page({{"tab", "all"}, {"sk", "trs"}})), (std::vector<long long>{1, 2, 0}));
}

TEST(ResultViewGone, CleanUpDropsRowsAndCounts) {
  ResultView v(group_doc());
  auto before = v.page({{"tab", "all"}});
  EXPECT_EQ(before["gen"], 0);
  EXPECT_EQ(before["nav"], (json{{"dupes", 5}, {"exact", 2}, {"all", 6}}));
  // 2300 is the size of the three extras, and the share below is 2300 of 6350, about 36.2%.
  EXPECT_EQ(before["stats"]["free"], 2300);
  EXPECT_EQ(before["stats"]["extras_n"], 3);
  EXPECT_EQ(before["stats"]["alive"], 6);
  EXPECT_EQ(before["stats"]["alive_bytes"], 6350);
  EXPECT_EQ(before["stats"]["dupes"], 5);
  EXPECT_TRUE(before["stats"]["fake"].is_null());  // no fake320 tab
  EXPECT_EQ(before["stats"]["lowkbps"], 0);
  EXPECT_EQ(before["stats"]["free_pct"], "36%");

  // Ids outside the document are ignored, and the whole call moves gen on by one, not by one per
  // id.
  v.set_gone({1, 2, 3, 42, -1});
  auto after = v.page({{"tab", "all"}});
  EXPECT_EQ(after["gen"], 1);
  EXPECT_EQ(ids_of(after), (std::vector<long long>{0, 4, 5}));
  EXPECT_EQ(after["total"], 3);
  EXPECT_EQ(after["nav"], (json{{"dupes", 2}, {"exact", 0}, {"all", 3}}));
  EXPECT_EQ(after["stats"]["free"], 0);
  EXPECT_EQ(after["stats"]["extras_n"], 0);
  // 6350 less the 2300 bytes of rows 1, 2 and 3.
  EXPECT_EQ(after["stats"]["alive_bytes"], 4050);
  EXPECT_EQ(after["stats"]["free_pct"], "0%");
  EXPECT_TRUE(v.view_ids({{"tab", "exact"}})["ids"].empty());

  v.set_gone({2}, false);  // undo brings one back
  auto back = v.page({{"tab", "exact"}});
  EXPECT_EQ(back["gen"], 2);
  EXPECT_EQ(ids_of(back), (std::vector<long long>{2}));
  EXPECT_FALSE(back["rows"][0].contains("gone"));
  // A row that is gone is only marked and stays in files. Erasing it would shift the indexes that
  // tabs, crates and selections refer to.
  EXPECT_EQ(v.data()->files[1].gone, true);
}

TEST(ResultViewGone, StatsOfFakeAndLowTabs) {
  auto d = group_doc();
  d->tabs.push_back({"lowkbps", "Below Min kbps", {3, 5}});
  d->tabs.push_back({"fake320", "Fake 320s BETA", {}});
  ResultView v(d);
  v.set_gone({5});
  // An empty fake320 tab gives 0, whereas a document without that tab gives null. Row 5 is gone,
  // so only row 3 counts as low.
  auto s = v.page(json::object())["stats"];
  EXPECT_EQ(s["lowkbps"], 1);
  EXPECT_EQ(s["fake"], 0);
}

TEST(ResultViewPage, RowsMetaAndTouch) {
  auto d = group_doc();
  ResultView v(d);
  auto p = v.page({{"tab", "exact"}});
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_FALSE(p["rows"][0].contains("grp"));
  EXPECT_EQ(p["rows"][0]["i"], 1);
  // idx is the index plus one, not the place on the page: this row comes first here and still has
  // 2.
  EXPECT_EQ(p["rows"][0]["idx"], 2);
  EXPECT_EQ(p["rows"][0]["exact_of"], "/m/A/Song.mp3");
  for (const char* k : {"nav", "stats", "bkn", "hasbpm", "flags", "tr", "crates"}) EXPECT_TRUE(p.contains(k)) << k;

  auto bare = v.page({{"tab", "exact"}, {"meta", false}});
  for (const char* k : {"nav", "stats", "bkn", "hasbpm", "flags", "tr", "crates"}) EXPECT_FALSE(bare.contains(k)) << k;
  EXPECT_EQ(bare["total"], 2);
  // Only a real JSON false leaves the extra parts out. 0, "false" and null do not count as false
  // here.
  for (json m : {json(0), json("false"), json(nullptr), json(true)})
    EXPECT_TRUE(v.page({{"tab", "exact"}, {"meta", m}}).contains("nav")) << m.dump();

  // An organize run renames a file: searches see the new name and gen moves on.
  EXPECT_TRUE(ids_of(v.page({{"tab", "all"}, {"q", "renamed"}})).empty());
  // Changes to the rows go through edit so that stored search answers are dropped. The search just
  // above found nothing for "renamed", and reusing that answer would hide the new name.
  v.edit([](std::vector<ResultRow>& rows) { rows[5].name = "Renamed.mp3"; });
  auto r = v.page({{"tab", "all"}, {"q", "renamed"}});
  EXPECT_EQ(ids_of(r), (std::vector<long long>{5}));
  EXPECT_EQ(r["gen"], 1);
  v.touch();
  EXPECT_EQ(v.gen(), 2u);
}

TEST(ResultViewPage, OffsetAndLimit) {
  std::vector<RowSpec> specs(620, RowSpec{"x.mp3"});
  ResultView v(flat_doc(specs));
  // The limit is held between 1 and 500 and the offset at 0 or more. Unreadable input means the
  // default, so "abc" gives 500 rows while a limit of 0 gives one. Fractions are cut off: 3.7 and
  // 2.9 act as 3 and 2. An offset past the end is returned unchanged with no rows.
  struct Case {
    json offset, limit;
    long long want_offset;
    size_t rows;
    long long first;
  } cases[] = {
      {nullptr, nullptr, 0, 500, 0},
      {"abc", "abc", 0, 500, 0},
      {-5, -5, 0, 1, 0},
      {0, 0, 0, 1, 0},
      {10, 10000, 10, 500, 10},
      {"600", "10", 600, 10, 600},
      {615, 10, 615, 5, 615},
      {10000, 10, 10000, 0, -1},
      {3.7, 2.9, 3, 2, 3},
      {json::array(), json::object(), 0, 500, 0},
  };
  for (const auto& c : cases) {
    json req = {{"tab", "all"}, {"meta", false}};
    // A null in the table means the key is left out of the request, so null itself is not sent.
    if (!c.offset.is_null()) req["offset"] = c.offset;
    if (!c.limit.is_null()) req["limit"] = c.limit;
    auto p = v.page(req);
    EXPECT_EQ(p["offset"], c.want_offset) << req.dump();
    EXPECT_EQ(p["total"], 620);
    ASSERT_EQ(p["rows"].size(), c.rows) << req.dump();
    if (c.rows) {
      EXPECT_EQ(p["rows"][0]["i"], c.first) << req.dump();
    }
  }
}

TEST(ResultViewIds, ViewIdsExtrasAndProt) {
  ResultView v(group_doc());
  // ids and sizes run in parallel in the order of the view. Rows 0, 1 and 2 tie at 1000 bytes and
  // keep their base order.
  auto all = v.view_ids({{"tab", "dupes"}, {"sk", "size"}, {"sd", -1}});
  EXPECT_EQ(all["ids"], json({4, 0, 1, 2, 3}));
  EXPECT_EQ(all["sizes"], json({3000, 1000, 1000, 1000, 300}));
  EXPECT_EQ(all["bytes"], 6300);
  EXPECT_EQ(all["prot"], json({4}));
  auto extras = v.view_ids({{"tab", "dupes"}, {"extras", true}});
  EXPECT_EQ(extras["ids"], json({1, 2, 3}));
  EXPECT_EQ(extras["bytes"], 2300);
  // Only a real true narrows the list to extras; the text "yes" leaves all five.
  EXPECT_EQ(v.view_ids({{"tab", "dupes"}, {"extras", "yes"}})["ids"].size(), 5u);
}

TEST(ResultViewSelinfo, LastCopies) {
  ResultView v(group_doc());
  // last_copies counts exact groups whose live copies are all selected. Selecting 0, 1 and 2 takes
  // the whole group and gives 1; leaving any of them out gives 0. In the fourth case repeats count
  // once, -1 and 6 are out of range, and 0, 1 and 2 remain with 3000 bytes.
  struct Case {
    std::vector<long long> ids;
    long long count;
    long long bytes;
    long long last;
  } cases[] = {
      {{0, 1, 2}, 3, 3000, 1},
      {{0}, 1, 1000, 0},
      {{1, 2}, 2, 2000, 0},
      {{2, 1, 0, 0, 2, -1, 6}, 3, 3000, 1},  // only distinct ids in range
      {{3, 4}, 2, 3300, 0},  // a version pair is no exact group
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = v.selinfo(c.ids);
    EXPECT_EQ(s["count"], c.count) << json(c.ids).dump();
    EXPECT_EQ(s["bytes"], c.bytes) << json(c.ids).dump();
    EXPECT_EQ(s["last_copies"], c.last) << json(c.ids).dump();
  }
  // Once the extras are gone, the keeper alone is the group's last live copy.
  v.set_gone({1, 2});
  EXPECT_EQ(v.selinfo({0})["last_copies"], 1);
}

TEST(ResultViewState, Parsing) {
  auto s = ViewState::from(json::object());
  EXPECT_EQ(s.tab, "dupes");
  EXPECT_EQ(s.bk, "all");
  EXPECT_FALSE(s.desc);
  // Null falls back to the default for tab and bk but to an empty text for sk. Numbers may have
  // spaces around them, text that is no number reads as 0, and true reads as 1.
  s = ViewState::from({{"tab", nullptr}, {"q", "  MiX "}, {"b1", " 98.5 "}, {"b2", "x"}, {"sd", "-1"},
                       {"trA", true}, {"sk", nullptr}, {"bk", nullptr}});
  EXPECT_EQ(s.tab, "dupes");
  EXPECT_EQ(s.q, "mix");
  EXPECT_EQ(s.b1, 98.5);
  EXPECT_EQ(s.b2, 0);
  EXPECT_TRUE(s.desc);
  EXPECT_EQ(s.trA, 1);
  EXPECT_EQ(s.sk, "");
  EXPECT_EQ(s.bk, "all");
  EXPECT_FALSE(ViewState::from({{"sd", 0}}).desc);
  EXPECT_FALSE(ViewState::from({{"sd", "abc"}}).desc);
  EXPECT_NE(ViewState::from({{"sk", "name"}}).view_key(), ViewState::from({{"sk", "name"}, {"sd", -1}}).view_key());
  // Counts do not depend on row order, so their key leaves the sort out and a new sort can reuse
  // them. The view key above has to include it.
  EXPECT_EQ(ViewState::from({{"sk", "name"}}).counts_key(), ViewState::from({{"sd", -1}}).counts_key());
}

TEST(ResultViewText, PageTextMatchesPage) {
  // The server sends the text form; it must say exactly what the tree form says.
  std::vector<ov::FileRecord> recs;
  for (int i = 0; i < 7; ++i) {
    ov::FileRecord r;
    r.path = "/m/d" + std::to_string(i % 2) + "/Song \"" + std::to_string(i) + "\" \xFF.mp3";
    // "/m/d0/" is six characters long, so this cuts off the folder. It relies on the folder number
    // having one digit.
    r.name = r.path.substr(6);
    r.ext = ".mp3";
    r.size = 1000 + i;
    r.kbps = 320;
    r.quality = "320 kbps CBR";
    // Rows 0, 3 and 6 get no BPM, so both forms also have to agree on a missing value.
    if (i % 3) r.bpm = 120.5 + i;
    recs.push_back(r);
  }
  auto data = std::make_shared<ov::ResultData>(ov::build_data("/m", recs, 0));
  ov::ResultView v(data);
  for (const char* req : {R"({"tab":"all"})", R"({"tab":"all","sk":"name","sd":-1,"offset":2,"limit":3})",
                          R"({"tab":"all","meta":false})", R"({"tab":"nope","offset":99})"}) {
    auto j = nlohmann::json::parse(req);
    auto tree = v.page(j);
    auto text = nlohmann::json::parse(v.page_text(j));
    // The names hold a byte that is not UTF-8, on which a plain dump would throw. Dumping with
    // replacement and parsing again gives the tree the same substitute character that the text
    // form must contain.
    EXPECT_EQ(text, nlohmann::json::parse(tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) << req;
  }
}
