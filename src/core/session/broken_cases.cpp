/*
 * Serves the orange-files requests by joining the Serato scanner and fixer to a store of reports
 * keyed by folder. A check puts its report in the store; the export, the crate and the repair
 * first go through kept(), which refuses a folder that is not offered or has no report yet, so a
 * successful check has to come first. The store guards its reports and the progress with one
 * mutex, because a check publishes progress while others may read it. Serato-side system errors
 * are turned into a failed outcome with a sentence in the check, the export and the repair.
 */
#include "core/session/broken_cases.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/serato/crates.h"

namespace ov::session {

std::optional<serato::BrokenReport> BrokenReports::get(const std::string& home) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(home);
  if (it == reports_.end()) return std::nullopt;
  // Hands out a copy, so the caller can work on the report after the lock is gone, even if a new
  // check replaces it meanwhile.
  return it->second;
}

void BrokenReports::put(serato::BrokenReport report) {
  std::lock_guard lock(mu_);
  std::string home = report.home;
  // Replaces an earlier report of the same folder. The key is the report's own home string,
  // compared exactly by get and forget.
  reports_[home] = std::move(report);
}

void BrokenReports::forget(const std::string& home) {
  std::lock_guard lock(mu_);
  reports_.erase(home);
}

BrokenReports::Progress BrokenReports::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

void BrokenReports::set_progress(Progress p) {
  std::lock_guard lock(mu_);
  progress_ = p;
}

std::vector<std::string> offered_homes(const LoadedScan* cur) {
  std::vector<std::string> first;
  // The list is rebuilt on each call; without a scan, or without a path for file 0, the search
  // starts from an empty list.
  if (cur)
    if (auto p = cur->path(0)) first = serato::find_serato_homes({*p});
  return serato::find_homes(first);
}

namespace {
bool offered(const LoadedScan* cur, const std::string& home) {
  auto homes = offered_homes(cur);
  // An exact string match: another spelling of the same folder is refused, and so is an empty
  // name.
  return !home.empty() && std::find(homes.begin(), homes.end(), home) != homes.end();
}

// The report kept for an offered folder, or the refusal.
std::optional<serato::BrokenReport> kept(Session& s, const LoadedScan* cur, const std::string& home,
                                         Outcome& out) {
  // Starts as a refusal and turns ok only when a report is found, so an absent result comes with
  // its error already set.
  out.ok = false;
  if (!offered(cur, home)) {
    out.error = PICK_HOME;
    return std::nullopt;
  }
  auto r = s.broken_reports().get(home);
  if (!r) out.error = CHECK_FIRST;
  else out.ok = true;
  return r;
}
}  // namespace

CheckOutcome check_library(Session& s, const LoadedScan* cur, const std::string& home, bool deep,
                           const std::string& search_root) {
  CheckOutcome out;
  if (!offered(cur, home)) {
    out.ok = false;
    out.error = PICK_HOME;
    return out;
  }
  BrokenReports& reports = s.broken_reports();
  serato::CheckOptions o;
  o.deep = deep;
  o.search_root = search_root;
  o.cancel = &CANCEL;
  o.progress = [&](long long done, long long total) { reports.set_progress({true, done, total}); };
  // A Cancel pressed while nothing ran must not stop this check, as a scan clears it too.
  CANCEL.clear();
  // Zero of zero shows the check as running before the scanner has reported its first count.
  reports.set_progress({true, 0, 0});
  try {
    out.report = serato::scan_broken(home, o);
    // Reached only when the scan finished, so a cancelled or failed check leaves the folder's
    // previous report in place.
    reports.put(out.report);
  } catch (const Cancelled&) {
    out.ok = false;
    out.error = "Check cancelled.";
  } catch (const std::system_error& e) {
    out.ok = false;
    out.error = std::string("Nothing was changed: ") + e.what();
  }
  // A Cancel that came after the last file was tested would otherwise stop the next job.
  CANCEL.clear();
  auto p = reports.progress();
  // Lowers the running flag but keeps the last counts: a check cancelled at 40 of 100 ends as not
  // running, 40 of 100.
  reports.set_progress({false, p.done, p.total});
  return out;
}

ExportOutcome export_broken(Session& s, const LoadedScan* cur, const std::string& home) {
  ExportOutcome out;
  auto r = kept(s, cur, home, out);
  if (!r) return out;
  // Hour and minute are joined without a colon, so five past nine reads 0905; two exports within
  // one minute ask for the same name.
  std::string name = "Orvanta orange files " + local_time_text(std::time(nullptr), "%Y-%m-%d %H%M") + ".csv";
  try {
    out.path = serato::export_report(*r, (downloads_dir() / name).string());
  } catch (const std::system_error& e) {
    out.ok = false;
    out.error = std::string("Nothing was changed: ") + e.what();
  }
  return out;
}

CrateOutcome broken_crate(Session& s, const LoadedScan* cur, const std::string& home, bool confirmed) {
  CrateOutcome out;
  auto r = kept(s, cur, home, out);
  if (!r) return out;
  out.crate = serato::write_broken_crate(*r, confirmed);
  // Overwrites the ok that kept() set, which only meant that a report was found.
  out.ok = out.crate.ok;
  out.error = out.crate.error;
  out.changed_anything = out.crate.ok;
  return out;
}

FixOutcome fix_broken(Session& s, const LoadedScan* cur, const std::string& home, bool confirmed) {
  FixOutcome out;
  auto r = kept(s, cur, home, out);
  if (!r) return out;
  // Asked just before the repair and passed in, so fix_relinks gets both the confirmation and
  // Serato's state.
  bool running = s.serato_open();
  try {
    out.fix = serato::fix_relinks(*r, confirmed, running);
  } catch (const std::system_error& e) {  // the backup's own listing or pruning
    out.fix.error = std::string("Nothing was changed: ") + e.what();
  }
  out.ok = out.fix.ok;
  out.error = out.fix.error;
  // Judged by the files listed, not by ok: a repair that fails after listing a file still counts
  // as a change, and its report is dropped below.
  out.changed_anything = !out.fix.files.empty();
  // Paths changed: the next repair must start from a fresh check.
  if (out.fix.ok || out.changed_anything) s.broken_reports().forget(home);
  return out;
}

}  // namespace ov::session
