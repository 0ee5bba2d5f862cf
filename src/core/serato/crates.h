// Crates and database V2 as this program reads and writes them, and where the _Serato_
// folders are. Only `otrk` records and their path and flag fields are interpreted; every
// other record is left to Serato.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ov::serato {

inline constexpr std::string_view CRATE_VRSN = "1.0/Serato ScratchLive Crate";
inline constexpr std::string_view DB_VRSN = "2.0/Serato Scratch LIVE Database";
/// Crates are read whole; a longer one is read in part and so fails as damaged.
inline constexpr size_t CRATE_READ_MAX = 50'000'000;

/// Stored paths of every `ptrk` of every top-level `otrk`, in order. Throws DamagedFile.
std::vector<std::string> parse_crate(std::string_view bytes);
/// A crate file holding the given stored paths (written in NFC).
std::string build_crate(const std::vector<std::string>& paths);

struct DbEntry {
  std::string rel;       // stored path, NFC
  bool missing = false;  // Serato marked the file missing (bmis)
  bool corrupt = false;  // Serato marked the file corrupt (bcrt)
};
/// One entry per top-level `otrk` with a non-empty `pfil`, in file order. Throws DamagedFile.
std::vector<DbEntry> parse_database(std::string_view bytes);
/// A minimal database V2 image with one `otrk` per track.
std::string build_database(const std::vector<DbEntry>& tracks);

/// A crate's display name from its file name: ".crate" dropped, "%%" shown as " / ".
std::string crate_display_name(std::string_view file_name);

/// The _Serato_ folders serving `paths`, plus ~/Music/_Serato_; existing folders only, sorted.
std::vector<std::string> find_serato_homes(const std::vector<std::string>& paths);
/// Every _Serato_ folder in sight: `extra` and ~/Music/_Serato_ when they exist (absolute),
/// and <drive>/_Serato_ of every mounted drive; sorted, without repeats.
std::vector<std::string> find_homes(const std::vector<std::string>& extra);

struct CrateSig {
  std::string home;  // the _Serato_ folder
  std::string file;  // crate file name
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const CrateSig&) const = default;
};
/// Metadata of every .crate file in each home's Subcrates (homes in the given order, files by
/// name); unreadable folders and files are left out. Reads no crate.
std::vector<CrateSig> crates_signature(const std::vector<std::string>& homes);

struct CrateListing {
  std::string name;  // display name
  long long n = 0;   // tracks
  long long dupes = 0;  // tracks among the flagged paths
  std::string file;  // crate file name
  std::string home;  // its _Serato_ folder
  std::vector<std::string> paths;  // absolute NFC paths of its tracks
};
/// Every readable, undamaged crate in each home's Subcrates, files sorted by name.
std::vector<CrateListing> serato_crates(const std::vector<std::string>& homes,
                                        const std::vector<std::string>& flagged);

}  // namespace ov::serato
