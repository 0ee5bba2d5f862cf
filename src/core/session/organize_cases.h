// The Organize My Drive use cases of the loaded scan: the preview (the plan's per-folder
// figures, nothing written) and the run, which plans again and moves through the clean-up's
// guarded, journalled, relinked path; organized files stay in the results with their new
// folder and name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/moves/organize.h"
#include "core/session/session.h"

namespace ov::session {

inline constexpr const char* ORG_NO_SCAN = "Scan a drive first.";
inline constexpr const char* ORG_NOT_APPROVED = "Review the preview and approve it first.";
inline constexpr const char* ORG_SERATO_OPEN =
    "Close Serato first, then organize. Moving songs while Serato is open can mess up your library.";

struct OrganizeRequest {
  std::optional<std::vector<long long>> ids;  // in range, ascending, unique; absent: every file
  std::vector<std::string> order;             // the user's folder order (empty: default)
  bool genre = false;
  bool approved = false;  // the user reviewed the preview
};

struct OrganizePreviewResult : Outcome {
  moves::OrganizePlan plan;
};

struct OrganizedFile {
  long long id = 0;
  std::string dir, name;
};

struct OrganizeRunResult : Outcome {
  long long moved = 0, failed = 0, relinked = 0;
  std::string why;  // the first failure's reason
  uint64_t bytes = 0;
  std::string dest;
  std::vector<OrganizedFile> files;
};

/// The plan with its Serato dry-run count. REQUIRES: scan.data and scan.view are set.
OrganizePreviewResult preview_organize(Session& s, const LoadedScan& scan, const OrganizeRequest& req);
/// Plans again and runs. Publishes its progress in PROG (state "organizing" while it runs)
/// and polls CANCEL, which it clears first. REQUIRES: scan.data and scan.view are set.
OrganizeRunResult run_organize(Session& s, LoadedScan& scan, const OrganizeRequest& req);

}  // namespace ov::session
