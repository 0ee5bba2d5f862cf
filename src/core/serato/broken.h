// The broken-track finder: the tracks one _Serato_ folder's database V2 and crates name
// that are missing, empty or unreadable on disk, a proposed copy of each found elsewhere on
// the same drive by file name, and the three outcomes: a CSV report, a crate listing the
// broken entries, and (confirmed, Serato closed, after a verified zip backup) a relink of
// the broken entries to their copies. The check and the report never write to Serato.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/app.h"

namespace ov::serato {

/// Crate of the broken entries; never read back as a source, so its entries do not count twice.
inline constexpr std::string_view BROKEN_CRATE = "Orvanta - Broken";
/// Files seen before the drive walk stops; past it a search is incomplete.
inline constexpr size_t INDEX_LIMIT = 2'000'000;
/// Audio decoded per file by the deep check.
inline constexpr int DECODE_SECONDS = 8;

/// The label of a reason key ("missing", "zero-byte", "unreadable", "serato-missing",
/// "serato-corrupt"); the key itself when unknown.
std::string reason_label(std::string_view key);

/// Whether the first bytes look like the format the extension claims. Unknown extensions pass.
bool header_ok(const std::string& path);
/// Whether ffmpeg decodes the first `seconds` of the file without error; absent without an
/// ffmpeg (empty `ffmpeg`: looked up as the scan does). Stops early when `abort` turns true.
std::optional<bool> decode_ok(const std::string& path, const std::string& ffmpeg = {}, int seconds = DECODE_SECONDS,
                              const std::atomic<bool>* abort = nullptr);
/// The reason key of a file, or absent when it is fine. Deep adds the decode test.
std::optional<std::string> classify(const std::string& path, bool deep, const std::string& ffmpeg = {});

/// Where one stored path is referenced and how Serato flags it.
struct LibraryRef {
  std::vector<std::string> sources;  // "Library" or a crate's display name, once per reference
  bool missing = false;              // bmis in database V2
  bool corrupt = false;              // bcrt in database V2
};
struct LibraryRefs {
  std::vector<std::string> order;  // stored paths (NFC), in the order first met
  std::unordered_map<std::string, LibraryRef> refs;
  std::vector<std::string> errors;  // "{file}: {kind}" of files that failed to read
};
/// Every stored path of the folder's database V2 and crates (except the broken crate).
LibraryRefs library_refs(const std::string& home);

struct DriveFile {
  std::string path;  // as the file system gave it (a decomposed name stays decomposed)
  uint64_t size = 0;
};
struct DriveIndex {
  std::unordered_map<std::string, std::vector<DriveFile>> by_name;  // NFC lower-cased name -> files
  bool complete = true;  // false when the walk stopped at its limit
  size_t seen = 0;       // files seen
};
/// The files under `root` whose NFC lower-cased name is among `names` (given in that form).
/// Links to folders, dot folders, _Serato_ folders and skip_dir() folders are not entered;
/// at "/" neither are the system's own top folders. Stops after `limit` files, or when
/// `cancel` is set (Cancelled).
DriveIndex index_drive(const std::string& root, const std::vector<std::string>& names, size_t limit = INDEX_LIMIT,
                       const CancelFlag* cancel = nullptr);

struct Pick {
  std::optional<std::string> path;
  std::string note;
};
/// The copy to relink to: the first (by path) of the healthy candidates when they all have
/// one size; none when there is no healthy one or their sizes differ.
Pick pick_candidate(const std::vector<DriveFile>& cands, bool deep, const std::string& ffmpeg = {});

struct BrokenEntry {
  std::string rel;     // stored path as Serato holds it (NFC)
  std::string path;    // absolute path (NFC)
  std::string reason;  // reason key
  std::string label;
  std::vector<std::string> sources;  // distinct, sorted
  std::string serato_flag;  // "missing", "corrupt" or empty
  std::optional<std::string> candidate;  // absolute path of the copy, exactly as on disk
  std::string candidate_rel;             // its stored form, exactly as on disk
  std::string note;
  long long ncands = 0;  // files of the same name found elsewhere
};

struct BrokenReport {
  std::string home, root;
  long long total = 0;  // distinct stored paths referenced
  std::vector<BrokenEntry> broken;  // by reason key, then lower-cased path
  std::map<std::string, long long> counts;  // reason key -> entries
  std::vector<std::string> errors;
  long long relinkable = 0;
  bool deep = false;
  bool search_complete = true;  // false: the drive walk stopped at its limit, no relink offered
};

struct CheckOptions {
  bool deep = false;
  std::string ffmpeg;       // deep mode: the ffmpeg to run; empty looks one up
  std::string search_root;  // where copies are searched; empty: the drive root
  size_t limit = INDEX_LIMIT;
  const CancelFlag* cancel = nullptr;  // polled between files; Cancelled when set
  /// Called after each referenced file is tested: (done, total).
  std::function<void(long long, long long)> progress;
};
/// Checks one _Serato_ folder. Throws Cancelled when the cancel flag is set.
BrokenReport scan_broken(const std::string& home, const CheckOptions& opts = {});

/// The report as CSV (UTF-8, CR LF, every cell spreadsheet-safe).
std::string report_csv(const BrokenReport& report);
/// Writes report_csv to `path` (its folder made). Throws std::system_error.
std::string export_report(const BrokenReport& report, const std::string& path);

struct BrokenCrateResult {
  bool ok = false;
  std::string crate;   // BROKEN_CRATE
  long long n = 0;     // entries listed
  std::string backup;  // zip made first
  bool running = false;
  std::string error;
};
/// Writes Subcrates/Orvanta - Broken.crate listing every broken stored path, after a backup.
BrokenCrateResult write_broken_crate(const BrokenReport& report, bool confirmed);

struct FixResult {
  bool ok = false;
  long long relinked = 0;  // stored paths that changed in at least one Serato file
  long long entries = 0;   // path records rewritten
  std::vector<std::string> files;  // changed Serato files, relative to the _Serato_ folder
  std::vector<std::string> skipped;  // stored paths left as they were, with why
  std::string backup;
  std::string error;  // the sentence for the user; it names what changed when something did
};
/// Relinks every broken entry with a candidate, in database V2 and the crates and smart
/// crates, clearing Serato's flags of the relinked tracks. `running` replaces the Serato test.
FixResult fix_relinks(const BrokenReport& report, bool confirmed, std::optional<bool> running = std::nullopt);

/// database V2 bytes with the bmis and bcrt values of the tracks whose first pfil is in
/// `paths` (NFC) set to zero bytes; nothing else moves. Throws DamagedFile.
std::string clear_flags(std::string_view bytes, const std::vector<std::string>& paths);

}  // namespace ov::serato
