// Zip backups of a _Serato_ folder (database V2, Subcrates, SmartCrates, History), made and
// verified before anything in Serato's library changes; their listing, pruning and restore;
// and the review crate that lets the user audition flagged copies inside Serato.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ov::serato {

/// Backups kept in all, across all drives.
inline constexpr size_t SERATO_KEEP = 10;
inline constexpr std::string_view BACKUP_MANIFEST = "pellwick-backup.json";
inline constexpr std::string_view REVIEW_CRATE = "Pellwick Review";

/// SeratoBackups in the settings folder, shared by all drives.
std::filesystem::path backups_dir();

struct BackupResult {
  std::string zip;    // the new zip; also set when only the pruning after it failed
  std::string error;  // empty on success
  bool no_database = false;  // the folder has no database V2: nothing to back up
  bool ok() const { return error.empty(); }
};
/// Zips the folder's library files, verifies the zip (every member read back and its CRC
/// checked, every file present at its current size), then prunes old zips except this one
/// and `keep_also`. A failure before the zip is in place leaves no zip and no temporary file.
BackupResult backup_serato(const std::string& home, const std::set<std::string>& keep_also = {});

struct BackupEntry {
  std::string path;
  std::string name;  // file name
  std::string home;  // from the manifest; empty when it cannot be read
  uint64_t size = 0;
  std::string made;  // local modification time, "%Y-%m-%d %H:%M"
};
/// Every .zip in the backup folder, newest first (descending name); empty without the folder.
std::vector<BackupEntry> list_serato_backups();
/// Deletes the backups after the first SERATO_KEEP listed, except `keep_also`. Returns the
/// error of a zip that could not be deleted, empty when all went well.
std::string prune_backups(const std::set<std::string>& keep_also);

struct RestoreResult {
  bool ok = false;
  std::string home;
  long long files = 0;   // files restored
  long long skipped = 0; // members left out: not a library file, or no real folder to go in
  std::string safety;    // zip of the state before the restore; empty when there was none
  std::string error;     // the refusal, for the user
};
/// Restores a listed backup into the _Serato_ folder named by its manifest, after a safety
/// backup of the present state. That folder must be the _Serato_ folder the program serves
/// for its drive (serato_home_for), else nothing is written. Only `database V2` and files
/// under Subcrates, SmartCrates and History are written, each through real folders (no
/// link) of that folder; other members are skipped, and other files of the folder stay. REQUIRES: `confirmed` is the user's
/// explicit yes (the route passes true only for a JSON true). Throws std::system_error when
/// a file cannot be written once writing has begun.
RestoreResult restore_serato_backup(const std::string& zip, bool confirmed);

struct ReviewResult {
  bool ok = false;
  std::string crate;   // REVIEW_CRATE
  long long n = 0;     // tracks written
  std::string backup;  // zip made first
  bool running = false;  // Serato is running now (it must restart to see the crate)
  std::string error;   // the sentence for the user when !ok
};
/// Writes Subcrates/Pellwick Review.crate in `home` (default: the _Serato_ folder of the first
/// path) with the paths on that folder's drive, after a backup of the folder. Replaces only
/// this crate.
ReviewResult write_review_crate(const std::vector<std::string>& paths, const std::string& home,
                                bool confirmed);

}  // namespace ov::serato
