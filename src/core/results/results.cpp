/*
 * Turns the file records of a scan into the results document and turns that document into JSON.
 * build_data first gathers the paths that copies point to, then makes one row per record, so that
 * a row's position equals its record's position; the id lists of the categories and the genre
 * buckets rely on that. JSON is made in two ways, as a tree by to_json and as text by append_json
 * and dump_json, and the two have to be changed together to keep carrying the same fields.
 */
#include "core/results/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/common/app.h"
#include "core/common/features.h"
#include "core/common/json_text.h"
#include "core/common/numbers.h"
#include "core/common/text.h"
#include "core/moves/protect.h"
#include "core/results/genre.h"
#include "core/scan/labels.h"

namespace ov {

const std::vector<TabDef> TABS = {
    {"dupes", "All Duplicates"},
    {"intros", "Intros"},
    {"dirty-intro", "Dirty Intros"},
    {"clean-intro", "Clean Intros"},
    {"original-intro", "Original Intro"},
    {"intro-outro", "Intros & Outros"},
    {"transitions", "Transitions"},
    {"acapella", "Acapellas"},
    {"instrumental", "Instrumentals"},
    {"mp4", "MP4s"},
    {"exact", "Exact Copies"},
    {"lowq", "Lower Quality Copies"},
    {"lowkbps", "Below Min kbps"},
    {"fake320", "Fake 320s BETA"},
    {"all", "All Files"},
};

namespace {

// Keeps request threads responsive while a large library is turned into rows.
constexpr size_t YIELD_EVERY = 2000;
// Bytes per second of 16-bit stereo PCM at 44.1 kHz: the length of an uncompressed file.
constexpr uint64_t PCM_BYTES_PER_SEC = 176400;

// Splits at the last slash without touching the disk: "/a/b.mp3" gives "/a", "b.mp3" gives an
// empty string and "/b.mp3" gives "/".
std::string dirname_of(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  std::string head = path.substr(0, pos + 1);
  // A head made of slashes alone is returned as it is, because the trimming below would empty it
  // and the root would look like no folder.
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string basename_of(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool is_pcm_ext(const std::string& ext) { return ext == ".wav" || ext == ".aif" || ext == ".aiff"; }

// `kept` and `better` hold the paths that other records name as their kept or better file. A
// record doesn't know that it is such a target, so the row learns it by looking up its own path
// there.
ResultRow make_row(const FileRecord& r, const std::unordered_set<std::string_view>& kept,
                   const std::unordered_set<std::string_view>& better) {
  ResultRow row;
  const bool lossless = r.quality == "lossless";
  row.name = r.name;
  row.dir = dirname_of(r.path);
  row.ext = r.ext;
  row.quality = r.quality;
  row.title = r.title;
  row.artist = r.artist;
  row.album = r.album;
  row.key = r.key;
  row.bpm = r.bpm;
  row.size = r.size;
  row.sbpm = r.sbpm;
  row.below_min = r.below_min;
  row.fake320 = r.fake320.value_or(false);
  // Only the row loses "edit"; in_tab and the protection check read the labels of the record.
  for (const auto& l : r.labels)
    if (l != "edit") row.labels.push_back(l);
  row.labels.shrink_to_fit();
  row.tr = transition_of(stem_of(r.name));

  // An unknown bitrate becomes 0, which the length estimate below takes as "can't tell".
  const int k = r.kbps.value_or(0);
  if (lossless || k == LOSSLESS_KBPS) row.kbps = ROW_LOSSLESS_KBPS;
  else row.kbps = k;
  if (!lossless && k > 0) {
    // Size in bits over bits per second, so tags and cover art count as sound: 8,000,000 bytes at
    // 320 kbps give 64,000,000 / 320,000 = 200 seconds.
    row.secs = static_cast<long long>(r.size * 8 / (static_cast<uint64_t>(k) * 1000));
  } else if (is_pcm_ext(r.ext)) {
    // Assumes the format of PCM_BYTES_PER_SEC: 17,640,000 bytes give 100 seconds. Lossless files
    // with other extensions are compressed, so their size says nothing exact and `secs` stays
    // absent.
    row.secs = static_cast<long long>(r.size / PCM_BYTES_PER_SEC);
  }

  // Copies and their kept file meet in one group because both store the kept file's path. A file
  // that no record names as its kept file gets no group and isn't `best`.
  if (r.exact_dupe_of) {
    row.exact_of = *r.exact_dupe_of;
    row.grp = *r.exact_dupe_of;
  } else if (kept.count(r.path)) {
    row.grp = r.path;
    row.best = true;
  }
  if (r.lower_quality_than) row.vgrp = *r.lower_quality_than;
  else if (better.count(r.path)) row.vgrp = r.path;
  // The exact copy is tested first, so a file that is both an exact copy and a lower quality
  // version names its exact twin as keeper.
  if (r.exact_dupe_of) row.keeper = basename_of(*r.exact_dupe_of);
  else if (r.lower_quality_than) row.keeper = basename_of(*r.lower_quality_than);
  row.extra = r.exact_dupe_of.has_value() || r.lower_quality_than.has_value();
  // A protected label doesn't count on an exact copy, as the kept file holds the same content.
  row.prot = protect::is_protected(r.labels) && !r.exact_dupe_of;
  return row;
}

// Decides by the record, except for "fake320", where the row has already turned an absent verdict
// into false. An id not handled here matches no file, so a new entry in TABS needs its own case.
bool in_tab(std::string_view id, const FileRecord& r, const ResultRow& row) {
  if (id == "dupes") return r.exact_dupe_of || r.lower_quality_than || r.multi_version;
  if (id == "intros" || id == "intro-outro") return has(r.hits, id);
  if (id == "dirty-intro" || id == "clean-intro" || id == "original-intro" || id == "acapella" ||
      id == "instrumental")
    return has(r.labels, id);
  if (id == "transitions") return has(r.labels, "transition");
  if (id == "mp4") return VIDEO.count(r.ext) > 0;
  if (id == "exact") return r.exact_dupe_of.has_value();
  if (id == "lowq") return r.lower_quality_than.has_value();
  if (id == "lowkbps") return r.below_min;
  if (id == "fake320") return row.fake320;
  return id == "all";
}

// Text for JSON: nlohmann refuses ill-formed UTF-8 when dumping.
nlohmann::json text(const std::string& s) {
  if (valid_utf8(s)) return s;
  return display_utf8(s);
}

}  // namespace

// Places a record by its genre tag and falls back to its folder when the tag gives no bucket. One
// entry is pushed per record to `raw`, `placed` and `buckets`, also when it is empty, so that the
// three lists stay in record order.
GenreSummary genre_summary(const std::string& root, const std::vector<FileRecord>& records) {
  GenreSummary out;
  std::vector<std::string> raw;
  std::vector<genre::Placement> placed;
  raw.reserve(records.size());
  placed.reserve(records.size());
  out.buckets.reserve(records.size());
  // A library repeats a few dozen genre texts and folders thousands of times: each is
  // bucketed once.
  std::unordered_map<std::string, genre::Placement> by_tag, by_dir;
  for (const auto& r : records) {
    raw.push_back(r.genre.value_or(""));
    auto t = by_tag.find(raw.back());
    if (t == by_tag.end()) t = by_tag.emplace(raw.back(), genre::assign(raw.back())).first;
    genre::Placement p = t->second;
    // `p` is a copy, so the folder's placement doesn't overwrite the cached answer for the tag,
    // which records in other folders share.
    if (!p.bucket) {
      std::string dir = dirname_of(r.path);
      auto d = by_dir.find(dir);
      // The folder alone is enough as the cache key because `root` stays the same during the call.
      if (d == by_dir.end()) d = by_dir.emplace(dir, genre::assign("", dir, root)).first;
      p = d->second;
    }
    placed.push_back(std::move(p));
    out.buckets.push_back(placed.back().bucket.value_or(""));
  }
  out.summary = genre::to_json(genre::summarize(raw, &placed));
  return out;
}

ResultData build_data(const std::string& root, const std::vector<FileRecord>& records,
                      uint64_t dupe_bytes, int min_kbps, bool quick) {
  ResultData d;
  d.root = root;
  d.dupe_bytes = dupe_bytes;
  d.min_kbps = min_kbps;
  d.quick = quick;
  // One record with a verdict, even a negative one, means that the check ran. This keeps the
  // "fake320" category visible with no files in it.
  d.fake_checked = std::any_of(records.begin(), records.end(),
                               [](const FileRecord& r) { return r.fake320.has_value(); });

  GenreSummary genre;
  // Without a single genre tag the folder fallback is skipped too: the summary stays null and the
  // buckets stay empty.
  if (std::any_of(records.begin(), records.end(), [](const FileRecord& r) { return r.genre.has_value(); }))
    genre = genre_summary(root, records);
  d.genre = genre.summary;

  // The sets view strings inside `records`, so they must not outlive it. They have to be complete
  // before the first row is made, since a kept file can come before its copies.
  std::unordered_set<std::string_view> kept, better;
  for (const auto& r : records) {
    if (r.exact_dupe_of) kept.insert(*r.exact_dupe_of);
    if (r.lower_quality_than) better.insert(*r.lower_quality_than);
  }

  d.files.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    d.files.push_back(make_row(records[i], kept, better));
    // The bucket list is empty when genres were skipped; the bounds check then leaves `gn` empty.
    if (i < genre.buckets.size()) d.files.back().gn = genre.buckets[i];
    if ((i + 1) % YIELD_EVERY == 0) std::this_thread::yield();
  }

  const bool video = features().show_video_tab;
  for (const auto& t : TABS) {
    std::string_view id = t.id;
    if (id == "mp4" && !video) continue;
    ResultTab tab{t.id, t.name, {}};
    for (size_t i = 0; i < records.size(); ++i)
      if (in_tab(id, records[i], d.files[i])) tab.ids.push_back(static_cast<uint32_t>(i));
    // Empty categories are dropped, save those where zero is an answer: the four basic ones,
    // "lowkbps" when a minimum was set and "fake320" when the check ran.
    bool keep = !tab.ids.empty() || id == "dupes" || id == "exact" || id == "lowq" || id == "all" ||
                (id == "lowkbps" && min_kbps != 0) || (id == "fake320" && d.fake_checked);
    if (!keep) continue;
    tab.ids.shrink_to_fit();
    d.tabs.push_back(std::move(tab));
  }

  d.zips = last_zips();
  // Zips aren't rows, so this category has no ids; its entries are in `d.zips`.
  if (!d.zips.empty()) d.tabs.push_back(ResultTab{"zips", "Zips", {}});
  return d;
}

namespace {

// A double as an exact fraction, from its shortest decimal text.
std::optional<Fraction> exact(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  // The shortest decimal text gives back the number as written: 0.1 is read as one tenth, not as
  // the binary value next to it.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return parse_decimal(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

using u128 = unsigned __int128;

// Ties go to the even neighbour: 25/10 gives 2 and 35/10 gives 4. `d` must not be zero.
u128 round_even(u128 n, u128 d) {
  u128 q = n / d, r = n % d;
  if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  return q;
}

// std::to_string has no form for 128-bit values. Digits come out lowest first and are put in
// front; the do-while makes zero give "0" instead of an empty text.
std::string u128_text(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

}  // namespace

std::string pct_label(double part, double total) {
  // Rules out division by zero. The negated comparison also sends a negative or NaN `part` to
  // "0%".
  if (!(total != 0) || !(part > 0)) return "0%";
  auto p = exact(part), t = exact(total);
  if (!p || !t || t->num <= 0) {
    // Out of exact range: fall back to binary arithmetic.
    double share = part / total * 100;
    if (share >= 99.95) return "100%";
    if (share < 0.1) return "<0.1%";
    if (share < 10) return fixed_text(static_cast<int64_t>(std::nearbyint(share * 1000)), 1000, 1) + "%";
    return std::to_string(static_cast<long long>(std::nearbyint(share))) + "%";
  }
  // share = 100 * n / d, with n and d positive whole numbers.
  u128 n = static_cast<u128>(p->num) * static_cast<u128>(t->den);
  u128 d = static_cast<u128>(p->den) * static_cast<u128>(t->num);
  // The limits are compared as whole-number products, so a share right on a limit isn't tipped by
  // binary rounding: with n = 1 and d = 1000 the share is exactly 0.1, the "<0.1%" test fails and
  // "0.1%" comes out.
  if (n * 10000 >= d * 9995) return "100%";
  if (n * 1000 < d) return "<0.1%";
  if (n * 10 < d) {
    // Rounds in tenths of a percent: 1 of 24 gives 1000 / 24, rounded to 42, shown as "4.2%".
    u128 tenths = round_even(n * 1000, d);
    return u128_text(tenths / 10) + "." + u128_text(tenths % 10) + "%";
  }
  return u128_text(round_even(n * 100, d)) + "%";
}

nlohmann::json number_json(double v) {
  // Below 1e15 a double holds whole numbers exactly and the cast can't overflow. NaN and infinity
  // fail the first test and stay doubles, which nlohmann dumps as null.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

// Unknown bpm, key, tr and secs are sent as null so that the field is present, while `gone`,
// `cues` and `ncue` are left out until they are set.
nlohmann::json to_json(const ResultRow& r, bool with_grp) {
  nlohmann::json j = nlohmann::json::object();
  j["vgrp"] = text(r.vgrp);
  j["below_min"] = r.below_min;
  j["bpm"] = r.bpm ? number_json(*r.bpm) : nlohmann::json();
  j["key"] = r.key ? text(*r.key) : nlohmann::json();
  j["kbps"] = r.kbps;
  j["name"] = text(r.name);
  j["dir"] = text(r.dir);
  j["quality"] = text(r.quality);
  j["exact_of"] = text(r.exact_of);
  j["prot"] = r.prot;
  j["size"] = r.size;
  nlohmann::json labels = nlohmann::json::array();
  for (const auto& l : r.labels) labels.push_back(text(l));
  j["labels"] = std::move(labels);
  if (with_grp) j["grp"] = text(r.grp);
  j["keeper"] = text(r.keeper);
  j["ext"] = text(r.ext);
  j["title"] = text(r.title);
  j["tr"] = r.tr ? nlohmann::json::array({number_json(r.tr->first), number_json(r.tr->second)})
                 : nlohmann::json();
  j["extra"] = r.extra;
  j["best"] = r.best;
  j["fake320"] = r.fake320;
  j["artist"] = text(r.artist);
  j["album"] = text(r.album);
  j["sbpm"] = r.sbpm;
  j["gn"] = text(r.gn);
  j["secs"] = r.secs ? nlohmann::json(*r.secs) : nlohmann::json();
  if (r.gone) j["gone"] = true;
  if (!r.cues.is_null()) j["cues"] = r.cues;
  // Once `cues` is known the count goes along even at 0, which tells "no cues" from "not read
  // yet".
  if (!r.cues.is_null() || r.ncue != 0) j["ncue"] = r.ncue;
  return j;
}

nlohmann::json to_json(const ZipEntry& z) {
  return {{"name", text(z.name)}, {"path", text(z.path)}, {"size", z.size},
          {"songs", z.songs},     {"new", z.fresh},       {"status", z.status},
          {"label", text(z.label)}, {"capped", z.capped}};
}

// Rows marked gone stay in `files`, because the tab ids are positions in that array.
nlohmann::json to_json(const ResultData& d) {
  nlohmann::json j = nlohmann::json::object();
  j["root"] = text(d.root);
  nlohmann::json zips = nlohmann::json::array();
  for (const auto& z : d.zips) zips.push_back(to_json(z));
  j["zips"] = std::move(zips);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& r : d.files) files.push_back(to_json(r, true));
  j["files"] = std::move(files);
  nlohmann::json tabs = nlohmann::json::array();
  for (const auto& t : d.tabs) tabs.push_back({{"id", t.id}, {"name", t.name}, {"ids", t.ids}});
  j["tabs"] = std::move(tabs);
  j["dupe_bytes"] = d.dupe_bytes;
  j["min_kbps"] = d.min_kbps;
  j["fake_checked"] = d.fake_checked;
  j["genre"] = d.genre;
  j["quick"] = d.quick;
  return j;
}

namespace {

// Puts a comma unless an object has just been opened, so `out` must not be empty and must end in
// "{" or a finished value. The key is written unescaped and must need no escaping.
void put_key(std::string& out, const char* key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}
void put_str(std::string& out, const char* key, const std::string& v) {
  put_key(out, key);
  append_json_string(out, v);
}
void put_bool(std::string& out, const char* key, bool v) {
  put_key(out, key);
  out += v ? "true" : "false";
}
void put_num(std::string& out, const char* key, double v) {
  put_key(out, key);
  out += number_text(v);
}
void put_int(std::string& out, const char* key, long long v) {
  put_key(out, key);
  out += std::to_string(v);
}
void put_null(std::string& out, const char* key) {
  put_key(out, key);
  out += "null";
}

}  // namespace

// Writes by hand what to_json builds as a tree: a field added there has to be added here, with the
// same rule for when it is sent.
void append_json(std::string& out, const ResultRow& r, bool with_grp) {
  out += '{';
  put_str(out, "vgrp", r.vgrp);
  put_bool(out, "below_min", r.below_min);
  if (r.bpm) put_num(out, "bpm", *r.bpm);
  else put_null(out, "bpm");
  if (r.key) put_str(out, "key", *r.key);
  else put_null(out, "key");
  put_int(out, "kbps", r.kbps);
  put_str(out, "name", r.name);
  put_str(out, "dir", r.dir);
  put_str(out, "quality", r.quality);
  put_str(out, "exact_of", r.exact_of);
  put_bool(out, "prot", r.prot);
  // `size` is unsigned 64-bit and put_int takes a signed value, so it is written directly.
  put_key(out, "size");
  out += std::to_string(r.size);
  put_key(out, "labels");
  out += '[';
  for (size_t i = 0; i < r.labels.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, r.labels[i]);
  }
  out += ']';
  if (with_grp) put_str(out, "grp", r.grp);
  put_str(out, "keeper", r.keeper);
  put_str(out, "ext", r.ext);
  put_str(out, "title", r.title);
  put_key(out, "tr");
  if (r.tr) out += "[" + number_text(r.tr->first) + "," + number_text(r.tr->second) + "]";
  else out += "null";
  put_bool(out, "extra", r.extra);
  put_bool(out, "best", r.best);
  put_bool(out, "fake320", r.fake320);
  put_str(out, "artist", r.artist);
  put_str(out, "album", r.album);
  put_bool(out, "sbpm", r.sbpm);
  put_str(out, "gn", r.gn);
  if (r.secs) put_int(out, "secs", *r.secs);
  else put_null(out, "secs");
  if (r.gone) put_bool(out, "gone", true);
  if (!r.cues.is_null()) {
    put_key(out, "cues");
    // The replace handler swaps ill-formed UTF-8 for replacement characters; the default handler
    // would throw in the middle of the reply.
    out += r.cues.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!r.cues.is_null() || r.ncue != 0) put_int(out, "ncue", r.ncue);
  out += '}';
}

// Appends straight to one string, so the caller gets the text without a tree of the rows being
// built. Only small parts, such as a zip entry or the genre summary, go through nlohmann.
std::string dump_json(const ResultData& d, const nlohmann::json& extra) {
  std::string out;
  out.reserve(d.files.size() * 512 + 4096);  // a row is a few hundred bytes of text
  out += '{';
  put_str(out, "root", d.root);
  put_key(out, "zips");
  out += '[';
  for (size_t i = 0; i < d.zips.size(); ++i) {
    if (i) out += ',';
    out += to_json(d.zips[i]).dump();
  }
  out += ']';
  put_key(out, "files");
  out += '[';
  for (size_t i = 0; i < d.files.size(); ++i) {
    if (i) out += ',';
    append_json(out, d.files[i], true);
  }
  out += ']';
  put_key(out, "tabs");
  out += '[';
  for (size_t i = 0; i < d.tabs.size(); ++i) {
    const auto& t = d.tabs[i];
    if (i) out += ',';
    out += '{';
    put_str(out, "id", t.id);
    put_str(out, "name", t.name);
    put_key(out, "ids");
    out += '[';
    for (size_t k = 0; k < t.ids.size(); ++k) {
      if (k) out += ',';
      out += std::to_string(t.ids[k]);
    }
    out += "]}";
  }
  out += ']';
  put_key(out, "dupe_bytes");
  out += std::to_string(d.dupe_bytes);
  put_int(out, "min_kbps", d.min_kbps);
  put_bool(out, "fake_checked", d.fake_checked);
  put_key(out, "genre");
  out += d.genre.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  put_bool(out, "quick", d.quick);
  // The comma can be written without a check because the document's own fields come first. Keys in
  // `extra` must differ from those, as repeats aren't filtered out; an `extra` that isn't an
  // object is ignored.
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      out += ',';
      append_json_string(out, k);
      out += ':';
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  out += '}';
  return out;
}

}  // namespace ov
