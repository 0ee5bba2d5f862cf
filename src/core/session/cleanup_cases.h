// The clean-up use cases of the loaded scan: the preview of a move, the clean-up itself
// (move to the holding folder, trash, delete), undo of the newest or of every clean-up on
// this scan, the History page's undo of any earlier file or session, the restore of a
// Serato backup and the protect count. Each takes a request struct and answers a result
// struct; the HTTP layer only parses and shapes. One eligibility rule decides which files
// a move plan, the trash and a delete may touch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/moves/journal.h"
#include "core/moves/names.h"
#include "core/serato/backups.h"
#include "core/session/session.h"

namespace ov::session {

inline constexpr const char* PROTECTED_ALL =
    "Those songs are intros or outros, and Protect my intros is on, so they were not touched.";
inline constexpr const char* BOTH_BOXES = "Both confirmation boxes must be checked.";
inline constexpr const char* TRASH_FAILED = "could not be moved to the Trash";
inline constexpr const char* FAKE320_BETA = "Fake 320 is in beta. Check and clean one song at a time.";

struct CleanupRequest {
  std::vector<long long> ids;  // in range, ascending, without repeats
  std::string mode;            // "move", "trash", "delete" (the preview ignores it)
  std::string folder;          // the holding folder's name
  // The delete dialog's two boxes ("I reviewed every selected file", "I understand this
  // cannot be undone"): a delete needs both.
  bool confirmed = false;
  bool understood = false;
  bool copy_cues = false;  // copy cleared copies' cue points into the kept copies first
};

struct PreviewResult : Outcome {
  moves::MovePlan plan;
  long long protected_n = 0;
  bool all_protected = false;
  long long cue_files = 0, cue_copy = 0, cue_lost = 0;
  std::vector<std::string> skipped_why;  // distinct reasons, sorted
};

struct CleanupResult : Outcome {
  bool bad_mode = false;       // not move, trash or delete
  bool all_protected = false;  // every id was protected: nothing was tried
  std::vector<long long> done;
  long long failed = 0;
  std::string why;   // the first failure's or skip's reason
  std::vector<std::pair<long long, std::string>> reasons;  // every id not cleared, with its reason
  std::string dest;  // the holding folder of a move
  uint64_t bytes = 0, freed = 0;
  long long relinked = 0, protected_n = 0;
  long long cues_copied = 0;
};

struct UndoRecentResult : Outcome {
  bool nothing = false;  // no clean-up of this scan left to undo
  std::vector<long long> restored;
  long long count = 0, failed = 0, left = 0, serato = 0;
  long long cues_restored = 0;
  std::string why;
};

struct HistoryUndoRequest {
  std::string file;     // one move's id, or
  std::string session;  // every move of a session
};

struct HistoryUndoResult : Outcome {
  moves::UndoResult undo;
  std::vector<long long> ids;  // files of the loaded scan that came back
};

struct RestoreResult : Outcome {
  serato::RestoreResult restore;
};

/// The move plan with the Serato dry-run count, after the protection filter.
/// REQUIRES: scan.data and scan.view are set.
PreviewResult preview_cleanup(Session& s, const LoadedScan& scan, const CleanupRequest& req);
/// Moves, trashes or deletes the eligible files; marks them gone in the view.
/// REQUIRES: scan.data and scan.view are set.
CleanupResult run_cleanup(Session& s, LoadedScan& scan, const CleanupRequest& req);
/// Undoes the newest clean-up of the scan's session, or all of them.
UndoRecentResult undo_recent(Session& s, LoadedScan& scan, bool all);
/// Undoes one earlier move or a whole session from the History page.
HistoryUndoResult undo_history(Session& s, const HistoryUndoRequest& req);
/// Restores a Serato backup zip (only with `confirmed`).
RestoreResult restore_backup(Session& s, const std::string& zip, bool confirmed);

/// Undoable batches of the scan's journal session (0 without one).
long long undo_count(Session& s, const LoadedScan* scan);
/// Backup zips made for the scan's journal session.
std::vector<std::string> session_backups(Session& s, const LoadedScan* scan);
/// Protected files that a clean-up could otherwise touch.
long long protected_count(const LoadedScan& scan);

}  // namespace ov::session
