// The background cue index of a loaded scan: one pass over every scanned file reads its
// Serato markers (read-only) and writes the compact summary into the file's row, so the
// results list shows cue counts and the clean-up can warn about and copy cues without
// reading the selection's files again. A cache keyed by path and checked against the file's
// size, times and inode (cues-cache-v1.json in the settings folder, see cue_cache.h) turns
// the next scan of an unchanged library into one stat per file; its answers are trusted
// only while all of them are unchanged: a tag editor told to keep the modification time,
// writing into the tag's padding, keeps the size too, and only the change time (or, for a
// file replaced by another, the inode) shows it.
//
// Only what was read is remembered: a file whose markers are malformed is cached as
// having none (Serato shows none either), but a file that could not be read at all (EIO,
// EACCES, gone) is neither cached nor shown as "none": its row stays unknown and the
// clean-up treats it as one that may hold cues.
//
// The pass runs on its own thread (the session's job "cue-index") while request threads
// read the rows: every row write goes through the view's lock, and no lock is held while a
// file is read.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/serato/cue_files.h"
#include "core/serato/cues.h"

namespace ov {
class ResultView;
}

namespace ov::serato {

inline constexpr const char* CUES_CACHE = "cues-cache-v1.json";

struct CueIndexStatus {
  long long done = 0, total = 0, with_cues = 0, errors = 0;
  bool finished = false;
};

/// What the index knows of one file, valid while the file has not changed since.
struct CueFact {
  bool marks = false;  // cues or loops
  CueSet full;         // when marks
};

class CueIndex {
 public:
  using PathOf = std::function<std::optional<std::string>(long long id)>;
  using Reader = std::function<SafeSummary(const std::string& path)>;

  /// `path_of` answers a file's current path; `home` is where the cache lives; `reader`
  /// reads one file's summary (safe_summary unless a test counts or fails reads).
  /// REQUIRES: view is not null and holds `total` rows.
  CueIndex(std::shared_ptr<ResultView> view, size_t total, PathOf path_of, std::filesystem::path home,
           Reader reader = {});
  CueIndex(const CueIndex&) = delete;
  CueIndex& operator=(const CueIndex&) = delete;

  /// The pass. Ends early, saving no cache, once stop() was called.
  /// REQUIRES: called once, on the job's thread.
  void run();
  /// Asks the pass to end before its next file.
  void stop();
  /// Waits until the pass ended (finished or stopped) or `timeout` passed; answers finished.
  bool wait(std::chrono::milliseconds timeout);
  CueIndexStatus status() const;

  /// What the pass read of file `id`, when the file at `path` is still the one it read
  /// (same size, times and inode). Absent when the file was not read yet, could not be
  /// read, or changed since.
  std::optional<CueFact> fact(long long id, const std::string& path) const;
  /// The full cue set of `id` (empty when it has no cues or loops, or is not known).
  CueSet full(long long id) const;
  /// Whether stop() was called.
  bool stopping() const { return stop_.load(); }
  /// Reads these files again now (after a cue write or its undo) and updates their rows
  /// and the view's cached answers. A pass still running never overwrites these rows with
  /// what it read before.
  void reread(const std::vector<long long>& ids);

 private:
  struct Stamp {  // what tells that a file is still the one that was read
    uint64_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    uint64_t ino = 0, dev = 0;
    bool operator==(const Stamp&) const = default;
  };
  enum class State : uint8_t { unread, read, unreadable };
  struct Entry {
    State state = State::unread;
    Stamp stamp;
    uint32_t version = 0;  // advanced by reread, so the pass drops an older read
  };
  struct Answer {  // what was learnt of one file
    std::optional<CueSet> marks;  // when it has cues or loops
    double secs = 0;              // the stream's length, when it has marks
  };
  // Stats the files of a pass folder by folder: a name is looked up in an open folder
  // instead of walking the whole path again for every file.
  class FolderStat {
   public:
    FolderStat() = default;
    FolderStat(const FolderStat&) = delete;
    FolderStat& operator=(const FolderStat&) = delete;
    ~FolderStat();
    /// As ::stat.
    int stat(const std::string& path, struct ::stat& st);

   private:
    std::string folder_;
    int fd_ = -1;
  };
  static std::optional<Stamp> stamp_of(const std::string& path, FolderStat* folder = nullptr);
  class LookAhead;  // the pass's paths and stamps, found on a second thread
  static Answer answer_of(const nlohmann::json& summary);
  struct RowChange {  // a row's new cue fields
    long long id;
    nlohmann::json cues;
    long long secs;
  };
  struct Learnt {  // one file's answer, waiting to reach its row
    long long id;
    uint32_t version;  // the entry's version before the file was looked at
    Answer answer;
    bool unreadable;
    std::optional<Stamp> st;
    std::optional<std::string> error;
  };
  // Writes the index entry and answers the row's new fields. REQUIRES: mu_ held.
  RowChange note_locked(long long id, Answer answer, bool unreadable, const std::optional<Stamp>& st);
  // Writes rows through the view's lock. REQUIRES: mu_ held.
  void apply_rows_locked(std::vector<RowChange>& changes);
  // Both, for one file. REQUIRES: mu_ held.
  void attach_locked(long long id, Answer answer, bool unreadable, const std::optional<Stamp>& st);
  // Writes the answers of a stretch of the pass and empties `learnt`.
  void flush(std::vector<Learnt>& learnt);

  std::shared_ptr<ResultView> view_;
  PathOf path_of_;
  std::filesystem::path home_;
  Reader reader_;

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<long long, CueSet> full_;
  CueIndexStatus status_;
  std::vector<std::string> error_texts_;  // the first few, for the log
  std::atomic<bool> stop_{false};
};

/// Test seam: the reader of indexes made without one (as the loaded scan makes them);
/// empty (the default) reads the files.
void set_cue_index_reader_for_test(CueIndex::Reader reader);

}  // namespace ov::serato
