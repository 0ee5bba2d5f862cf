// The move journal: history.jsonl, the durable record of every file move and the only
// source of Undo. Each move is written as an intent before the file moves, so a crash never
// leaves a moved file that Undo does not know about. Appends add their lines at the end and
// flush them to the disk under one process-wide lock (and a lock file shared with other
// copies of the program); readers skip a torn line.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serato/relink.h"

namespace ov::moves {

using Event = nlohmann::ordered_json;

/// Events written in one append during a clean-up (intents) and an undo (undo events).
inline constexpr size_t JCHUNK = 500;

/// The refusal of anything that rewrites Serato's files while Serato runs.
inline constexpr const char* SERATO_OPEN_MOVE =
    "Close Serato first, then try again. Moving songs while Serato is open can mess up your library.";

struct HistoryMove {
  std::string id, session, batch, src, dst, t;
  bool undone = false;
  std::string state;  // "undone", "can undo", "already back", "conflict", "missing"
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
  std::string error;     // set alone when the undo was refused
  std::vector<std::string> warnings;  // the Serato side did not fully follow
};

struct RecoveryResult {
  long long relinked = 0, files = 0, cleared = 0, partials = 0;
  bool deferred = false;  // Serato runs: the relink waits for the next start
  bool busy = false;      // another running copy owns the journal; nothing was done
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

/// Every line of the file that parses as a JSON object, in file order; a missing or
/// unreadable file is empty.
std::vector<Event> read_jsonl(const std::filesystem::path& path);

/// The text of a path field: written as itself when it is UTF-8, else shown with U+FFFD and
/// kept byte for byte in "<key>_hex" so an undo can still find the file.
void put_path(Event& ev, const char* key, const std::string& path);
std::string get_path(const Event& ev, const char* key);

class Journal {
 public:
  /// The journal at `path`, or history.jsonl in the settings folder (or beside the action
  /// log when that folder cannot be made).
  explicit Journal(std::filesystem::path path = {});

  const std::filesystem::path& path() const { return path_; }
  /// Every event in file order; torn or foreign lines are skipped.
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
  std::set<std::string> backed_up_homes(const std::string& session) const;

  /// The state of a move from the disk ("undone" only when `undone`).
  static std::string state(const HistoryMove& m);
  /// Sessions, newest first; ghosts (intents that never moved) only when asked for.
  std::vector<HistorySession> history(bool include_ghosts = false) const;
  /// Batches of the session that still hold a move that can be undone, first seen first.
  std::vector<std::string> pending_batches(const std::string& session) const;
  /// Puts the moves back (newest first), verified and never overwriting, then points Serato
  /// back. Refused while Serato runs.
  UndoResult undo(const std::vector<std::string>& ids);
  UndoResult undo_session(const std::string& session, const std::optional<std::string>& batch = {});
  /// Start-up: marks intents that never moved, removes partial copies, and finishes the
  /// Serato relink of interrupted clean-ups (left for later while Serato runs).
  RecoveryResult recover();

  /// Appends written by this object (each is one write and one flush of the file).
  long long appends() const { return appends_; }

  // Seams: Serato's state and the relinker, replaced by tests.
  std::function<bool()> serato_running;
  std::function<serato::RelinkResult(const std::vector<serato::MovePair>&)> relink;

 private:
  void prune_empty_dirs(const std::vector<std::string>& dsts) const;
  std::filesystem::path path_;
  std::atomic<long long> appends_{0};
};

/// Identifiers: a letter and the nanoseconds since the epoch, strictly increasing.
std::string new_id(char prefix);
/// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_stamp();

}  // namespace ov::moves
