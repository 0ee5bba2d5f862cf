#include "core/serato/cue_index.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/results/result_view.h"

namespace ov::serato {

namespace {

// The pass gives the processor away this often so request threads stay responsive.
constexpr long long YIELD_EVERY = 50;
// Error texts kept for the log; the count covers them all.
constexpr size_t ERROR_TEXTS = 20;

nlohmann::json load_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();  // damaged: start again
}

std::mutex g_reader_mu;
CueIndex::Reader g_test_reader;

bool has_marks(const nlohmann::json& s) { return s.value("n", 0) > 0 || s.value("loops", 0) > 0; }

}  // namespace

CueIndex::CueIndex(std::shared_ptr<ResultView> view, size_t total, PathOf path_of, std::filesystem::path home,
                   Reader reader)
    : view_(std::move(view)), path_of_(std::move(path_of)), home_(std::move(home)), reader_(std::move(reader)) {
  if (!reader_) {
    std::lock_guard<std::mutex> l(g_reader_mu);
    reader_ = g_test_reader;
  }
  if (!reader_) reader_ = [](const std::string& p) { return safe_summary(p); };
  entries_.resize(total);
  status_.total = static_cast<long long>(total);
}

std::optional<CueIndex::Stamp> CueIndex::stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Stamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.dev = static_cast<uint64_t>(st.st_dev);
  return s;
}

void CueIndex::attach_locked(long long id, const nlohmann::json& summary, bool unreadable,
                             const std::optional<Stamp>& st) {
  Entry& e = entries_[static_cast<size_t>(id)];
  bool had = full_.count(id) > 0;
  bool marks = !unreadable && has_marks(summary);
  e.state = unreadable || !st ? State::unreadable : State::read;
  if (st) e.stamp = *st;
  if (marks) full_[id] = from_summary(summary);
  else full_.erase(id);
  status_.with_cues += (marks ? 1 : 0) - (had ? 1 : 0);
  view_->update([&](std::vector<ResultRow>& rows) {
    if (id < 0 || static_cast<size_t>(id) >= rows.size()) return;
    ResultRow& row = rows[static_cast<size_t>(id)];
    if (unreadable) {  // unknown, not "none": the clean-up counts it as one that may hold cues
      row.cues = nullptr;
      row.ncue = 0;
      return;
    }
    row.cues = {{"n", summary.value("n", 0)},
                {"loops", summary.value("loops", 0)},
                {"dots", summary.value("dots", nlohmann::json::array())}};
    row.ncue = summary.value("n", 0);
    // The stream's own length replaces the one estimated from size and bitrate.
    if (auto s = summary.find("secs"); s != summary.end() && s->is_number() && s->get<double>() > 0)
      row.secs = static_cast<long long>(std::nearbyint(s->get<double>()));
  });
}

void CueIndex::run() {
  struct Ended {
    CueIndex& x;
    ~Ended() {
      std::lock_guard<std::mutex> l(x.mu_);
      x.ended_ = true;
      x.ended_cv_.notify_all();
    }
  } ended{*this};

  const std::filesystem::path cache_file = home_ / CUES_CACHE;
  nlohmann::json old = load_cache(cache_file);
  nlohmann::json fresh = nlohmann::json::object();
  const long long total = static_cast<long long>(entries_.size());
  for (long long id = 0; id < total; ++id) {
    if (stop_.load()) return;  // a newer scan replaces this one: its cache is not written
    uint32_t version;
    {
      std::lock_guard<std::mutex> l(mu_);
      version = entries_[static_cast<size_t>(id)].version;
    }
    nlohmann::json summary = serato::summary(std::nullopt);
    std::optional<std::string> error;
    bool unreadable = true;
    std::optional<Stamp> st;
    std::optional<std::pair<std::string, nlohmann::json>> keep;  // what goes into the new cache
    if (auto path = path_of_(id)) {
      st = stamp_of(*path);
      nlohmann::json* hit = nullptr;
      if (st) {
        auto it = old.find(*path);
        if (it != old.end() && it->is_array() && it->size() == 2 && (*it)[1].is_object() && (*it)[0].is_array() &&
            (*it)[0].size() == 2 && (*it)[0][0] == st->size && (*it)[0][1] == st->mtime_ns)
          hit = &(*it)[1];
      }
      if (hit) {
        summary = std::move(*hit);  // each path is looked up once: the old cache gives it away
        unreadable = false;
      } else {
        SafeSummary s = reader_(*path);
        summary = std::move(s.summary);
        error = std::move(s.error);
        unreadable = s.unreadable;
      }
      // Only what was read (or found malformed) is remembered; a path that is not UTF-8
      // cannot be a JSON key without losing its bytes, so it is read again next time.
      if (st && !unreadable && valid_utf8(*path)) keep = {*path, nlohmann::json::array({st->size, st->mtime_ns})};
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (entries_[static_cast<size_t>(id)].version == version) attach_locked(id, summary, unreadable, st);
      if (error) {
        ++status_.errors;
        if (error_texts_.size() < ERROR_TEXTS) error_texts_.push_back(*error);
      }
      status_.done = id + 1;
    }
    if (keep) fresh.emplace(std::move(keep->first), nlohmann::json::array({std::move(keep->second), std::move(summary)}));
    if (id % YIELD_EVERY == 0) std::this_thread::yield();
  }
  try {
    std::filesystem::create_directories(home_);
    atomic_write(cache_file, fresh.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cue cache not saved: %s\n", e.what());  // the next pass reads the files again
  }
  CueIndexStatus done;
  {
    std::lock_guard<std::mutex> l(mu_);
    status_.finished = true;
    done = status_;
  }
  std::fprintf(stderr, "Cue points read: %lld files, %lld with cues, %lld unreadable or damaged\n", done.total,
               done.with_cues, done.errors);
  view_->touch();  // counts and sorted views are rebuilt once, with every cue in
}

void CueIndex::stop() { stop_.store(true); }

bool CueIndex::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  ended_cv_.wait_for(l, timeout, [&] { return ended_; });
  return status_.finished;
}

CueIndexStatus CueIndex::status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

std::optional<CueFact> CueIndex::fact(long long id, const std::string& path) const {
  auto st = stamp_of(path);
  std::lock_guard<std::mutex> l(mu_);
  if (!st || id < 0 || static_cast<size_t>(id) >= entries_.size()) return std::nullopt;
  const Entry& e = entries_[static_cast<size_t>(id)];
  if (e.state != State::read || !(e.stamp == *st)) return std::nullopt;
  CueFact f;
  if (auto it = full_.find(id); it != full_.end()) {
    f.marks = true;
    f.full = it->second;
  }
  return f;
}

CueSet CueIndex::full(long long id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = full_.find(id);
  return it != full_.end() ? it->second : CueSet{};
}

void CueIndex::reread(const std::vector<long long>& ids) {
  if (ids.empty()) return;
  for (long long id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= entries_.size()) continue;
    auto path = path_of_(id);
    if (!path) continue;
    auto st = stamp_of(*path);
    SafeSummary s = reader_(*path);
    std::lock_guard<std::mutex> l(mu_);
    ++entries_[static_cast<size_t>(id)].version;
    attach_locked(id, s.summary, s.unreadable, st);
  }
  view_->touch();
}

void set_cue_index_reader_for_test(CueIndex::Reader reader) {
  std::lock_guard<std::mutex> l(g_reader_mu);
  g_test_reader = std::move(reader);
}

}  // namespace ov::serato
