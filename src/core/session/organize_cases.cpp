/*
 * Turns a loaded scan and a request into an organize plan, then either hands the plan back with
 * its Serato count or carries it out. Both paths build the plan through the same helper, so a run
 * works from the scan's paths as they are now and not from what the preview returned. After the
 * moves, the run copies the outcome back into the scan's paths and the result rows, so the page
 * keeps naming files where they now lie. Refusals and exceptions both end as a result with ok
 * false and a sentence in error.
 */
#include "core/session/organize_cases.h"


#include <filesystem>

#include "core/common/app.h"
#include "core/moves/journal.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/scan/progress.h"

namespace fs = std::filesystem;

namespace ov::session {

namespace {

moves::OrganizePlan plan_for(const LoadedScan& scan, const OrganizeRequest& req) {
  return moves::plan_organize(scan.paths_copy(), scan.realroot, req.order, req.genre, req.ids);
}

// The page's progress shows the run while it lasts and goes back to idle however it ends.
struct OrganizingState {
  OrganizingState(ScanState& st, long long total) : st_(st) {
    // The figures are filled in before the state changes, so a page that sees "organizing" finds
    // this run's numbers and not those of an earlier job.
    PROG.n = 0;
    PROG.total = total;
    PROG.phase.set("Organizing");
    PROG.t0 = now_seconds();
    st_.set_state("organizing");
  }
  ~OrganizingState() { st_.set_state("idle"); }
  OrganizingState(const OrganizingState&) = delete;
  OrganizingState& operator=(const OrganizingState&) = delete;
  ScanState& st_;
};

}  // namespace

OrganizePreviewResult preview_organize(Session&, const LoadedScan& scan, const OrganizeRequest& req) {
  OrganizePreviewResult r;
  try {
    r.plan = plan_for(scan, req);
    if (!r.plan.error.empty()) {
      r.ok = false;
      r.error = r.plan.error;
      return r;
    }
    r.plan.serato = moves::count_serato(r.plan.items);
  } catch (const std::exception& e) {
    // The exception may come from the Serato count, when the plan is already stored; starting over
    // keeps a half-finished preview out of the answer.
    r = OrganizePreviewResult{};
    r.ok = false;
    r.error = std::string("Could not plan the organize (") + e.what() + "). Nothing was moved.";
  }
  return r;
}

OrganizeRunResult run_organize(Session& s, LoadedScan& scan, const OrganizeRequest& req) {
  OrganizeRunResult r;
  bool started = false;
  try {
    if (!req.approved) {
      r.ok = false;
      r.error = ORG_NOT_APPROVED;
      return r;
    }
    if (s.serato_open()) {
      r.ok = false;
      r.error = ORG_SERATO_OPEN;
      return r;
    }
    moves::OrganizePlan plan = plan_for(scan, req);
    if (!plan.error.empty()) {
      r.ok = false;
      r.error = plan.error;
      return r;
    }
    auto& journal = s.journal();
    std::string session = scan.session_or([&] { return journal.new_session(scan.root); });
    moves::GuardedResult g;
    {
      // Lives only in this inner block, so the state is idle again before the results are copied
      // back, and also when organize throws.
      OrganizingState shown(s.scans(), static_cast<long long>(plan.items.size()));
      CANCEL.clear();
      moves::CleanupSeams seams;
      // The mover asks the same question as the refusal above, so a hook set on the Session
      // governs both.
      seams.serato_running = [&s] { return s.serato_open(); };
      // From here on an exception may follow real moves, so the handler reports a change and words
      // its message accordingly.
      started = true;
      g = moves::organize(
          plan, journal, session,
          [](long long handled, long long total) {
            PROG.n = handled;
            PROG.total = total;
          },
          seams);
    }
    if (!g.error.empty()) {
      r.ok = false;
      r.error = g.error;
      return r;
    }
    r.dest = plan.dest;
    r.relinked = g.relinked;
    r.warnings = g.warnings;
    r.failed = static_cast<long long>(g.failed.size());
    if (!g.failed.empty()) r.why = g.failed.front().reason;
    // Where every moved file is now; a failed move that still reached its place (the
    // journal keeps it, Undo can take it back) is where the disk says it is.
    std::vector<std::pair<size_t, std::string>> now;
    for (const auto& m : g.moved) now.emplace_back(static_cast<size_t>(m.id), m.dst);
    for (const auto& f : g.failed)
      if (f.at_dest) now.emplace_back(static_cast<size_t>(f.id), f.dst);
    // Counts only the moves that succeeded, while files and bytes also cover failures that reached
    // their place. With 5 moved and 2 failed, one of them at_dest, moved is 5, failed is 2 and
    // files has 6 entries.
    r.moved = static_cast<long long>(g.moved.size());
    for (const auto& [id, p] : now) {
      scan.set_path(id, p);
      fs::path fp(p);
      r.files.push_back({static_cast<long long>(id), fp.parent_path().string(), fp.filename().string()});
      // The size the scan read: a verified move lands the same bytes, so no stat per file.
      if (id < scan.data->files.size()) r.bytes += scan.data->files[id].size;
    }
    if (!now.empty()) {
      r.changed_anything = true;
      // A file's id is also its row number; an id past the end of the rows is skipped instead of
      // written out of bounds.
      scan.view->edit([&](std::vector<ResultRow>& rows) {
        for (const auto& f : r.files) {
          if (static_cast<size_t>(f.id) >= rows.size()) continue;
          rows[static_cast<size_t>(f.id)].dir = f.dir;
          rows[static_cast<size_t>(f.id)].name = f.name;
        }
      });
    }
    // A relink alters Serato's library, so it counts as a change even when no file is listed as
    // moved.
    if (r.relinked > 0) r.changed_anything = true;
  } catch (const std::exception& e) {
    r.ok = false;
    r.changed_anything = started;
    r.error = started ? std::string("The organize stopped (") + e.what() +
                            "). Some files may have moved; the History page shows every move and can undo it."
                      : std::string("Could not plan the organize (") + e.what() + "). Nothing was moved.";
  }
  return r;
}

}  // namespace ov::session
