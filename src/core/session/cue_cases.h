// Cue points in the clean-up of the loaded scan: the check the Move, Trash and Delete dialogs
// warn with, the copy of a cleared copy's cue points into the kept copy (run only once the
// clean-up's own checks passed, its batch remembered on the scan as soon as it exists),
// and the undo of those copies: with the move batch they belong to, or on their own.
// What the files of the selection's groups hold comes from the scan's cue index where it
// read the file and the file has not changed since; any other file is read when asked, so
// a file that cannot be read counts as one that may hold cues and is never written over.
#pragma once

#include <string>
#include <vector>

#include "core/session/session.h"

namespace ov::session {

inline constexpr const char* SERATO_OPEN_CUES =
    "Close Serato first, then try again. Copying cue points while Serato is open can be overwritten.";
inline constexpr const char* SERATO_OPEN_CUE_UNDO = "Close Serato first, then try again.";
inline constexpr const char* NO_COPIED_CUES = "No copied cues to undo.";

struct CueCheck {
  long long files = 0;  // ids with cues or loops, or whose cues cannot be read
  long long copy = 0;   // kept files the copy would write
  long long lost = 0;   // songs whose only cued copies are cleared
  bool indexing = false;
};
/// REQUIRES: scan.data and scan.view are set; ids in range.
CueCheck cue_check(const LoadedScan& scan, const std::vector<long long>& ids);

struct CueCopyOutcome {
  std::string batch;  // the backup batch, empty when nothing stayed backed up
  long long copied = 0;
  std::vector<std::string> warnings;
};
/// Copies cues for a clean-up of `ids` (before they are cleared) into their kept copies and
/// updates the kept rows. Never throws.
/// REQUIRES: scan.data and scan.view are set; Serato is closed (the caller checked).
CueCopyOutcome copy_cues_for_cleanup(Session& s, LoadedScan& scan, const std::vector<long long>& ids, bool with_moves);

struct CueUndoOutcome : Outcome {
  long long restored = 0, failed = 0;
  std::vector<long long> keep;
};
/// The newest cue copy of the scan; it is forgotten only when every file came back, so a
/// retry can finish it.
CueUndoOutcome undo_newest_cues(Session& s, LoadedScan& scan);
/// The cue copies of move clean-ups whose move batches are no longer undoable (`left` move
/// batches remain), newest first; stops at one that did not fully come back.
CueUndoOutcome undo_cues_of_moves(LoadedScan& scan, long long left);

}  // namespace ov::session
