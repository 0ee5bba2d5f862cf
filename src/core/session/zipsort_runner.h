// The zip sorter's runner: one preview or sort at a time on the background job
// "lm-zipsort", with a status the page polls. A sort holds the busy lock for its whole run;
// a preview only reads zip directories and takes no lock. The teaser opt-ins of the same
// page layer live here too.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/downloads/zipsort.h"
#include "core/session/busy.h"
#include "core/session/jobs.h"

namespace ov::session {

struct SortRequest {
  std::string mode;  // "preview" or "sort"
  std::string folder, dest;
  bool move_zips = false;
};

class ZipSorter {
 public:
  /// Starts a preview or a sort; answers the refusal, or empty when it started.
  std::string start(const SortRequest& req, std::vector<downloads::LibraryFile> lib, moves::Journal& journal,
                    BusyLock& lock, Jobs& jobs);
  /// {state, done, total, label, cancelled[, plan | result | error]}.
  nlohmann::json status() const;
  /// Asks the running job to stop at its next check.
  void cancel() { cancel_.set(); }

 private:
  void set_progress(long long done, long long total, const std::string& label);

  mutable std::mutex mu_;
  nlohmann::json status_ = {{"state", "idle"}, {"done", 0}, {"total", 0}, {"label", ""}, {"cancelled", false}};
  std::optional<downloads::SortPlan> plan_;
  CancelFlag cancel_;
};

/// The teaser list: {show, items: [{id, name, tip, optin}]}.
nlohmann::json v2_state();
/// Marks one teaser id in v2_optin.json; false for an unknown id or a write error.
bool v2_optin(const std::string& id);

}  // namespace ov::session
