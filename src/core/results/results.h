// The results document of one scan: one compact row per scanned file (its position is
// the file id), the result categories with the ids of their files, and a few totals.
// Rows hold plain values; JSON is made only when a reply is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/downloads/zips.h"
#include "core/scan/records.h"

namespace ov {

/// Bitrate that stands for a lossless file in a row.
inline constexpr int ROW_LOSSLESS_KBPS = 2000;

struct ResultRow {
  std::string name;
  std::string dir;       // folder of the file
  std::string ext;
  std::string quality;
  std::string title;
  std::string artist;
  std::string album;
  std::string gn;        // genre bucket; empty when none or genres were not read
  std::string vgrp;      // better version's path (its own path for the better version)
  std::string exact_of;  // kept file's path for an exact extra copy
  std::string grp;       // exact group: the kept file's path, for keeper and extras
  std::string keeper;    // file name of the file this one is a copy of
  std::optional<std::string> key;
  std::vector<std::string> labels;  // without "edit"
  uint64_t size = 0;
  std::optional<double> bpm;
  std::optional<std::pair<double, double>> tr;  // transition (from, to) BPMs
  std::optional<long long> secs;                 // estimated length
  int kbps = 0;  // ROW_LOSSLESS_KBPS for lossless
  bool below_min = false;
  bool prot = false;
  bool extra = false;
  bool best = false;
  bool fake320 = false;
  bool sbpm = false;
  bool gone = false;  // cleared away by a clean-up; set by the result view
  // Filled later by the cue index; sent only once set.
  nlohmann::json cues;  // null until known
  int ncue = 0;
};

struct ResultTab {
  std::string id;
  std::string name;
  std::vector<uint32_t> ids;  // record order
};

struct ResultData {
  std::string root;
  std::vector<ZipEntry> zips;
  std::vector<ResultRow> files;
  std::vector<ResultTab> tabs;
  uint64_t dupe_bytes = 0;
  int min_kbps = 0;
  bool fake_checked = false;
  nlohmann::json genre;  // genre summary, null when no genre tags were read
  bool quick = false;
};

/// One result category: id and the name shown.
struct TabDef {
  const char* id;
  const char* name;
};
/// The result categories, in the order they are shown ("zips" is added after them).
extern const std::vector<TabDef> TABS;

/// The genre summary of a scan and every record's genre bucket (same order as `records`).
struct GenreSummary {
  nlohmann::json summary;            // null: no summary
  std::vector<std::string> buckets;  // empty: every bucket empty
};
/// The genre breakdown of the records (genre.h): the summary and every record's bucket,
/// by its tag or else by its folder names below `root`.
GenreSummary genre_summary(const std::string& root, const std::vector<FileRecord>& records);

/// The results document of a scan: rows in record order, the categories that apply, the
/// zip listing of the last scan. Yields the processor every 2,000 records.
ResultData build_data(const std::string& root, const std::vector<FileRecord>& records,
                      uint64_t dupe_bytes, int min_kbps = 0, bool quick = false);

/// A share as shown beside byte totals: "0%", "<0.1%", "4.2%", "12%", "100%".
/// Computed on the exact decimal values of the two numbers.
std::string pct_label(double part, double total);

/// A number as JSON: whole values as integers (128), others as the shortest decimal (127.5).
nlohmann::json number_json(double v);

/// A row as sent to the pages; `grp` only when `with_grp`. Texts that are not valid UTF-8
/// are sent with replacement characters.
nlohmann::json to_json(const ResultRow& row, bool with_grp);
/// The whole document (root, zips, files with `grp`, tabs with ids, totals).
nlohmann::json to_json(const ResultData& data);
/// A zip download as sent to the pages.
nlohmann::json to_json(const ZipEntry& zip);

/// The same row JSON as `to_json`, appended as text.
void append_json(std::string& out, const ResultRow& row, bool with_grp);
/// The whole document as JSON text, written directly: a JSON tree of a large library
/// costs several times the document's own memory. The fields of `extra` (an object) are
/// added after the document's own.
std::string dump_json(const ResultData& data, const nlohmann::json& extra = nlohmann::json::object());

}  // namespace ov
