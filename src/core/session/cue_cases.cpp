#include "core/session/cue_cases.h"

#include <map>
#include <set>
#include <unordered_map>

#include "core/common/app.h"
#include "core/moves/journal.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/serato/cue_copy.h"
#include "core/serato/cue_files.h"
#include "core/serato/cue_index.h"

namespace ov::session {

namespace {

using serato::CueSet;
using serato::PlanFile;

// What the plan and the check need, read from the files of the selection's groups now.
struct Facts {
  std::vector<PlanFile> files;                  // every row; marks read only where needed
  std::unordered_map<long long, CueSet> full;   // files read with cues or loops
};

Facts read_facts(const LoadedScan& scan, const std::vector<long long>& ids) {
  Facts f;
  scan.view->read([&](const std::vector<ResultRow>& rows) {
    f.files.resize(rows.size());  // no index call in here: the index takes its lock first
    for (size_t i = 0; i < rows.size(); ++i) f.files[i] = {rows[i].grp, rows[i].gone, PlanFile::Marks::unknown};
  });
  std::set<std::string> groups;
  std::set<long long> wanted(ids.begin(), ids.end());
  for (long long id : ids)
    if (!f.files[static_cast<size_t>(id)].grp.empty()) groups.insert(f.files[static_cast<size_t>(id)].grp);
  for (size_t i = 0; i < f.files.size(); ++i)
    if (groups.count(f.files[i].grp)) wanted.insert(static_cast<long long>(i));
  for (long long id : wanted) {
    auto path = scan.path(id);
    PlanFile& pf = f.files[static_cast<size_t>(id)];
    if (!path) continue;
    pf.writable = serato::writable(serato::container_of(*path));
    // The index answers for a file it read that has not changed since; a file it has not
    // reached yet, could not read, or that changed is read now.
    if (auto fact = scan.cue_index ? scan.cue_index->fact(id, *path) : std::nullopt) {
      pf.marks = fact->marks ? PlanFile::Marks::some : PlanFile::Marks::none;
      if (fact->marks) f.full.emplace(id, std::move(fact->full));
      continue;
    }
    try {
      auto set = serato::read_cues(*path);
      pf.marks = set && set->has_marks() ? PlanFile::Marks::some : PlanFile::Marks::none;
      if (set && set->has_marks()) f.full.emplace(id, std::move(*set));
    } catch (const serato::BadMarkers&) {
      pf.marks = PlanFile::Marks::none;  // damaged markers: Serato shows none either
    } catch (const std::exception&) {
      pf.marks = PlanFile::Marks::unknown;
    }
  }
  return f;
}

// The row fields the pages show for a file's cues: {n, loops, dots} and the Cues sort key.
void set_row_cues(LoadedScan& scan, const std::vector<std::pair<long long, nlohmann::json>>& summaries) {
  if (summaries.empty()) return;
  scan.view->edit([&](std::vector<ResultRow>& rows) {
    for (const auto& [id, s] : summaries) {
      if (id < 0 || static_cast<size_t>(id) >= rows.size()) continue;
      ResultRow& row = rows[static_cast<size_t>(id)];
      row.cues = {{"n", s.value("n", 0)}, {"loops", s.value("loops", 0)}, {"dots", s.value("dots", nlohmann::json::array())}};
      row.ncue = s.value("n", 0);
    }
  });
}

void reread_rows(LoadedScan& scan, const std::vector<long long>& ids) {
  if (scan.cue_index) {
    scan.cue_index->reread(ids);
    return;
  }
  std::vector<std::pair<long long, nlohmann::json>> summaries;
  for (long long id : ids)
    if (auto p = scan.path(id)) summaries.emplace_back(id, serato::safe_summary(*p).summary);
  set_row_cues(scan, summaries);
}

void add_undo(CueUndoOutcome& out, const serato::CueUndoResult& u) {
  out.restored += u.restored;
  out.failed += u.failed;
  out.keep.insert(out.keep.end(), u.keep.begin(), u.keep.end());
  for (const auto& why : u.reasons) out.warnings.push_back("A kept file's cue points were not put back: " + why);
}

}  // namespace

CueCheck cue_check(const LoadedScan& scan, const std::vector<long long>& ids) {
  CueCheck c;
  c.indexing = scan.cue_index && !scan.cue_index->status().finished;
  try {
    Facts f = read_facts(scan, ids);
    std::set<long long> clearing(ids.begin(), ids.end());
    std::set<std::string> groups;
    for (long long id : ids) {
      const PlanFile& pf = f.files[static_cast<size_t>(id)];
      if (pf.marks == PlanFile::Marks::none) continue;
      ++c.files;
      if (!pf.grp.empty()) groups.insert(pf.grp);
    }
    for (const std::string& g : groups) {
      bool kept_cues = false;
      for (size_t i = 0; i < f.files.size(); ++i) {
        const PlanFile& pf = f.files[i];
        if (pf.grp == g && !pf.gone && !clearing.count(static_cast<long long>(i)) && pf.marks == PlanFile::Marks::some)
          kept_cues = true;
      }
      if (!kept_cues) ++c.lost;
    }
    c.copy = static_cast<long long>(serato::plan_copy(f.files, ids, f.full).size());
  } catch (const std::exception&) {
    // A check that could not run warns about nothing it cannot prove; the copy re-reads.
  }
  return c;
}

CueCopyOutcome copy_cues_for_cleanup(Session& s, LoadedScan& scan, const std::vector<long long>& ids, bool with_moves) {
  CueCopyOutcome out;
  try {
    Facts f = read_facts(scan, ids);
    auto pairs = serato::plan_copy(f.files, ids, f.full);
    if (pairs.empty()) return out;
    auto& journal = s.journal();
    std::string session = scan.session_or([&] { return journal.new_session(scan.root); });
    long long after = static_cast<long long>(journal.pending_batches(session).size());
    serato::CopyRequest req;
    req.pairs = pairs;
    req.paths = scan.paths_copy();
    req.app_home = app_home();
    std::string recorded;
    req.on_batch = [&](const std::string& batch) {
      recorded = batch;
      scan.add_cue_batch({batch, after, with_moves});
    };
    serato::CopyResult r = serato::copy_cues(req);
    if (!r.batch && !recorded.empty()) scan.drop_cue_batch(recorded);  // nothing stayed backed up
    for (long long keep : r.done)
      if (auto p = scan.path(keep)) log_action("cues", *p);
    // The kept files' rows and index entries show what they hold now (the copy verified
    // it); a failed pair was put back, and is read again too.
    std::vector<long long> touched;
    for (const auto& p : pairs) touched.push_back(p.keep);
    reread_rows(scan, touched);
    out.copied = static_cast<long long>(r.done.size());
    if (r.batch) out.batch = *r.batch;
    if (!r.failed.empty())
      out.warnings.push_back("Cue points were not copied into " + std::to_string(r.failed.size()) + " kept file" +
                             (r.failed.size() == 1 ? "" : "s") + ": " + r.failed.front().second);
    if (!r.unrestored.empty())
      out.warnings.push_back(std::to_string(r.unrestored.size()) +
                             " kept file(s) could not be put back after a failed cue copy; Undo cue copy can try again.");
  } catch (const std::exception& e) {
    out.warnings.push_back(std::string("Cue points were not copied: ") + e.what());
  }
  return out;
}

CueUndoOutcome undo_newest_cues(Session& s, LoadedScan& scan) {
  CueUndoOutcome out;
  auto batches = scan.cue_batches();
  if (batches.empty()) {
    out.ok = false;
    out.error = NO_COPIED_CUES;
    return out;
  }
  if (s.serato_open()) {
    out.ok = false;
    out.error = SERATO_OPEN_CUE_UNDO;
    return out;
  }
  const std::string batch = batches.back().batch;
  serato::CueUndoResult u = serato::undo_cue_batch(app_home(), batch);
  if (!u.error.empty()) {
    scan.drop_cue_batch(batch);  // nothing left on disk to retry
    out.ok = false;
    out.error = u.error;
    return out;
  }
  add_undo(out, u);
  if (u.failed == 0) scan.drop_cue_batch(batch);
  out.changed_anything = u.restored > 0;
  reread_rows(scan, u.keep);
  return out;
}

CueUndoOutcome undo_cues_of_moves(LoadedScan& scan, long long left) {
  CueUndoOutcome out;
  auto batches = scan.cue_batches();
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    if (!it->with_moves || it->after < left) continue;
    serato::CueUndoResult u = serato::undo_cue_batch(app_home(), it->batch);
    if (!u.error.empty()) {
      scan.drop_cue_batch(it->batch);
      continue;
    }
    add_undo(out, u);
    reread_rows(scan, u.keep);
    if (u.failed) break;  // kept for a retry through Undo cue copy
    scan.drop_cue_batch(it->batch);
  }
  out.changed_anything = out.restored > 0;
  return out;
}

}  // namespace ov::session
