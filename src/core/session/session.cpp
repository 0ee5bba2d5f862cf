#include "core/session/session.h"

#include <cstdio>
#include <exception>

#include "core/common/app.h"
#include "core/common/features.h"
#include "core/downloads/zipsort.h"
#include "core/moves/journal.h"
#include "core/serato/cue_index.h"
#include "core/session/broken_cases.h"

namespace ov::session {

Session::Session(std::set<std::string> find) : find_(std::move(find)), broken_(std::make_unique<BrokenReports>()) {
  if (find_.empty()) find_ = std::set<std::string>(FIND_CHOICES.begin(), FIND_CHOICES.end());
  scans_.set_state("idle");
  ScanState::Background bg;
  bg.stop = [this] { jobs_.stop(CUE_INDEX_JOB); };
  bg.start = [this](const std::shared_ptr<LoadedScan>& scan) {
    auto index = scan->cue_index;
    if (!index) return;
    jobs_.start(
        CUE_INDEX_JOB, [scan] { scan->cue_index->run(); }, [index] { index->stop(); });
  };
  scans_.set_background(std::move(bg));
}

Session::~Session() { jobs_.stop_all(); }

moves::Journal& Session::journal() {
  std::call_once(journal_once_, [this] {
    journal_ = std::make_unique<moves::Journal>();
    journal_->serato_running = [this] { return serato_open(); };
  });
  return *journal_;
}

bool Session::serato_open() const { return serato_running_hook ? serato_running_hook() : serato_running(); }

void Session::recover_journal() { recover_at_start(journal()); }

void recover_at_start(moves::Journal& journal) {
  try {
    auto r = journal.recover();
    if (r.files > 0)
      std::fprintf(stderr, "Recovered an interrupted move: Serato relinked for %lld files.\n", r.files);
    if (r.busy) {
      // That copy may be sorting zips right now: its staging folders are its own.
      std::fprintf(stderr, "Another copy of %s is running; it looks after the move history.\n", APP_NAME);
      return;
    }
    if (r.deferred) std::fprintf(stderr, "Serato is open: the relink of an interrupted move waits for the next start.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recovery skipped: %s\n", e.what());
    return;
  }
  // Only after the recovery: the moves that never happened are marked first, so the copies
  // they left in a staging folder are known as copies, not as songs that moved.
  if (long long n = downloads::clear_left_staging(journal))
    std::fprintf(stderr, "Cleared %lld staging folder(s) of a zip sort that was cut short.\n", n);
}

}  // namespace ov::session
