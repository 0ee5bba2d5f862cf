// Copying Serato's cue points from a copy being cleared into the copy that stays. Every
// kept file is saved byte for byte into a backup batch (CueBackups/<batch>/NNNNN.bin with a
// manifest written before the song is touched) so the write can be undone exactly; a write
// that fails puts the backup back before the next file. Undo restores from the last file to
// the first, checks each backup before it replaces anything, refuses a kept file that
// changed since the copy, and forgets an entry only after its restore verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/serato/cues.h"

namespace ov::serato {

inline constexpr const char* CUE_BACKUPS = "CueBackups";
inline constexpr const char* CUE_UNDO_SUFFIX = ".lmcue-undo";
inline constexpr const char* NO_CUE_BACKUP = "No cue backup for this cleanup.";
inline constexpr const char* KEPT_HAS_CUES = "the kept file has cues now";
inline constexpr const char* CUES_NOT_READ_BACK = "cues did not read back";

/// What the plan knows of one file of the loaded scan.
struct PlanFile {
  std::string grp;    // exact-copy group key; empty when the file is in none
  bool gone = false;  // cleared by an earlier clean-up
  // Cues or loops: known present, known absent, or unknown (unread, or unreadable: a file
  // that may hold cues is never written over).
  enum class Marks { none, some, unknown } marks = Marks::unknown;
  // The writer can put cues in it where Serato reads them (not Ogg, not raw AAC).
  bool writable = true;
};

struct CuePair {
  long long keep = 0, src = 0;
  bool operator==(const CuePair&) const = default;
};

/// One pair per exact-copy group of `cleared` that keeps exactly one member, when the kept
/// member is writable and holds no cues or loops and a cleared member has cues (full cue sets by id: the
/// source is the one with most cues, then most loops, then the lowest id).
std::vector<CuePair> plan_copy(const std::vector<PlanFile>& files, const std::vector<long long>& cleared,
                               const std::unordered_map<long long, CueSet>& full);

struct CopyRequest {
  std::vector<CuePair> pairs;
  std::vector<std::string> paths;   // current path by file id
  std::filesystem::path app_home;   // the batch folder is made under CueBackups here
  std::optional<std::string> batch; // made now when absent
  /// Called once the batch folder exists, before any song is written, so the caller can
  /// remember the batch even if a later step stops the copy.
  std::function<void(const std::string& batch)> on_batch;
};

struct CopyResult {
  std::optional<std::string> batch;  // absent when no file stayed backed up
  std::vector<long long> done;       // kept ids written
  std::vector<std::pair<long long, std::string>> failed;  // kept id, reason (at most 100 characters)
  // Kept files a failed write left changed because their restore failed too; the batch
  // keeps their backups and undo can retry them.
  std::vector<long long> unrestored;
};
/// Never throws; a failure of one pair is recorded and the next pair goes on.
CopyResult copy_cues(const CopyRequest& req);

struct CueUndoResult {
  long long restored = 0, failed = 0;
  std::vector<long long> keep;  // kept ids restored
  std::string error;            // NO_CUE_BACKUP when the batch has no readable manifest
  std::vector<std::string> reasons;  // why each failed entry failed
};
/// Restores every entry of a batch, the last first; deletes the batch folder when nothing
/// failed, else keeps the entries that failed for another try. Never throws.
CueUndoResult undo_cue_batch(const std::filesystem::path& app_home, const std::string& batch);

/// "YYYYMMDD-HHMMSS-" and the current nanoseconds modulo 1,000,000 (six digits).
std::string new_cue_batch_id();

/// Test seam: called before each step of a copy or an undo with the path it touches; a
/// non-zero answer fails the step with that error number.
///   backup: the kept file's bytes go to the batch; after_write: the song was replaced and
///   is being checked; restore: a backup goes back over the kept file.
enum class CopyStep { backup, after_write, restore };
using CopyFault = std::function<int(CopyStep, const std::string& path)>;
void set_cue_copy_fault_for_test(CopyFault hook);

}  // namespace ov::serato
