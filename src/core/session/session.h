// The program's long-lived state in one place: the loaded scan, the move journal, the busy
// lock over everything that changes files, and the owner of the background jobs. The
// server owns one Session; use cases take it and answer result structs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/session/busy.h"
#include "core/session/jobs.h"
#include "core/session/loaded_scan.h"

namespace ov::moves {
class Journal;
}

namespace ov::session {
class BrokenReports;

/// What every use case answers besides its own fields. Use cases never throw: a refusal or
/// a failure is `ok` false with a sentence in `error`; `changed_anything` tells whether
/// files or Serato's library changed before it, and the sentence then says what did.
struct Outcome {
  bool ok = true;
  std::string error;
  bool changed_anything = false;
  std::vector<std::string> warnings;
};

/// The job that reads the loaded scan's cue points (thread name shown in log lines).
inline constexpr const char* CUE_INDEX_JOB = "cue-index";

class Session {
 public:
  /// `find`: the check-box categories of scans (empty: all).
  explicit Session(std::set<std::string> find);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ScanState& scans() { return scans_; }
  BusyLock& busy() { return busy_; }
  Jobs& jobs() { return jobs_; }
  const std::set<std::string>& find() const { return find_; }
  /// The one move journal of the process (history.jsonl in the settings folder).
  moves::Journal& journal();
  /// The orange-files checks' reports and progress.
  BrokenReports& broken_reports() { return *broken_; }
  /// Whether Serato runs (the seam below when a test set it).
  bool serato_open() const;
  /// Start-up: recover_at_start on the process's journal.
  void recover_journal();

  /// Test seam: replaces the Serato-is-running test.
  std::function<bool()> serato_running_hook;

 private:
  std::set<std::string> find_;
  ScanState scans_;
  BusyLock busy_;
  std::once_flag journal_once_;
  std::unique_ptr<moves::Journal> journal_;
  std::unique_ptr<BrokenReports> broken_;
  Jobs jobs_;  // last: its threads are joined before anything they use goes away
};

/// Start-up over `journal`: finishes interrupted clean-ups (the journal's recovery), then
/// clears the staging folders of zip sorts the process died in. Does nothing more when
/// another running copy owns the journal. Problems go to standard error only.
void recover_at_start(moves::Journal& journal);

}  // namespace ov::session
