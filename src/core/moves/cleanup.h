// Clean-up execution: an approved plan is carried out with preflight, one verified Serato
// backup per session and drive before the first move, intents journalled in chunks before
// their files move, a clean stop when the drive goes away, turns read-only or fills up or
// the user cancels, and finally the Serato relink of everything that moved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/moves/journal.h"
#include "core/moves/names.h"
#include "core/moves/preflight.h"
#include "core/serato/backups.h"

namespace ov::moves {

struct MovedItem {
  long long id = 0;
  std::string src, dst;
};

struct FailedItem {
  long long id = 0;
  std::string reason;
  // The move reported an error, yet the disk shows the file at its destination (a rename
  // that failed its check, a verified copy whose source could not be deleted). Such a move
  // stays journalled, is relinked and can be undone.
  bool at_dest = false;
  std::string dst;
};

struct ExecResult {
  std::vector<MovedItem> moved;
  std::vector<FailedItem> failed;
  long long relinked = 0;
  std::vector<std::string> warnings;  // the Serato side did not fully follow
};

struct GuardedResult : ExecResult {
  std::string error;  // the refusal; nothing moved then
  std::optional<PreflightReport> preflight;
  std::vector<std::string> backups;       // zips made by this call
  std::vector<std::string> serato_homes;  // _Serato_ folders of the sources that hold a database V2
};

using Progress = std::function<void(long long handled, long long total)>;

/// The outside world a clean-up touches, replaceable by tests.
struct CleanupSeams {
  std::function<bool()> serato_running;
  std::function<serato::BackupResult(const std::string& home)> backup;
  RelinkFn relink;
  /// Called once the preflight and the Serato backups passed, before the first file moves:
  /// work that must happen only when the moves will start (the cue copy) runs here.
  std::function<void()> before_moves;
};

/// Preflight, Serato backups (once per journal session and drive; no backup, no move), then
/// execute_move. A refusal moves nothing and says "Nothing was moved." in `error`.
GuardedResult guarded_move(const std::vector<PlanItem>& items, Journal& journal, const std::string& session,
                           const Progress& progress = {}, const CleanupSeams& seams = {});

/// Moves the items in plan order, journalling each chunk of JCHUNK as intents first
/// (without a journal nothing is recorded), then relinks Serato over what moved.
ExecResult execute_move(const std::vector<PlanItem>& items, Journal* journal, const std::string& session,
                        const Progress& progress = {}, const CleanupSeams& seams = {});

/// Sends the files to the desktop's trash of their own drive (the freedesktop.org trash),
/// else to a _Pellwick_Trash folder beside each file. Answers the paths that went, in order.
std::vector<std::string> move_to_trash(const std::vector<std::string>& paths);

}  // namespace ov::moves
