// Fake-320 detection: an MP3 that claims 320 kbps but was encoded from a lower bitrate has
// its spectrum cut off at 16 to 19 kHz. We measure six narrow bands between 15 and 21 kHz
// in short windows with ffmpeg, judge each window, and flag a file only when the windows
// agree. Verdicts are kept per path, size and time in fake320_cache.json so an unchanged
// library needs no measurement at all.
#pragma once

#include <array>
#include <atomic>
#include <unordered_map>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/records.h"

namespace ov {

inline constexpr int FAKE_WORKERS = 3;
inline constexpr int F_WIN_S = 3;

using Levels = std::array<double, 6>;  // mean dB of bands A..F; -inf reads as -120

/// Verdict of one window: "fake", "real", "unsure", or absent (too quiet).
std::optional<std::string> window_verdict(const std::vector<double>& levels);
/// Verdict of a file from its windows' levels: "fake", "real" or "unsure".
std::string verdict320(const std::vector<std::vector<double>>& windows);

/// The three window starts (whole seconds) for a file of `size` bytes.
std::array<long long, 3> window_starts(uint64_t size);

/// Levels of the windows starting at `starts`, measured in one ffmpeg run; absent when the
/// run failed. `abort` stops a running measurement.
/// The ffmpeg command that measures the six band levels of the windows at `starts`.
std::vector<std::string> window_command(const std::string& path, const std::string& ffmpeg,
                                        const std::vector<long long>& starts);
std::optional<std::vector<std::vector<double>>> measure_windows(const std::string& path,
                                                                const std::string& ffmpeg,
                                                                const std::vector<long long>& starts,
                                                                const std::atomic<bool>* abort = nullptr);

/// Levels of all three windows, in one run.
std::optional<std::vector<std::vector<double>>> band_levels(const std::string& path,
                                                            const std::string& ffmpeg, uint64_t size);

struct Judgement {
  std::optional<std::string> verdict;  // absent when the measurement failed
  std::vector<std::vector<double>> levels;
};
/// Measures the first two windows, and the third only when they are unsure.
Judgement judge320(const std::string& path, const std::string& ffmpeg, uint64_t size,
                   const std::atomic<bool>* abort = nullptr);

/// The verdict file: insertion-ordered, keyed by path, size and modification time.
class VerdictFile {
 public:
  explicit VerdictFile(std::filesystem::path file);
  /// Loads the file; another format version or a damaged file reads as empty.
  void load();
  /// Prunes by half past 400,000 entries and writes atomically; errors are ignored.
  void save();
  const std::string* get(const std::string& key) const;
  void put(const std::string& key, const std::string& verdict);
  size_t size() const { return live_; }
  /// The key of a file: path, NUL, size, NUL, modification time in nanoseconds.
  static std::string key_for(const std::string& path, uint64_t size, int64_t mtime_ns);

 private:
  std::filesystem::path file_;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::vector<bool> dead_;
  std::unordered_map<std::string, size_t> index_;
  size_t live_ = 0;
};

/// Sets fake320 on the MP3s of 310 kbps or more among `records` and answers how many were
/// flagged fake; absent when the check did not run (no usable ffmpeg, or it decoded none of
/// five or more files). `verdict_home` is where fake320_cache.json lives (APP_HOME when
/// empty). Throws Cancelled.
std::optional<int> mark_fake320(std::vector<FileRecord*> records, int workers = FAKE_WORKERS,
                                const std::filesystem::path& verdict_home = {});

/// The records the window checks after a scan: members of its exact and version groups.
std::vector<FileRecord*> fake320_candidates(ScanResult& scan);

}  // namespace ov
