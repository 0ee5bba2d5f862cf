/*
 * Keeps the scan the pages work on and runs the scans that replace it. run_scan collects the
 * records, drops the old document, then load builds a complete LoadedScan before publishing it
 * under ScanState's mu_. Readers take a shared_ptr from current(), which keeps their record alive
 * after a replacement. File ids are indexes into scan_paths; later moves sit on top in moved_.
 * Where both locks are needed, ScanState's is taken before the scan's.
 */
#include "core/session/loaded_scan.h"


#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/common/app.h"
#include "core/common/heap.h"
#include "core/common/numbers.h"
#include "core/results/genre.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/scan/fake320.h"
#include "core/scan/grouping.h"
#include "core/scan/scan.h"
#include "core/serato/cue_index.h"
#include "platform/ffmpeg.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// Process-wide, not per ScanState: a number never names two scans in one process.
std::atomic<long long> g_scans_loaded{0};

}  // namespace

std::optional<std::string> LoadedScan::path(long long id) const {
  if (!scan_paths || id < 0 || static_cast<size_t>(id) >= scan_paths->size()) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  // Only moved files have an entry: with {2: b.mp3} in moved_, id 2 gives b.mp3 and id 1 its
  // scan-time path.
  auto it = moved_.find(static_cast<size_t>(id));
  return it != moved_.end() ? it->second : (*scan_paths)[static_cast<size_t>(id)];
}

size_t LoadedScan::count() const { return scan_paths ? scan_paths->size() : 0; }

std::vector<std::string> LoadedScan::paths_copy() const {
  if (!scan_paths) return {};
  std::vector<std::string> out = *scan_paths;
  std::lock_guard<std::mutex> l(mu_);
  // set_path lets only ids in range into moved_, so this index needs no check.
  for (const auto& [id, p] : moved_) out[id] = p;
  return out;
}

void LoadedScan::set_path(size_t id, std::string p) {
  if (!scan_paths || id >= scan_paths->size()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (p == (*scan_paths)[id]) moved_.erase(id);
  else moved_[id] = std::move(p);
}

std::string LoadedScan::session_or(const std::function<std::string()>& make) {
  std::lock_guard<std::mutex> l(mu_);
  // make runs under mu_, so two first callers share one session, and make must not call this
  // scan's locking methods. If it throws, session_ stays empty and the next call tries again.
  if (!session_) session_ = make();
  return *session_;
}

std::optional<std::string> LoadedScan::session() const {
  std::lock_guard<std::mutex> l(mu_);
  return session_;
}

uint64_t LoadedScan::add_cleaned(uint64_t bytes, long long files) {
  std::lock_guard<std::mutex> l(mu_);
  freed_ += bytes;
  cleaned_ += files;
  return freed_;
}

void LoadedScan::take_back(uint64_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  // Clamped because the total is unsigned: 100 freed minus 150 gives 0 instead of wrapping to a
  // huge number.
  freed_ = freed_ > bytes ? freed_ - bytes : 0;
}

uint64_t LoadedScan::freed() const {
  std::lock_guard<std::mutex> l(mu_);
  return freed_;
}

void LoadedScan::add_cue_batch(CueBatch b) {
  std::lock_guard<std::mutex> l(mu_);
  cue_batches_.push_back(std::move(b));
}

std::vector<CueBatch> LoadedScan::cue_batches() const {
  std::lock_guard<std::mutex> l(mu_);
  // A copy, so a caller can walk it while dropping batches from the scan, as undo_cues_of_moves
  // does.
  return cue_batches_;
}

void LoadedScan::drop_cue_batch(const std::string& batch) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(cue_batches_, [&](const CueBatch& b) { return b.batch == batch; });
}

std::shared_ptr<LoadedScan> ScanState::current() const {
  std::lock_guard<std::mutex> l(mu_);
  return cur_;
}

void ScanState::drop_data() {
  if (background_.stop) background_.stop();  // it holds the document it reads into
  std::lock_guard<std::mutex> l(mu_);
  if (!cur_) return;
  // A fresh record without the document: readers holding the old one finish with it.
  auto next = std::make_shared<LoadedScan>();
  // data, view and cue_index stay null in the new record. Ids keep their meaning because scan_no
  // and scan_paths carry over.
  next->root = cur_->root;
  next->realroot = cur_->realroot;
  next->scan_no = cur_->scan_no;
  next->scan_paths = cur_->scan_paths;
  {
    // Readers may still be changing the old record, so its own lock covers the copy.
    std::lock_guard<std::mutex> old(cur_->mu_);
    next->moved_ = cur_->moved_;
    next->session_ = cur_->session_;
    next->freed_ = cur_->freed_;
    next->cleaned_ = cur_->cleaned_;
  }
  cur_ = std::move(next);
}

void ScanState::load(const std::string& root, const ScanResult& scan, uint64_t dupe_bytes, int min_kbps,
                     bool quick) {
  if (background_.stop) background_.stop();
  auto next = std::make_shared<LoadedScan>();
  next->root = root;
  std::error_code ec;
  auto real = fs::weakly_canonical(fs::absolute(root, ec), ec);
  next->realroot = ec ? root : real.string();
  next->data = std::make_shared<ResultData>(build_data(root, scan.records, dupe_bytes, min_kbps, quick));
  next->view = std::make_shared<ResultView>(next->data);
  auto paths = std::make_shared<std::vector<std::string>>();
  paths->reserve(scan.records.size());
  // Same order as the records, so position i is file id i.
  for (const auto& r : scan.records) paths->push_back(r.path);
  next->scan_paths = std::move(paths);
  LoadedScan* self = next.get();  // the index lives inside the scan it reads
  // count() reads scan_paths, so the paths must be set first. The callback holds a raw pointer
  // because a shared_ptr would make the scan and its index own each other and never be freed.
  next->cue_index = std::make_shared<serato::CueIndex>(
      next->view, next->count(), [self](long long id) { return self->path(id); }, app_home());
  {
    std::lock_guard<std::mutex> l(mu_);
    // Numbered under the same lock that publishes it, so within one ScanState a later scan has the
    // higher number.
    next->scan_no = ++g_scans_loaded;
    cur_ = next;
  }
  if (background_.start) background_.start(next);
}

void ScanState::set_scan_result(nlohmann::json j) {
  std::lock_guard<std::mutex> l(result_mu_);
  scan_result_ = std::move(j);
}

nlohmann::json ScanState::scan_result() const {
  std::lock_guard<std::mutex> l(result_mu_);
  return scan_result_;
}

nlohmann::json run_scan(ScanState& state, const std::string& folder, int min_kbps, bool quick,
                        const std::set<std::string>& find) {
  auto t_start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "Scanning %s (read-only)...\n", folder.c_str());
  state.set_state("scanning");
  PROG.n = 0;
  PROG.total = 0;
  PROG.t0 = 0.0;
  PROG.folder.set(folder);
  PROG.phase.set("Counting songs");
  PROG.start(now_seconds());
  bool fake_on = !quick && usable_ffmpeg().has_value();
  PROG.eta_begin(app_home().string(), fake_on);
  PROG.quick = quick;

  struct Idle {  // whatever happens, the state goes back to idle
    ScanState& s;
    // A stage already at kDone is left alone; a cancelled or failed scan goes back to kIdle.
    ~Idle() {
      s.set_state("idle");
      if (PROG.stage.load() != Progress::kDone) PROG.stage = Progress::kIdle;
    }
  } idle{state};

  ScanOptions so;
  so.find = find;
  so.min_kbps = min_kbps;
  so.progress = true;
  // Genre tags are read only once the user agreed to the genre breakdown.
  so.read_genres = genre::agreed();
  ScanResult res;
  try {
    res = scan(folder, so);
    if (!quick) {
      auto cands = fake320_candidates(res);
      mark_fake320(cands);
    }
  } catch (const Cancelled&) {
    // The previous scan is still loaded here, since drop_data comes only after the scan and check
    // completed.
    return {{"error", "Scan cancelled. Nothing was changed."}, {"cancelled", true}};
  }
  uint64_t extra = dupe_bytes(res.records, res.exact_groups);
  PROG.phase.set("Building results");
  PROG.phase_begin("build", static_cast<long long>(res.records.size()), now_seconds());
  // Dropping first keeps two results documents from being in memory at once, unless a reader still
  // holds the old one.
  state.drop_data();
  state.load(folder, res, extra, min_kbps, quick);
  size_t files = res.records.size();
  // The records are freed before release_free_memory runs; their count was read first for the log
  // line.
  res = ScanResult{};
  release_free_memory();
  PROG.eta_finish(app_home().string(), now_seconds());
  PROG.done(now_seconds());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
  // Halves round to even by default: 12.5 prints 12, 13.5 prints 14.
  std::fprintf(stderr, "Done: %zu files in %llds\n", files, static_cast<long long>(std::nearbyint(secs)));
  return {{"ok", true}};
}

}  // namespace ov
