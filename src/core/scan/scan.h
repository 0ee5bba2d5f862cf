// The scan driver: walk, read every song on a pool of reading threads (records kept in
// walk order), consult the scan cache, then hash and group. Strictly read-only towards the
// scanned folder. Publishes its phases in the shared progress record.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "core/scan/records.h"
#include "core/scan/walk.h"

namespace ov {

/// Number of reading threads.
inline constexpr int WORKERS = 8;
/// Real reads after which the drive's speed is judged.
inline constexpr long long SLOW_SAMPLE = 300;
/// Below this many files per second the drive counts as slow.
inline constexpr double SLOW_FILES_PER_SEC = 120;
inline constexpr const char* SLOW_NOTE =
    "Slow drive detected. Scanning from your fastest drive is quicker.";

struct ScanOptions {
  std::set<std::string> find;     // FIND_CHOICES keys reported in hits
  int min_kbps = 0;               // 0: no minimum
  bool progress = true;           // "  scanned {n} files..." on standard error every 5000
  bool use_cache = true;
  bool read_genres = true;
  std::filesystem::path cache_home;  // empty: OV_HOME
};

/// Scans `root`. Throws Cancelled when the cancel flag is seen.
ScanResult scan(const std::string& root, const ScanOptions& opts);

/// Builds one record for a walked file (status, cache, readers). Absent when the file's
/// status cannot be read. `dir_fd`, when not -1, is the job's folder open (O_PATH will do):
/// the file is looked up in it. Exposed for tests.
class ScanCache;
std::optional<FileRecord> read_record(const WalkJob& job, ScanCache* cache, bool read_genres, int dir_fd = -1);

}  // namespace ov
