// The move journal: history.jsonl, the durable record of every file move and the only
// source of Undo. Each move is written as an intent before the file moves, so a crash never
// leaves a moved file that Undo does not know about. Appends add their lines at the end and
// flush them to the disk under one process-wide lock (and a lock file shared with other
// copies of the program); readers skip a torn line.
//
// A Journal keeps an index of the file in memory: each line is parsed once, the bytes other
// writers append are read when the file's size or time changes, and the object's own appends
// go straight in. History questions cost what changed since they were last asked, plus one
// look at the disk for each move a reply shows.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/moves/journal_lines.h"
#include "core/serato/relink.h"

namespace ov::moves {

/// Events written in one append during a clean-up (intents) and an undo (undo events).
inline constexpr size_t JCHUNK = 500;

/// The refusal of anything that rewrites Serato's files while Serato runs.
inline constexpr const char* SERATO_OPEN_MOVE =
    "Close Serato first, then try again. Moving songs while Serato is open can mess up your library.";

/// Where a move stands, from its undo events and the disk.
enum class MoveState { undone, can_undo, already_back, conflict, missing };
/// The word the replies use for a state: "undone", "can undo", "already back", "conflict", "missing".
const char* state_text(MoveState s);
/// The state of a move that is not undone, from whether its source and destination exist.
MoveState from_disk(bool src, bool dst);

struct HistoryMove {
  std::string id, session, batch, src, dst, t;
  bool undone = false;
  MoveState state = MoveState::missing;
};

struct HistorySession {
  std::string id, root, started;
  std::vector<std::string> backups;
  std::vector<HistoryMove> files;
};

struct UndoResult {
  long long restored = 0, already = 0, failed = 0;
  std::string why;  // the first failure's reason
  std::vector<std::pair<std::string, std::string>> items;  // (source, destination) put back
  long long serato = 0;  // Serato entries pointed back
  // The refusal (nothing changed), or the sentence of an undo that stopped part of the way:
  // how many files are back and how many were not moved back. `items` still lists what came back.
  std::string error;
  std::vector<std::string> warnings;  // the Serato side did not fully follow
};

struct RecoveryResult {
  long long relinked = 0, files = 0, cleared = 0, partials = 0;
  bool deferred = false;  // Serato runs: the relink waits for the next start
  bool busy = false;      // another running copy owns the journal; nothing was done
  std::vector<std::string> warnings;  // the relink failed or left damaged files; it runs again next start
};


/// An flock(2) on a lock file, released when destroyed. `held` is false when the file
/// could not be made or, without waiting, another process holds it.
class FileLock {
 public:
  FileLock(const std::string& path, bool wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};


using RelinkFn = std::function<serato::RelinkResult(const std::vector<serato::MovePair>&)>;

/// What a relink was for: its warnings speak of moved files, files put back, or a relink
/// finished at start-up.
enum class RelinkFor { move, undo, recovery };
struct RelinkOutcome {
  long long rewritten = 0;
  bool done = false;  // the relink ran (perhaps with damaged files); false when it threw
  std::vector<std::string> warnings;
};
/// Runs `relink` over `pairs` (nothing when empty) and turns damaged Serato files and a
/// failure into the sentences the user sees; a failure is also written to stderr. Never throws.
RelinkOutcome relink_and_warn(const RelinkFn& relink, const std::vector<serato::MovePair>& pairs, RelinkFor what);

struct JournalIndex;
class HistoryJson;

class Journal {
 public:
  /// The journal at `path`, or history.jsonl in the settings folder (or beside the action
  /// log when that folder cannot be made).
  explicit Journal(std::filesystem::path path = {});
  ~Journal();

  const std::filesystem::path& path() const { return path_; }
  /// Every event in file order, read from the file afresh; torn or foreign lines are skipped.
  std::vector<Event> events() const;
  /// Appends the events (each gets "t" unless it has one). Throws std::system_error.
  std::vector<Event> append_many(std::vector<Event> events);
  Event append(Event ev);

  std::string new_session(const std::string& root);
  std::string record_move(const std::string& session, const std::string& batch, const std::string& src,
                          const std::string& dst);
  std::vector<std::string> record_moves(const std::string& session, const std::string& batch,
                                        const std::vector<std::pair<std::string, std::string>>& pairs);
  void mark_not_moved(const std::vector<std::string>& ids);
  void mark_relinked(const std::string& session, const std::string& batch);
  void record_backup(const std::string& session, const std::string& home, const std::string& zip);
  /// The `_Serato_` folders backed up in the session (every backup event naming it).
  std::set<std::string> backed_up_homes(const std::string& session) const;
  /// The backup zips of the session as the history lists them, in journal order; no disk access.
  std::vector<std::string> session_backups(const std::string& session) const;
  /// The roots of the live sessions, each once; no disk access beyond new journal lines.
  std::vector<std::string> session_roots() const;

  /// The state of a move from the disk ("undone" only when `undone`): two stat calls.
  static MoveState state(const HistoryMove& m);
  /// Sessions, newest first; ghosts (intents that never moved) only when asked for. Looks at
  /// the disk for every move it returns.
  std::vector<HistorySession> history(bool include_ghosts = false) const;
  /// The same sessions (no ghosts) as the History page's JSON (core/moves/history_json.h),
  /// written later from the index; the disk is asked the same way, now.
  HistoryJson history_json() const;
  /// Batches of the session that still hold a move that can be undone, first seen first.
  /// Looks at the disk only for that session's moves that are not undone.
  std::vector<std::string> pending_batches(const std::string& session) const;
  /// Puts the moves back (newest first), verified and never overwriting, then points Serato
  /// back. Refused while Serato runs. Never throws: a failure part of the way stops the undo,
  /// and the result says what came back (see UndoResult::error).
  UndoResult undo(const std::vector<std::string>& ids);
  UndoResult undo_session(const std::string& session, const std::optional<std::string>& batch = {});
  /// Start-up: marks intents that never moved, removes partial copies, and finishes the
  /// Serato relink of interrupted clean-ups (left for later while Serato runs). Throws
  /// std::system_error when the journal cannot be written.
  RecoveryResult recover();

  /// Appends written by this object (each is one write and one flush of the file).
  long long appends() const { return appends_; }

  // Seams: Serato's state and the relinker, replaced by tests.
  std::function<bool()> serato_running;
  RelinkFn relink;
  /// Fault seam for tests: called before each append that writes something; a throw fails
  /// that append as a write error would.
  std::function<void()> append_fault;

 private:
  void prune_empty_dirs(const std::vector<std::string>& dsts) const;
  void refresh_locked() const;
  UndoResult run_undo(const std::function<std::vector<HistoryMove>()>& collect);

  std::filesystem::path path_;
  std::atomic<long long> appends_{0};
  mutable std::mutex index_mu_;  // guards idx_; taken after the append lock, never before
  // Replaced, never reset in place, when the file must be read again: a History reply may
  // still be writing from the old one.
  mutable std::shared_ptr<JournalIndex> idx_;
};

}  // namespace ov::moves
