/*
 * Plans, runs and reverses clean-ups of the loaded scan. A request's ids pass the protection
 * filter first, then the eligibility rule, and what remains is moved, trashed or deleted; the
 * files that went are marked gone in the view and added to the scan's cleaned total. An undo runs
 * the other way: the journal moves files back, put_back matches them to scan entries by path, and
 * the total is reduced. File ids double as indexes into the scan's files, paths and rows, so those
 * lists must stay parallel. Exceptions become a failed result whose sentence says whether files
 * may have changed.
 */
#include "core/session/cleanup_cases.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/cleanup.h"
#include "core/moves/protect.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/session/cue_cases.h"

namespace ov::session {

namespace {

// Which rows an earlier clean-up moved away, read under the view's lock.
std::vector<bool> gone_flags(const LoadedScan& scan) {
  // One flag per row, indexed by file id. It is a snapshot, so files cleared afterwards do not
  // show up in it.
  std::vector<bool> g;
  scan.view->read([&](const std::vector<ResultRow>& rows) {
    g.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) g[i] = rows[i].gone;
  });
  return g;
}

// Protection looks at groups by the paths the scan found (a kept copy is named by its
// scan-time path), whatever moved since.
void protect_ids(const LoadedScan& scan, std::vector<long long>& ids, long long& blocked) {
  blocked = 0;
  if (ids.empty()) return;
  auto f = protect::filter_ids(ids, scan.data->files, *scan.scan_paths, protect::enabled());
  blocked = static_cast<long long>(f.blocked.size());
  // The caller's list shrinks to the allowed ids: five ids with two blocked leave three, and
  // blocked is 2. Later counts of failures start from this shorter list.
  ids = std::move(f.allowed);
  std::sort(ids.begin(), ids.end());
}

// Applies protection to `ids`; true (with the refusal in `r`) when it blocked every one.
template <class Result>
bool all_protected(const LoadedScan& scan, std::vector<long long>& ids, Result& r) {
  protect_ids(scan, ids, r.protected_n);
  // An empty selection blocks nothing, so it is not reported as all protected; a partly blocked
  // one goes on with the rest.
  if (r.protected_n == 0 || !ids.empty()) return false;
  r.ok = false;
  r.all_protected = true;
  r.error = PROTECTED_ALL;
  return true;
}

// Sizes come from the scan's own records, not the disk, so this still works after the files are
// gone.
uint64_t size_of(const LoadedScan& scan, const std::vector<long long>& ids) {
  uint64_t bytes = 0;
  for (long long id : ids) bytes += scan.data->files[static_cast<size_t>(id)].size;
  return bytes;
}

// Puts files an undo brought back into the loaded scan; answers their ids.
std::vector<long long> put_back(LoadedScan& scan, const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<long long> back;
  if (!scan.view || items.empty()) return back;
  std::unordered_map<std::string, size_t> at;
  auto paths = scan.paths_copy();
  // Indexes only entries whose path differs from the scanned one, since those are the ones a move
  // relocated. Example: a file scanned as /a/x.mp3 and now at /h/x.mp3 is keyed by /h/x.mp3;
  // undoing that move finds it by dst and sets its path back to /a/x.mp3. Keys and lookups are
  // both NFC, so composed and decomposed accents match.
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] != (*scan.scan_paths)[i]) at.emplace(nfc(paths[i]), i);
  for (const auto& [src, dst] : items) {
    auto it = at.find(nfc(dst));
    // The journal may name files that this scan does not hold, as when an older session is undone;
    // they are passed over.
    if (it == at.end()) continue;
    scan.set_path(it->second, src);
    back.push_back(static_cast<long long>(it->second));
  }
  std::sort(back.begin(), back.end());
  // Two items can lead to the same entry; a repeated id would make size_of count its bytes twice.
  back.erase(std::unique(back.begin(), back.end()), back.end());
  // Paths are gathered before the edit, so the callback touches nothing but the rows.
  std::vector<std::pair<size_t, std::string>> now;
  for (long long id : back) now.emplace_back(static_cast<size_t>(id), *scan.path(id));
  scan.view->edit([&](std::vector<ResultRow>& rows) {
    for (const auto& [id, p] : now) {
      std::filesystem::path fp(p);
      // Rows hold folder and name separately from the scan's path, so both must be refreshed or
      // the view would show the old place.
      rows[id].dir = fp.parent_path().string();
      rows[id].name = fp.filename().string();
    }
  });
  scan.view->set_gone(back, false);
  return back;
}

// The sentence of a failure that came after files may have changed.
std::string stopped_after(const std::string& what, size_t done, const std::string& mode) {
  // A move fills its done list only after the whole batch returns, so zero there does not prove
  // that nothing moved. For example, zero with "delete" says nothing was changed, while zero with
  // "move" points to the History page.
  if (done == 0 && mode != "move")
    return "Internal error (" + what + "). Nothing was changed.";
  if (done == 0)
    return "The clean-up stopped (" + what +
           "). Some files may have moved; the History page shows every move and can undo it.";
  return "The clean-up stopped after " + std::to_string(done) + " file" + (done == 1 ? "" : "s") + " (" + what +
         "). The History page shows every move and can undo it.";
}

// An undo that failed after it may have put files back says so.
void undo_stopped(Outcome& r, const std::exception& e) {
  r.ok = false;
  r.changed_anything = true;
  r.error = std::string("The undo stopped (") + e.what() +
            "). Some files may be back already; the History page shows where each one is.";
}

// The History page's undo and restore rewrite Serato's files: refused while it runs.
bool refused_while_serato_runs(Session& s, Outcome& r) {
  if (!s.serato_open()) return false;
  r.ok = false;
  r.error = "Close Serato first, then try again.";
  return true;
}

}  // namespace

// Runs the same protection filter and planner as a real move, so the preview and the move follow
// the same rules. Serato entries and cue points are counted only once the plan has no error.
PreviewResult preview_cleanup(Session&, const LoadedScan& scan, const CleanupRequest& req) {
  PreviewResult r;
  try {
    std::vector<long long> ids = req.ids;
    if (all_protected(scan, ids, r)) return r;
    auto gone = gone_flags(scan);
    r.plan = moves::plan_move(scan.paths_copy(), ids, scan.realroot, req.folder, &gone);
    if (!r.plan.error.empty()) {
      r.ok = false;
      r.error = r.plan.error;
      return r;
    }
    moves::count_serato(r.plan);
    // The set drops repeats and sorts: ten files skipped for two reasons give two lines.
    std::set<std::string> why;
    for (const auto& sk : r.plan.skipped) why.insert(sk.second);
    r.skipped_why.assign(why.begin(), why.end());
    CueCheck check = cue_check(scan, ids);
    r.cue_files = check.files;
    r.cue_copy = check.copy;
    r.cue_lost = check.lost;
  } catch (const std::exception& e) {
    // Starts over, so a half-filled plan or count never travels with the error.
    r = PreviewResult{};
    r.ok = false;
    r.error = std::string("Could not plan the move (") + e.what() + "). Nothing was moved.";
  }
  return r;
}

// Refusals come first, cheapest before those that ask about Serato, and nothing is written until
// they pass. Then one of two paths runs: a move goes through the journal and can be undone, while
// trash and delete act on each eligible file directly. Both meet at the end, where counts, bytes
// and the gone marks are derived from the done list.
CleanupResult run_cleanup(Session& s, LoadedScan& scan, const CleanupRequest& req) {
  CleanupResult r;
  const auto& rows = scan.data->files;
  std::vector<long long> ids = req.ids;
  try {
    // Refuses several ids only if each one is flagged fake320; a single file, or a selection with
    // one other file in it, passes.
    if (ids.size() > 1 && std::all_of(ids.begin(), ids.end(),
                                      [&](long long id) { return rows[static_cast<size_t>(id)].fake320; })) {
      r.ok = false;
      r.error = FAKE320_BETA;
      return r;
    }
    if (all_protected(scan, ids, r)) return r;
    if (req.mode == "delete" && !(req.confirmed && req.understood)) {
      r.ok = false;
      r.error = BOTH_BOXES;
      return r;
    }
    if (req.mode != "move" && req.mode != "trash" && req.mode != "delete") {
      r.ok = false;
      r.bad_mode = true;
      return r;
    }
    // Copying cues needs Serato closed in each mode; without it, trash and delete go ahead while
    // Serato runs, but a move is still refused below.
    if (req.copy_cues && s.serato_open()) {
      r.ok = false;
      r.error = SERATO_OPEN_CUES;
      return r;
    }
    // The copy runs only once the clean-up's own checks passed, just before files go.
    CueCopyOutcome cues;
    // Keeps its outcome in the variable outside, because the move path checks the batch afterwards
    // and the shared ending reports the copied count and warnings.
    auto copy_cues = [&](const std::vector<long long>& clearing, bool with_moves) {
      if (req.copy_cues) cues = copy_cues_for_cleanup(s, scan, clearing, with_moves);
    };
    auto gone = gone_flags(scan);
    if (req.mode == "move") {
      if (s.serato_open()) {
        r.ok = false;
        r.error = moves::SERATO_OPEN_MOVE;
        return r;
      }
      auto plan = moves::plan_move(scan.paths_copy(), ids, scan.realroot, req.folder, &gone);
      if (!plan.error.empty()) {
        r.ok = false;
        r.error = plan.error;
        return r;
      }
      auto& journal = s.journal();
      std::string session = scan.session_or([&] { return journal.new_session(scan.root); });
      CANCEL.clear();
      moves::CleanupSeams seams;
      // Lets the mover ask again itself, since Serato may have been opened after the check above.
      seams.serato_running = [&s] { return s.serato_open(); };
      seams.before_moves = [&] {
        std::vector<long long> clearing;
        // Takes ids from the plan, not from the request, so cues are not copied for files the plan
        // skipped.
        for (const auto& item : plan.items) clearing.push_back(item.id);
        copy_cues(clearing, true);
      };
      auto g = moves::guarded_move(plan.items, journal, session, {}, seams);
      if (!cues.batch.empty() && g.moved.empty()) {
        // No move batch to go with: the copy is undone on its own.
        scan.drop_cue_batch(cues.batch);
        scan.add_cue_batch({cues.batch, 0, false});
      }
      if (!g.error.empty()) {
        r.ok = false;
        r.error = g.error;
        // Set here because this return bypasses the count at the end; protected ids are already
        // out of the list.
        r.failed = static_cast<long long>(ids.size());
        return r;
      }
      for (const auto& m : g.moved) {
        // The scan must learn the new path now: a later undo finds the file by it.
        scan.set_path(static_cast<size_t>(m.id), m.dst);
        r.done.push_back(m.id);
      }
      // A file that reached its place despite an error is where the journal says it is.
      for (const auto& f : g.failed)
        if (f.at_dest) scan.set_path(static_cast<size_t>(f.id), f.dst);
      r.dest = plan.dest;
      r.relinked = g.relinked;
      r.warnings = g.warnings;
      // Failures go before skips, because the first reason in the list becomes the one sentence
      // shown as why.
      for (const auto& f : g.failed) r.reasons.emplace_back(f.id, f.reason);
      r.reasons.insert(r.reasons.end(), plan.skipped.begin(), plan.skipped.end());
    } else {
      // Skipped files keep their reason like a failed move does; a failure to clear a
      // target comes first in `why`, as a failed move comes before a skip.
      std::vector<std::pair<long long, std::string>> targets, skipped;
      for (long long id : ids) {
        std::string p = *scan.path(id);
        // A null reason means the file may be touched. The rule sees the current path and the gone
        // flag, so a file cleared earlier is skipped, not tried again.
        if (const char* why = moves::skip_reason(p, scan.realroot, gone[static_cast<size_t>(id)]))
          skipped.emplace_back(id, why);
        else
          targets.emplace_back(id, p);
      }
      {
        // Must run before the branch below, as the files to copy cues from are still in place
        // here.
        std::vector<long long> clearing;
        for (const auto& t : targets) clearing.push_back(t.first);
        copy_cues(clearing, false);
      }
      if (req.mode == "trash") {
        std::vector<std::string> ps;
        for (const auto& t : targets) ps.push_back(t.second);
        auto went = moves::move_to_trash(ps);
        std::set<std::string> sent(went.begin(), went.end());
        for (const auto& [id, p] : targets) {
          // The Trash call answers with the paths that went, so success is decided per file; the
          // rest get a reason and stay unmarked in the view.
          if (sent.count(p)) {
            r.done.push_back(id);
            log_action("trash", p);
          } else {
            r.reasons.emplace_back(id, TRASH_FAILED);
          }
        }
      } else {
        for (const auto& [id, p] : targets) {
          // Removes the file at once, with no journal entry. A failure does not stop the loop; its
          // system message is kept for that id.
          if (::unlink(p.c_str()) == 0) {
            r.done.push_back(id);
            log_action("delete", p);
          } else {
            std::string e = std::error_code(errno, std::generic_category()).message();
            r.reasons.emplace_back(id, e.empty() ? "error" : e);
          }
        }
      }
      r.reasons.insert(r.reasons.end(), skipped.begin(), skipped.end());
    }
    if (!r.reasons.empty()) r.why = r.reasons.front().second;
    r.cues_copied = cues.copied;
    if (cues.copied > 0) r.changed_anything = true;
    r.warnings.insert(r.warnings.end(), cues.warnings.begin(), cues.warnings.end());
  } catch (const std::exception& e) {
    r.ok = false;
    r.changed_anything = !r.done.empty() || req.mode == "move";
    r.error = stopped_after(e.what(), r.done.size(), req.mode);
  }
  // Runs after an exception too, so files that went before it are still counted and marked. With
  // five ids, two of them protected and two cleared, failed is 1: protected files are not
  // failures.
  r.failed = static_cast<long long>(ids.size()) - static_cast<long long>(r.done.size());
  r.bytes = size_of(scan, r.done);
  r.freed = scan.add_cleaned(r.bytes, static_cast<long long>(r.done.size()));
  if (!r.done.empty()) {
    r.changed_anything = true;
    // Marking them gone keeps the next clean-up from trying them again.
    scan.view->set_gone(r.done, true);
  }
  if (r.relinked > 0) r.changed_anything = true;
  return r;
}

UndoRecentResult undo_recent(Session& s, LoadedScan& scan, bool all) {
  UndoRecentResult r;
  try {
    auto session = scan.session();
    auto& journal = s.journal();
    // A scan that never got a journal session has nothing pending, the same answer as one whose
    // batches are all undone.
    auto pending = session ? journal.pending_batches(*session) : std::vector<std::string>{};
    if (pending.empty()) {
      r.ok = false;
      r.nothing = true;
      r.error = "Nothing to undo.";
      return r;
    }
    // Undo rewrites Serato's files just as a clean-up does.
    if (s.serato_open()) {
      r.ok = false;
      r.error = moves::SERATO_OPEN_MOVE;
      return r;
    }
    // The last pending batch is the newest; without a batch name the whole session is undone.
    moves::UndoResult u = all ? journal.undo_session(*session) : journal.undo_session(*session, pending.back());
    // Done before the error is looked at, so files that came back in a partly failed undo still
    // return to the view and leave the cleaned total.
    r.restored = put_back(scan, u.items);
    scan.take_back(size_of(scan, r.restored));
    // Files that were already back count as undone: three restored and one already there give 4.
    r.count = u.restored + u.already;
    r.failed = u.failed;
    r.why = u.why;
    r.serato = u.serato;
    r.warnings = u.warnings;
    r.changed_anything = u.restored > 0 || u.serato > 0;
    if (!u.error.empty()) {
      r.ok = false;
      r.error = u.error;
    }
    // Read again after the undo, because the cue undo next uses the number of batches still
    // pending to tell which copies go back.
    r.left = static_cast<long long>(journal.pending_batches(*session).size());
    // Cue copies made with the move batches just undone go back with them.
    CueUndoOutcome cues = undo_cues_of_moves(scan, r.left);
    r.cues_restored = cues.restored;
    r.warnings.insert(r.warnings.end(), cues.warnings.begin(), cues.warnings.end());
    if (cues.restored > 0) r.changed_anything = true;
  } catch (const std::exception& e) {
    undo_stopped(r, e);
  }
  return r;
}

HistoryUndoResult undo_history(Session& s, const HistoryUndoRequest& req) {
  HistoryUndoResult r;
  try {
    if (refused_while_serato_runs(s, r)) return r;
    auto& journal = s.journal();
    // A file id wins when both fields are filled; the session is used only if the file is empty.
    r.undo = !req.file.empty() ? journal.undo({req.file}) : journal.undo_session(req.session);
    // The undone move may belong to another scan or none may be loaded, so the view is brought up
    // to date only when there is one.
    if (auto cur = s.scans().current(); cur && cur->data && cur->view) {
      r.ids = put_back(*cur, r.undo.items);
      cur->take_back(size_of(*cur, r.ids));
    }
    r.changed_anything = r.undo.restored > 0 || r.undo.serato > 0;
    r.warnings = r.undo.warnings;
    if (!r.undo.error.empty()) {
      r.ok = false;
      r.error = r.undo.error;
    }
  } catch (const std::exception& e) {
    undo_stopped(r, e);
  }
  return r;
}

RestoreResult restore_backup(Session& s, const std::string& zip, bool confirmed) {
  RestoreResult r;
  try {
    if (refused_while_serato_runs(s, r)) return r;
    r.restore = serato::restore_serato_backup(zip, confirmed);
    r.ok = r.restore.ok;
    r.error = r.restore.error;
    // Counts restored files whatever ok says, so a restore that stopped partway still reports a
    // change.
    r.changed_anything = r.restore.files > 0;
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = std::string("The restore failed (") + e.what() + "). Nothing was changed.";
  }
  return r;
}

long long undo_count(Session& s, const LoadedScan* scan) {
  if (!scan) return 0;
  auto session = scan->session();
  if (!session) return 0;
  try {
    return static_cast<long long>(s.journal().pending_batches(*session).size());
  } catch (const std::exception&) {
    // An unreadable journal looks the same as an empty one, so asking for this number never fails
    // the caller's request.
    return 0;
  }
}

std::vector<std::string> session_backups(Session& s, const LoadedScan* scan) {
  std::vector<std::string> out;
  // No scan and no session both end in an empty list, and so does a journal error.
  auto session = scan ? scan->session() : std::nullopt;
  if (!session) return out;
  try {
    out = s.journal().session_backups(*session);
  } catch (const std::exception&) {
  }
  return out;
}

long long protected_count(const LoadedScan& scan) {
  long long n = 0;
  if (!scan.view) return n;
  scan.view->read([&](const std::vector<ResultRow>& rows) {
    // Each match adds 1. A row counts when it is protected, still present, and either in a group
    // of one of the two kinds or marked extra; a protected song outside them adds 0.
    for (const auto& r : rows) n += r.prot && !r.gone && (!r.grp.empty() || !r.vgrp.empty() || r.extra);
  });
  return n;
}

}  // namespace ov::session
