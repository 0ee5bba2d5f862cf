// The loaded scan: what the program remembers about the scan the pages show, between
// requests. The results document and the scan-time paths are fixed once loaded; the
// current path of a file (after a clean-up or an undo moved it) and the clean-up totals
// change under the scan's own lock, and row fields the view shows (`gone`, folder, name)
// change and are read under the result view's lock (`ResultView::edit` / `read`).
// A new scan replaces the loaded one as a whole under a short lock, so a reader holds
// either the old scan or the new one, never half of each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scan/progress.h"
#include "core/scan/records.h"

namespace ov {

struct ResultData;
class ResultView;
namespace serato {
class CueIndex;
}

/// One cue copy made by a clean-up of this scan.
struct CueBatch {
  std::string batch;
  long long after = 0;      // undoable move batches of the session before the clean-up's own
  bool with_moves = false;  // made by a move clean-up: its undo goes with that move batch
};

struct LoadedScan {
  std::string root;      // the folder as the user gave it
  std::string realroot;  // links resolved
  std::shared_ptr<ResultData> data;  // absent while a new result is being built
  std::shared_ptr<ResultView> view;
  /// Scans loaded in this process when this one was (1 for the first): the number the pages
  /// send back with ids, so ids read from one scan never act on the files of another.
  long long scan_no = 0;
  /// Paths as the scan found them, by file id: groups and protection are keyed by these.
  std::shared_ptr<const std::vector<std::string>> scan_paths;
  /// The cue index over this scan's rows (absent without a results document); its pass
  /// runs as the session's job "cue-index".
  std::shared_ptr<serato::CueIndex> cue_index;

  /// Current path of a file id, or absent for an id out of range.
  std::optional<std::string> path(long long id) const;
  size_t count() const;
  /// Every current path by id.
  std::vector<std::string> paths_copy() const;
  /// Records that a file now lives at `p` (ids out of range are ignored).
  void set_path(size_t id, std::string p);

  /// The journal session of clean-ups on this scan, made on first use by `make`.
  std::string session_or(const std::function<std::string()>& make);
  std::optional<std::string> session() const;
  /// Adds freed bytes and cleaned files; answers the new freed total.
  uint64_t add_cleaned(uint64_t bytes, long long files);
  /// Takes back freed bytes of files an undo brought back.
  void take_back(uint64_t bytes);
  uint64_t freed() const;

  /// Cue copies of this scan's clean-ups, oldest first.
  void add_cue_batch(CueBatch b);
  std::vector<CueBatch> cue_batches() const;
  /// Forgets a cue batch (after its undo restored every file).
  void drop_cue_batch(const std::string& batch);

 private:
  friend class ScanState;
  mutable std::mutex mu_;
  std::unordered_map<size_t, std::string> moved_;  // current path where it differs from the scan's
  std::optional<std::string> session_;
  uint64_t freed_ = 0;
  long long cleaned_ = 0;
  std::vector<CueBatch> cue_batches_;
};

class ScanState {
 public:
  /// The background work that belongs to one loaded scan (the cue index): `stop` ends the
  /// current scan's before it is replaced or its document dropped; `start` begins a newly
  /// loaded scan's once readers can see it. Both run on the loading thread, outside locks.
  struct Background {
    std::function<void()> stop;
    std::function<void(const std::shared_ptr<LoadedScan>&)> start;
  };
  /// REQUIRES: called before the first load.
  void set_background(Background b) { background_ = std::move(b); }

  /// The loaded scan, or null when none was loaded.
  std::shared_ptr<LoadedScan> current() const;
  bool loaded() const { return current() != nullptr; }
  /// Replaces the loaded scan with a new one built from `scan`.
  void load(const std::string& root, const ScanResult& scan, uint64_t dupe_bytes, int min_kbps, bool quick);
  /// Frees the results document of the loaded scan before a new one is built.
  void drop_data();

  // Fields of the progress reply that belong to the scan session.
  void set_state(const std::string& s) { state_.set(s); }
  std::string state() const { return state_.get(); }
  void set_scan_result(nlohmann::json j);
  nlohmann::json scan_result() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LoadedScan> cur_;
  Background background_;
  SharedText state_;
  mutable std::mutex result_mu_;
  nlohmann::json scan_result_;
};

/// Runs a scan for the pages: progress, the scan, the fake-320 check unless quick, the
/// results build and the load. Answers the reply object ({ok} or {error[, cancelled]}).
/// Throws only what the scan's helpers throw besides `Cancelled`. The caller clears
/// `CANCEL` before it answers that the scan started: cleared here, on the scan's own thread,
/// a cancel sent right after the start was lost and the scan ran to its end.
nlohmann::json run_scan(ScanState& state, const std::string& folder, int min_kbps, bool quick,
                        const std::set<std::string>& find);

}  // namespace ov
