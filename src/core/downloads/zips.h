// Zip listing: record-pool downloads kept as zips next to the music. At the end of every
// scan each zip's directory is read (never its contents) to tell how many of its songs
// are already in the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/app.h"
#include "core/scan/records.h"

namespace ov {

inline constexpr size_t MAX_ZIPS = 5000;          // zips listed per scan
inline constexpr size_t MAX_ZIP_ENTRIES = 20000;  // directory entries looked at per zip

struct ZipEntry {
  std::string name;  // the zip's file name
  std::string path;
  uint64_t size = 0;
  long long songs = 0;
  long long fresh = 0;  // song entries not in the library ("new")
  std::string status = "unreadable";  // green, yellow, red, empty, unreadable
  std::string label = "can't read";
  bool capped = false;
};

/// Lower-cased, every run of characters other than a-z and 0-9 one space, trimmed.
std::string normalise(std::string_view text);
/// The last part of a name (either slash), without extension, normalised.
std::string norm_name(std::string_view name);

/// One zip's entry; never fails. `library` holds the normalised names of the scanned files
/// (sorted, for binary search).
ZipEntry inspect_zip(const std::string& path, const std::vector<std::string>& library);

/// The zips under `root`, sorted by path, at most MAX_ZIPS. Stops early (without failing)
/// when `cancel` is set.
std::vector<ZipEntry> find_zips(const std::string& root, const std::vector<FileRecord>& records,
                                const CancelFlag* cancel = nullptr);

/// The zip listing of the most recent scan.
std::vector<ZipEntry> last_zips();
void set_last_zips(std::vector<ZipEntry> zips);

}  // namespace ov
