// The results document: rows made from scan records, the categories kept, the share text
// and the JSON sent to the pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/common/features.h"
#include "core/downloads/zips.h"
#include "core/results/results.h"

using namespace ov;

namespace {

// The quality text follows from kbps: no value gives "unknown", LOSSLESS_KBPS gives "lossless",
// and 128 gives "128 kbps CBR". A path without a slash becomes the name as a whole, and a name
// without a dot gets an empty ext.
FileRecord rec(std::string path, std::optional<int> kbps = 320, uint64_t size = 1000) {
  FileRecord r;
  r.path = std::move(path);
  r.name = r.path.substr(r.path.rfind('/') + 1);
  auto dot = r.name.rfind('.');
  r.ext = dot == std::string::npos ? "" : r.name.substr(dot);
  r.size = size;
  r.kbps = kbps;
  r.quality = kbps == LOSSLESS_KBPS ? "lossless" : kbps ? std::to_string(*kbps) + " kbps CBR" : "unknown";
  return r;
}

std::vector<std::string> tab_ids(const ResultData& d) {
  std::vector<std::string> out;
  for (const auto& t : d.tabs) out.push_back(t.id);
  return out;
}

// The pointer leads into d.tabs, so it is good only while d lives. On a document built inside the
// same expression it can be compared with nullptr but not kept.
const ResultTab* tab(const ResultData& d, const std::string& id) {
  for (const auto& t : d.tabs)
    if (t.id == id) return &t;
  return nullptr;
}

// Sets an environment variable for one test and re-reads the feature switches.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const char* v) : name(n) {
    // The old value is copied into a string before the variable changes, because setenv may make
    // the pointer from getenv invalid.
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
    reload_features();
  }
  // Also runs when a failed ASSERT leaves the test early, so later tests see the former value. The
  // switches are read again after it is back in place.
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
    reload_features();
  }
};

// The zip list is shared by the whole process and build_data picks it up from there, so this
// object must be alive when the document is built. At the end the list is emptied, not set back to
// what it was before.
struct ScopedZips {
  explicit ScopedZips(std::vector<ZipEntry> z) { set_last_zips(std::move(z)); }
  ~ScopedZips() { set_last_zips({}); }
};

}  // namespace

TEST(ResultsRows, BitrateAndLength) {
  // Length is size times 8 over the bitrate, cut to whole seconds: 10,000,000 bytes at 320 kbps
  // give 250. WAV and AIFF use 176,400 bytes per second instead, so they get a length even with an
  // unknown bitrate, while FLAC gets none. Lossless rows show 2000 kbps, whether that comes from
  // the number or only from the quality text.
  struct Case {
    const char* path;
    std::optional<int> kbps;
    const char* quality;
    uint64_t size;
    int row_kbps;
    std::optional<long long> secs;
  } cases[] = {
      {"/m/a.mp3", 320, "320 kbps CBR", 10'000'000, 320, 250},
      {"/m/a.mp3", 320, "320 kbps CBR", 10'039'999, 320, 250},  // rounded down
      {"/m/a.m4a", 256, "256 kbps", 8'000'000, 256, 250},
      {"/m/a.mp3", std::nullopt, "unknown", 10'000'000, 0, std::nullopt},
      {"/m/a.flac", std::nullopt, "lossless", 30'000'000, 2000, std::nullopt},
      {"/m/a.flac", 9999, "lossless", 30'000'000, 2000, std::nullopt},
      {"/m/a.wav", 9999, "lossless", 17'640'000, 2000, 100},
      {"/m/a.aif", 9999, "lossless", 17'640'000 + 176'399, 2000, 100},
      {"/m/a.aiff", std::nullopt, "lossless", 176'400 * 3, 2000, 3},
      {"/m/a.wav", std::nullopt, "unknown", 17'640'000, 0, 100},
  };
  for (const auto& c : cases) {
    FileRecord r = rec(c.path, c.kbps, c.size);
    // rec would write "unknown" for a missing bitrate, but some cases need "lossless" there.
    r.quality = c.quality;
    auto d = build_data("/m", {r}, 0);
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_EQ(d.files[0].kbps, c.row_kbps) << c.path << " " << c.size;
    EXPECT_EQ(d.files[0].secs, c.secs) << c.path << " " << c.size;
  }
}

TEST(ResultsRows, ExactGroupKeeperAndExtras) {
  auto keep = rec("/m/A/Song.mp3");
  auto x1 = rec("/m/B/Song.mp3");
  auto x2 = rec("/m/C/Song copy.mp3");
  x1.exact_dupe_of = x2.exact_dupe_of = keep.path;
  auto alone = rec("/m/D/Other.mp3");
  auto d = build_data("/m", {keep, x1, x2, alone}, 2000);

  // Nothing in the keeper's own record says that it has copies. build_data has to find it through
  // the path that its copies name.
  const auto& k = d.files[0];
  EXPECT_TRUE(k.best);
  EXPECT_FALSE(k.extra);
  EXPECT_EQ(k.grp, "/m/A/Song.mp3");
  EXPECT_EQ(k.exact_of, "");
  EXPECT_EQ(k.keeper, "");
  for (size_t i : {1u, 2u}) {
    const auto& x = d.files[i];
    EXPECT_FALSE(x.best);
    EXPECT_TRUE(x.extra);
    EXPECT_EQ(x.exact_of, "/m/A/Song.mp3");
    EXPECT_EQ(x.grp, "/m/A/Song.mp3");
    // keeper is just the file name, while exact_of and grp hold the full path.
    EXPECT_EQ(x.keeper, "Song.mp3");
  }
  EXPECT_EQ(d.files[2].dir, "/m/C");
  EXPECT_EQ(d.files[2].name, "Song copy.mp3");
  const auto& o = d.files[3];
  EXPECT_FALSE(o.best || o.extra);
  EXPECT_EQ(o.grp, "");
  EXPECT_EQ(d.dupe_bytes, 2000u);
  ASSERT_NE(tab(d, "exact"), nullptr);
  EXPECT_EQ(tab(d, "exact")->ids, (std::vector<uint32_t>{1, 2}));
  // The keeper of an exact group is not listed among the duplicates, only its copies are.
  EXPECT_EQ(tab(d, "dupes")->ids, (std::vector<uint32_t>{1, 2}));
}

TEST(ResultsRows, LowerQualityCopy) {
  auto best = rec("/m/Song.flac", 9999);
  auto low = rec("/m/low/Song.mp3", 128);
  low.lower_quality_than = best.path;
  // This flag is what brings both files into the dupes tab below; lowq lists just the weaker one.
  best.multi_version = low.multi_version = true;
  auto d = build_data("/m", {best, low}, 0);

  // Both rows carry the path of the better file as vgrp. grp stays empty, as that is for exact
  // groups.
  EXPECT_EQ(d.files[0].vgrp, "/m/Song.flac");
  EXPECT_FALSE(d.files[0].extra);
  EXPECT_EQ(d.files[0].grp, "");
  EXPECT_FALSE(d.files[0].best);  // best marks exact groups only
  EXPECT_EQ(d.files[1].vgrp, "/m/Song.flac");
  EXPECT_EQ(d.files[1].grp, "");
  EXPECT_EQ(d.files[1].keeper, "Song.flac");
  EXPECT_TRUE(d.files[1].extra);
  EXPECT_EQ(tab(d, "lowq")->ids, (std::vector<uint32_t>{1}));
  EXPECT_EQ(tab(d, "dupes")->ids, (std::vector<uint32_t>{0, 1}));
}

TEST(ResultsRows, LabelsProtectionAndTransition) {
  auto edit = rec("/m/Song (Edit).mp3");
  edit.labels = {"edit"};
  auto intro = rec("/m/Song (Clean Intro).mp3");
  intro.labels = {"clean-intro", "edit", "clean"};
  auto intro_copy = rec("/m/x/Song (Clean Intro).mp3");
  intro_copy.labels = intro.labels;
  intro_copy.exact_dupe_of = intro.path;
  auto trans = rec("/m/Song Transition 98-120.mp3");
  trans.labels = {"transition"};
  auto d = build_data("/m", {edit, intro, intro_copy, trans}, 0);

  EXPECT_TRUE(d.files[0].labels.empty());
  EXPECT_FALSE(d.files[0].prot);
  // "edit" is dropped from the labels shown and the others keep their order.
  EXPECT_EQ(d.files[1].labels, (std::vector<std::string>{"clean-intro", "clean"}));
  EXPECT_TRUE(d.files[1].prot);
  EXPECT_FALSE(d.files[2].prot);  // an exact extra copy of a protected file may go
  // The record has no field for the two tempos, so they are read from "98-120" in the name.
  EXPECT_EQ(d.files[3].tr, std::make_pair(98.0, 120.0));
  EXPECT_TRUE(d.files[3].prot);
  EXPECT_EQ(d.files[0].tr, std::nullopt);
  EXPECT_EQ(tab(d, "transitions")->ids, (std::vector<uint32_t>{3}));
  // The copy is still listed with its label, although it is not protected.
  EXPECT_EQ(tab(d, "clean-intro")->ids, (std::vector<uint32_t>{1, 2}));
}

TEST(ResultsRows, GenreOnlyWhenGenresWereRead) {
  auto a = rec("/m/a.mp3");
  a.genre = "House";
  auto b = rec("/m/b.mp3");
  // Genres read: a summary, and each row's bucket (none for a song without a genre).
  auto read = build_data("/m", {a, b}, 0);
  // One record with a genre is enough for the whole scan to count as read. The bucket is wider
  // than the tag: "House" falls under "House / Dance".
  ASSERT_TRUE(read.genre.is_object());
  EXPECT_EQ(read.files[0].gn, "House / Dance");
  EXPECT_EQ(read.files[1].gn, "");
  // Not read (no record carries a genre value): no summary, every bucket empty.
  auto none = build_data("/m", {b}, 0);
  EXPECT_TRUE(none.genre.is_null());
  EXPECT_EQ(none.files[0].gn, "");
}

TEST(ResultsTabs, KeepRules) {
  // Categories without files are dropped, except the fixed ones and the ones the scan asked for.
  struct Case {
    int min_kbps;
    bool fake_looked;
    std::vector<std::string> tabs;
  } cases[] = {
      {0, false, {"dupes", "exact", "lowq", "all"}},
      {320, false, {"dupes", "exact", "lowq", "lowkbps", "all"}},
      {0, true, {"dupes", "exact", "lowq", "fake320", "all"}},
  };
  for (const auto& c : cases) {
    auto r = rec("/m/a.mp3");
    // fake320 has three states: not set means nobody looked, false means looked at and judged
    // real, true means fake. Any set value keeps the category, even with no file in it.
    if (c.fake_looked) r.fake320 = false;  // looked at, judged real
    auto d = build_data("/m", {r}, 0, c.min_kbps);
    EXPECT_EQ(tab_ids(d), c.tabs) << c.min_kbps << " " << c.fake_looked;
    EXPECT_EQ(d.fake_checked, c.fake_looked);
    EXPECT_EQ(d.min_kbps, c.min_kbps);
  }
}

TEST(ResultsTabs, MembershipOrderAndQuick) {
  auto a = rec("/m/a.mp3", 128);
  a.below_min = true;
  // Categories fed by hits and by labels mix in one fixed order, so "intro-outro" from the hits
  // stands between two that come from labels.
  a.hits = {"intros", "intro-outro"};
  a.labels = {"dirty-intro", "original-intro", "acapella", "instrumental"};
  auto b = rec("/m/b.mp3");
  b.fake320 = true;
  auto d = build_data("/m", {a, b}, 0, 0, true);
  EXPECT_TRUE(d.quick);
  EXPECT_EQ(tab_ids(d), (std::vector<std::string>{"dupes", "intros", "dirty-intro", "original-intro",
                                                  "intro-outro", "acapella", "instrumental", "exact", "lowq",
                                                  "lowkbps", "fake320", "all"}));
  EXPECT_EQ(tab(d, "lowkbps")->ids, (std::vector<uint32_t>{0}));  // kept for its file, min 0
  EXPECT_EQ(tab(d, "fake320")->ids, (std::vector<uint32_t>{1}));
  EXPECT_EQ(tab(d, "all")->ids, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(tab(d, "fake320")->name, "Fake 320s BETA");
  EXPECT_EQ(tab(d, "intro-outro")->name, "Intros & Outros");
}

TEST(ResultsTabs, VideoTabOnlyWithLegacyUi) {
  std::vector<FileRecord> recs = {rec("/m/clip.mp4", std::nullopt), rec("/m/a.mp3")};
  {
    // Each block ends before the next begins, so the variable is put back before the next value is
    // set. The switch has to be in place before build_data runs, since the tab is chosen there.
    // "0" hides the tab just as an unset variable does.
    ScopedEnv env("LM_LEGACY_UI", nullptr);
    EXPECT_EQ(tab(build_data("/m", recs, 0), "mp4"), nullptr);
  }
  {
    ScopedEnv env("LM_LEGACY_UI", "0");
    EXPECT_EQ(tab(build_data("/m", recs, 0), "mp4"), nullptr);
  }
  {
    ScopedEnv env("LM_LEGACY_UI", "1");
    auto d = build_data("/m", recs, 0);
    ASSERT_NE(tab(d, "mp4"), nullptr);
    EXPECT_EQ(tab(d, "mp4")->ids, (std::vector<uint32_t>{0}));
    EXPECT_EQ(tab(d, "mp4")->name, "MP4s");
  }
}

TEST(ResultsTabs, ZipsCategoryComesLast) {
  ZipEntry z;
  z.name = "pack.zip";
  z.path = "/m/pack.zip";
  z.size = 5;
  z.songs = 3;
  z.fresh = 2;
  z.status = "yellow";
  z.label = "2 new";
  ScopedZips zips({z});
  auto d = build_data("/m", {rec("/m/a.mp3")}, 0);
  ASSERT_FALSE(d.tabs.empty());
  EXPECT_EQ(d.tabs.back().id, "zips");
  EXPECT_EQ(d.tabs.back().name, "Zips");
  // Zips are not rows, so the tab has no ids and its content comes from d.zips.
  EXPECT_TRUE(d.tabs.back().ids.empty());
  ASSERT_EQ(d.zips.size(), 1u);

  auto j = to_json(d);
  // The key "new" holds the field fresh, and capped was not set above, so it shows its default.
  EXPECT_EQ(j["zips"][0], (nlohmann::json{{"name", "pack.zip"}, {"path", "/m/pack.zip"}, {"size", 5},
                                          {"songs", 3}, {"new", 2}, {"status", "yellow"},
                                          {"label", "2 new"}, {"capped", false}}));
  EXPECT_EQ(j["tabs"].back(), (nlohmann::json{{"id", "zips"}, {"name", "Zips"}, {"ids", nlohmann::json::array()}}));
}

TEST(ResultsTabs, NoZipsNoZipsCategory) {
  // Empties the shared list first, so the outcome does not depend on which tests ran before.
  ScopedZips zips({});
  auto d = build_data("/m", {rec("/m/a.mp3")}, 0);
  EXPECT_EQ(tab(d, "zips"), nullptr);
  EXPECT_TRUE(d.zips.empty());
}

TEST(ResultsPct, Label) {
  // A total of 0 and a negative part both give "0%". Above zero but under 0.1% the text is
  // "<0.1%", so a small share never looks like none. Below 10% there is one decimal, from there on
  // whole numbers: 99 of 1000 is "9.9%" and 125 of 1000 is 12.5%, which becomes "12%".
  struct Case {
    double part, total;
    const char* text;
  } cases[] = {
      {5, 0, "0%"},
      {0, 100, "0%"},
      {-3, 100, "0%"},
      {1, 1'000'000, "<0.1%"},
      {999, 1'000'000, "<0.1%"},
      {1, 1000, "0.1%"},
      {42, 1000, "4.2%"},
      {125, 10'000, "1.2%"},   // exact half: to even
      {135, 10'000, "1.4%"},
      {99, 1000, "9.9%"},
      {125, 1000, "12%"},      // exact half: to even
      {135, 1000, "14%"},
      {500, 1000, "50%"},
      {999.4, 1000, "100%"},   // 99.94 rounds to the whole 100 as well
      {999.6, 1000, "100%"},
      {1000, 1000, "100%"},
      {3e12, 4e12, "75%"},
  };
  for (const auto& c : cases) EXPECT_EQ(pct_label(c.part, c.total), c.text) << c.part << "/" << c.total;
}

TEST(ResultsJson, RowKeysAndValues) {
  auto keep = rec("/m/Song.mp3");
  keep.bpm = 127.5;
  keep.key = "Am";
  keep.sbpm = true;
  keep.artist = "Artist";
  auto copy = rec("/m/x/Song.mp3");
  copy.exact_dupe_of = keep.path;
  copy.bpm = 128;
  auto d = build_data("/m", {keep, copy}, 0);

  auto j = to_json(d.files[0], true);
  std::vector<std::string> keys;
  // The library keeps object keys sorted, so the expected list is alphabetical and a new key has
  // to go in at its sorted place.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"album", "artist", "below_min", "best", "bpm", "dir", "exact_of",
                                   "ext", "extra", "fake320", "gn", "grp", "kbps", "keeper", "key",
                                   "labels", "name", "prot", "quality", "sbpm", "secs", "size",
                                   "title", "tr", "vgrp"};
  EXPECT_EQ(keys, want);
  // The text is checked because 128 and 128.0 are equal as JSON values. A whole BPM has to be
  // written without a decimal part, and the comma in the pattern makes sure that the number ends
  // there.
  EXPECT_EQ(j.dump().find("\"bpm\":127.5,") != std::string::npos, true) << j.dump();
  EXPECT_EQ(j["grp"], "/m/Song.mp3");
  EXPECT_EQ(j["key"], "Am");
  EXPECT_TRUE(j["tr"].is_null());
  EXPECT_EQ(to_json(d.files[1], true).dump().find("\"bpm\":128,") != std::string::npos, true);
  EXPECT_FALSE(to_json(d.files[0], false).contains("grp"));

  auto t = rec("/m/Song Transition 98.5-120.mp3");
  auto jt = to_json(build_data("/m", {t}, 0).files[0], false);
  EXPECT_EQ(jt["tr"].dump(), "[98.5,120]");
  EXPECT_TRUE(jt["bpm"].is_null());
  EXPECT_TRUE(jt["key"].is_null());
}

TEST(ResultsJson, LaterFieldsOnlyWhenSet) {
  ResultRow r;
  // A row fresh from its defaults must not have these keys at all, not even as null or false.
  auto j = to_json(r, false);
  EXPECT_FALSE(j.contains("gone"));
  EXPECT_FALSE(j.contains("cues"));
  EXPECT_FALSE(j.contains("ncue"));
  r.gone = true;
  r.cues = {{"n", 2}, {"loops", 0}, {"dots", nlohmann::json::array()}};
  r.ncue = 2;
  j = to_json(r, false);
  EXPECT_EQ(j["gone"], true);
  EXPECT_EQ(j["cues"]["n"], 2);
  EXPECT_EQ(j["ncue"], 2);
}

TEST(ResultsJson, IllFormedNamesAreDisplayable) {
  // The literal is split after \xff because the "d" of "dir" is a hex digit and would be read as
  // part of the escape.
  auto r = rec("/m/bad\xff" "dir/na\xfe" "me.mp3");
  r.artist = "A\xc3";
  auto d = build_data("/m\xff", {r}, 0);
  EXPECT_EQ(d.files[0].name, "na\xfe" "me.mp3");  // real bytes stay in the row
  std::string out;
  // dump throws on text that is not UTF-8, so to_json has to replace the bad bytes itself. The
  // artist ends in the first byte of a two-byte character, which is ill-formed too.
  ASSERT_NO_THROW(out = to_json(d).dump());
  auto back = nlohmann::json::parse(out);
  EXPECT_EQ(back["files"][0]["name"], "na\xEF\xBF\xBD" "me.mp3");
  EXPECT_EQ(back["root"], "/m\xEF\xBF\xBD");
}

TEST(ResultsJson, WholeDocument) {
  auto a = rec("/m/a.mp3");
  a.fake320 = true;
  auto j = to_json(build_data("/root", {a}, 77, 192, true));
  EXPECT_EQ(j["root"], "/root");
  EXPECT_EQ(j["dupe_bytes"], 77);
  EXPECT_EQ(j["min_kbps"], 192);
  EXPECT_EQ(j["fake_checked"], true);
  EXPECT_EQ(j["quick"], true);
  EXPECT_TRUE(j["genre"].is_null());
  EXPECT_EQ(j["files"].size(), 1u);
  // In the whole document the rows carry grp, while the rows of a result page leave it out.
  EXPECT_TRUE(j["files"][0].contains("grp"));
  EXPECT_EQ(j["tabs"][0]["id"], "dupes");
  EXPECT_EQ(j["tabs"][0]["name"], "All Duplicates");
  EXPECT_TRUE(j["tabs"][0]["ids"].is_array());
}

TEST(ResultsFeatures, Switches) {
  auto plain = features_for(nullptr);
  EXPECT_FALSE(plain.show_video_tab);
  EXPECT_TRUE(plain.show_orange_files);
  EXPECT_TRUE(plain.history_inside_undo);
  EXPECT_EQ(to_json(plain), (nlohmann::json{{"theme", false}, {"watch", false}, {"health", false},
                                            {"orange", true}, {"video", false},
                                            {"history_in_undo", true}, {"v2", true}}));
  // "1" turns on theme, watch, health and video but turns history_in_undo off. "yes" must act like
  // no value at all.
  EXPECT_EQ(to_json(features_for("1")), (nlohmann::json{{"theme", true}, {"watch", true}, {"health", true},
                                                        {"orange", true}, {"video", true},
                                                        {"history_in_undo", false}, {"v2", true}}));
  EXPECT_EQ(to_json(features_for("yes")), to_json(plain));
}

TEST(ResultsJson, DirectTextMatchesTree) {
  // The text writer must say exactly what the JSON tree says, odd values included.
  auto keep = rec("/m/\"Quoted\"\\dir/Tab\there.mp3");
  keep.bpm = 127.5;
  keep.key = "Am";
  keep.labels = {"clean-intro", "edit"};
  auto copy = rec("/m/bad\xff/Song Transition 98-120.mp3", std::nullopt, 17'640'000);
  copy.exact_dupe_of = keep.path;
  copy.ext = ".wav";
  copy.fake320 = false;
  ZipEntry z;
  z.name = "p\xfe.zip";
  ScopedZips zips({z});
  auto d = build_data("/m", {keep, copy, rec("/m/x.mp3", std::nullopt)}, 1000, 320);
  // Set on the finished rows, since a scan record gives build_data no such values. They make the
  // writer produce its optional keys.
  d.files[1].gone = true;
  d.files[0].cues = {{"n", 3}, {"loops", 1}, {"dots", {{{"c", "#ff0000"}}}}};
  d.files[0].ncue = 3;

  auto tree = to_json(d);
  tree["undo"] = 2;
  tree["serato"] = {{"backed_up", false}, {"backups", nlohmann::json::array()}};
  // The second argument adds keys at the top level, next to the document's own, just as the two
  // assignments do to the tree.
  auto text = dump_json(d, {{"undo", 2}, {"serato", tree["serato"]}});
  // Comparing after parsing leaves the writer free in spacing and key order, but not in values.
  EXPECT_EQ(nlohmann::json::parse(text), tree);
  for (bool with_grp : {false, true}) {
    for (const auto& r : d.files) {
      // append_json adds to the end of the string, so each row needs a fresh one; two objects in a
      // row would not parse.
      std::string one;
      append_json(one, r, with_grp);
      EXPECT_EQ(nlohmann::json::parse(one), to_json(r, with_grp)) << one;
    }
  }
}
