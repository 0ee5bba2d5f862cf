// Safe extraction of downloaded zips. A zip from the internet is hostile input: its entry
// names may climb out of the folder (`../`, absolute paths, drive letters), collide by
// letter case, point at links; its data may be longer than declared, fail its checksum or
// be encrypted. Every entry lands as one new file, created exclusively and without
// following links, inside one staging folder opened once; nothing else is ever written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/app.h"
#include "core/common/disk_steps.h"

namespace ov::downloads {

inline constexpr const char* STAGING = ".ov-sort-staging";

/// The file name an entry may be extracted under: the last part after either slash, or
/// absent when the entry is a folder, ".", "..", an AppleDouble "._" file or anything under
/// "__MACOSX". The name is fitted to the byte limit of move plans.
std::optional<std::string> staged_name(std::string_view entry);

/// Why `entry` is a symbolic link or a special file (from its Unix attributes), or null.
/// Exposed for tests.
struct EntryFacts {
  std::string name;       // the name inside the zip
  uint64_t size = 0;      // declared uncompressed size
  uint32_t crc = 0;
  bool encrypted = false;
  bool link = false;      // a symbolic link or another non-regular Unix file
  bool folder = false;
};

/// Disk steps of an extraction a test can fail: the free-space query answers the errno to
/// fail with; `write` fails one chunk's write (ENOSPC and EROFS stop the whole sort).
enum class ExtractStep { create, write, sync };
FaultSeam<ExtractStep>& extract_faults();
/// Test seam: the free bytes the space check sees for a folder (unset: statvfs).
void set_free_space_for_test(std::function<uint64_t(const std::string&)> fn);

/// Free bytes on the volume of `folder` (the nearest existing folder above it).
/// Throws std::system_error.
uint64_t free_bytes(const std::filesystem::path& folder);

/// The sentence refusing to extract `need` bytes into `folder` when they and the 64 MiB
/// margin do not fit, else empty. Throws std::system_error when the space cannot be read.
std::string space_problem(const std::filesystem::path& folder, uint64_t need);

/// Makes (when missing) and opens the staging folder `dest`/STAGING. Answers an open
/// descriptor of it, or -1 with `error` set: a staging path that is a link or not a folder
/// is refused, never followed or replaced.
int open_staging(const std::filesystem::path& dest, std::string& error);

struct StagedFile {
  std::string entry;  // name inside the zip
  std::string path;   // where it landed, relative to the staging folder: "<sub>/<name>"
  uint64_t size = 0;
};
struct DroppedEntry {
  std::string entry;
  std::string why;
};
struct ZipExtraction {
  std::vector<StagedFile> files;
  std::vector<DroppedEntry> dropped;  // entries wanted but not extracted, with the reason
  bool complete = false;   // every wanted entry landed
  bool cancelled = false;
  // The zip could not be opened, or the drive stopped taking data (full, read-only): in
  // the latter case `stop` is set and the caller ends the whole run.
  std::string error;
  bool stop = false;
};

/// Extracts the entries named in `wanted` (names as the zip lists them; every entry when
/// empty) of `zip` into a new folder `sub` under the open staging folder `staging_fd`.
/// Each file gets a name free by the NFC-plus-lower-case rule; its bytes stop at the
/// declared size and must match the declared CRC, or the partial file is removed and the
/// entry dropped with its reason. `after_entry` runs after every wanted entry. Never throws.
ZipExtraction extract_zip(const std::string& zip, int staging_fd, const std::string& sub,
                          const std::vector<std::string>& wanted, const CancelFlag* cancel = nullptr,
                          const std::function<void()>& after_entry = {});

/// The facts of every directory entry of `zip` (the first `limit`). Throws std::runtime_error
/// when the zip cannot be opened.
std::vector<EntryFacts> zip_directory(const std::string& zip, size_t limit);

/// What a zip (its directory `entries`) still holds of the extracted file at `path`:
/// `whole` when an entry that extracts under the file's name (or that name with a " (k)"
/// counter a clash added) has the file's size; `longer` when such an entry is longer, the
/// file then being a cut-off extraction of it; else `none`, also when the file is no plain file.
enum class ZipCopy { none, whole, longer };
ZipCopy zip_copy_of(const std::vector<EntryFacts>& entries, const std::string& path);

}  // namespace ov::downloads
