// One scanned file and the result of a scan. A record's position in
// ScanResult::records is its file id everywhere downstream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov {

/// Bitrate that stands for a lossless file in a record.
inline constexpr int LOSSLESS_KBPS = 9999;

struct FileRecord {
  std::string path;  // walked folder joined with the name, bytes as the file system gave them
  std::string name;  // file name with extension
  std::string ext;   // lower case, with the dot
  uint64_t size = 0;
  std::vector<std::string> labels;
  std::optional<double> bpm;
  std::optional<std::string> key;  // at most 6 characters; never empty when present
  std::optional<int> kbps;         // 9999 for lossless
  std::string quality;             // "lossless", "{k} kbps CBR|VBR", "{k} kbps", "unknown"
  std::string title;               // base title for version grouping; may be empty
  std::string artist;              // at most 120 characters
  std::string album;               // at most 120 characters
  bool sbpm = false;               // BPM from Serato's own analysis
  std::optional<std::string> genre;  // raw genre; absent when genres were not read
  std::optional<std::string> exact_dupe_of;       // extra members of an exact group: keeper's path
  std::optional<std::string> lower_quality_than;  // lower-bitrate versions: head's path
  bool multi_version = false;
  std::vector<std::string> hits;
  bool below_min = false;
  std::optional<bool> fake320;  // present once the fake-320 check looked at the file
};

struct ScanResult {
  std::vector<FileRecord> records;                // walk order
  std::vector<std::vector<size_t>> exact_groups;  // record ids, keeper first
  std::vector<std::vector<size_t>> version_groups;  // record ids, head first
  double seconds = 0;
};

}  // namespace ov
