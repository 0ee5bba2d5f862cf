// What the reading phase found per file, keyed by path and checked against size and
// modification time, so a rescan reads only new or changed files. Lives in the support
// folder, never on a music drive. Entries keep insertion order (a vector) with a hash
// index for lookups: the file may hold 600,000 entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov {

/// The values a cache entry answers.
struct CachedFacts {
  std::optional<int> kbps;
  std::string quality;
  std::optional<double> bpm;
  std::optional<std::string> key;
  std::string artist;
  std::string album;
  std::optional<std::string> genre;  // absent when genres were not read
  bool sbpm = false;
};

class ScanCache {
 public:
  static constexpr size_t MAX_ENTRIES = 600000;

  /// Opens the cache in `home` (OV_HOME when empty) for a scan of `scan_root`. Disabled
  /// when the cache folder lies inside the scanned folder or PWK_NO_SCAN_CACHE is set.
  explicit ScanCache(std::filesystem::path home = {}, std::filesystem::path scan_root = {});

  bool enabled() const { return enabled_; }
  /// Where the entry for `path` is, whatever its size and time; counts nothing. Thread-safe.
  std::optional<size_t> find(const std::string& path) const;
  /// The cached facts when size and time match; counts a hit or a miss. Thread-safe.
  std::optional<CachedFacts> get(const std::string& path, uint64_t size, int64_t mtime_ns);
  /// The same for the entry find() gave (none: a miss), without looking the path up again.
  std::optional<CachedFacts> get_at(std::optional<size_t> at, uint64_t size, int64_t mtime_ns);
  /// Stores a file's facts. Thread-safe.
  void put(const std::string& path, uint64_t size, int64_t mtime_ns, const CachedFacts& f);
  /// Prunes entries under `root` not looked up in this scan (none when `root` is empty),
  /// trims to MAX_ENTRIES and writes the file atomically. True when the file is current.
  bool save(const std::string& root = {});
  long long hits() const;
  long long misses() const;
  size_t size() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    CachedFacts facts;
    bool seen = false;  // looked up or stored in this scan
    bool dead = false;  // pruned; dropped when the file is written
  };
  void load();
  std::string serialise() const;

  std::filesystem::path home_, file_;
  bool enabled_ = false;
  bool changed_ = false;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  long long hits_ = 0, misses_ = 0;
};

}  // namespace ov
