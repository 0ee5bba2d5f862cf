#include "core/serato/cue_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <pthread.h>

#include <cstdio>
#include <deque>
#include <thread>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/results/result_view.h"
#include "core/serato/cue_cache.h"

namespace ov::serato {

namespace {

// Answers reach the rows this many at a time; the pass then gives the processor away.
constexpr size_t FLUSH_EVERY = 50;
// Error texts kept for the log; the count covers them all.
constexpr size_t ERROR_TEXTS = 20;

// The text of the empty summary as the cache stores it: most songs have no markers, and
// their cached answer is taken by comparing text.
const std::string& empty_text() {
  static const std::string t = summary(std::nullopt).dump();
  return t;
}

// The row's cues field. Made for every scanned file, and most are the same empty answer,
// copied.
nlohmann::json row_cues(const CueSet* set) {
  static const nlohmann::json none = cue_row(nullptr);
  return set ? cue_row(set) : none;
}

std::mutex g_reader_mu;
CueIndex::Reader g_test_reader;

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

CueIndex::FolderStat::~FolderStat() {
  if (fd_ >= 0) ::close(fd_);
}

int CueIndex::FolderStat::stat(const std::string& path, struct stat& st) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ::stat(path.c_str(), &st);
  std::string_view folder(path.data(), slash);
  if (folder != folder_) {
    if (fd_ >= 0) ::close(fd_);
    folder_.assign(folder);
#ifdef O_PATH
    fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  }
  if (fd_ < 0) return ::stat(path.c_str(), &st);
  return ::fstatat(fd_, path.c_str() + slash + 1, &st, 0);
}

std::optional<CueIndex::Stamp> CueIndex::stamp_of(const std::string& path, FolderStat* folder) {
  struct stat st {};
  if ((folder ? folder->stat(path, st) : ::stat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Stamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.dev = static_cast<uint64_t>(st.st_dev);
  return s;
}

// Finds the paths and stamps of the files a bounded distance ahead of the pass, on a second
// thread that lives as long as the pass: an unchanged library's pass is one stat per file
// and a cache lookup, and the stat waits on the kernel, which answers it as fast on the
// other core. Each file's version is read before its stat, as the pass did itself, so a
// reread that lands in between still wins.
class CueIndex::LookAhead {
 public:
  struct Looked {
    uint32_t version = 0;
    std::optional<std::string> path;
    std::optional<Stamp> st;
  };

  LookAhead(CueIndex& x, long long total) : x_(x), total_(total) { thread_ = std::thread([this] { work(); }); }
  ~LookAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  /// File `id`'s path and stamp, waiting for them; empty once the pass is stopping. Valid
  /// until the next call.
  /// REQUIRES: called for 0, 1, 2, ... in turn.
  const Looked& take(long long id) {
    size_t at = static_cast<size_t>(id % kBatch);
    if (at == 0) {
      std::unique_lock<std::mutex> l(mu_);
      batch_.clear();
      cv_.wait(l, [&] { return !ready_.empty() || ended_; });
      if (!ready_.empty()) {
        batch_ = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();  // room for one more batch ahead
      }
    }
    static const Looked none;
    return at < batch_.size() ? batch_[at] : none;
  }

 private:
  static constexpr long long kBatch = 64;     // files handed to the pass at once
  static constexpr size_t kBatchesAhead = 8;  // batches looked up ahead at most

  void work() {
    pthread_setname_np(pthread_self(), "cue-ahead");
    FolderStat folder;
    for (long long first = 0; first < total_ && !x_.stop_.load(); first += kBatch) {
      std::vector<Looked> batch(static_cast<size_t>(std::min(kBatch, total_ - first)));
      {
        std::lock_guard<std::mutex> l(x_.mu_);
        for (size_t i = 0; i < batch.size(); ++i) batch[i].version = x_.entries_[static_cast<size_t>(first) + i].version;
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        Looked& look = batch[i];
        try {
          look.path = x_.path_of_(first + static_cast<long long>(i));
          if (look.path) look.st = stamp_of(*look.path, &folder);
        } catch (const std::exception&) {
          look.path.reset();  // no path: the pass leaves this file's row as it is
        }
      }
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return quit_ || ready_.size() < kBatchesAhead; });
      if (quit_) return;
      ready_.push_back(std::move(batch));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  CueIndex& x_;
  const long long total_;
  std::vector<Looked> batch_;  // the pass's own, taken from ready_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Looked>> ready_;
  bool ended_ = false, quit_ = false;
  std::thread thread_;
};

CueIndex::Answer CueIndex::answer_of(const nlohmann::json& summary) {
  Answer a;
  CueSet set = from_summary(summary);
  if (!set.has_marks()) return a;
  a.marks = std::move(set);
  if (auto s = summary.find("secs"); s != summary.end() && s->is_number()) a.secs = s->get<double>();
  return a;
}

CueIndex::RowChange CueIndex::note_locked(long long id, Answer answer, bool unreadable, const std::optional<Stamp>& st) {
  Entry& e = entries_[static_cast<size_t>(id)];
  bool had = full_.count(id) > 0;
  bool marks = !unreadable && answer.marks;
  e.state = unreadable || !st ? State::unreadable : State::read;
  if (st) e.stamp = *st;
  RowChange c{id, nullptr, 0};  // null cues: unknown, not "none"; the clean-up counts it as one that may hold cues
  if (!unreadable) {
    c.cues = row_cues(marks ? &*answer.marks : nullptr);
    // The stream's own length replaces the one estimated from size and bitrate.
    if (marks && answer.secs > 0) c.secs = static_cast<long long>(std::nearbyint(answer.secs));
  }
  if (marks) full_[id] = std::move(*answer.marks);
  else full_.erase(id);
  status_.with_cues += (marks ? 1 : 0) - (had ? 1 : 0);
  return c;
}

void CueIndex::apply_rows_locked(std::vector<RowChange>& changes) {
  if (changes.empty()) return;
  view_->update([&](std::vector<ResultRow>& rows) {
    for (RowChange& c : changes) {
      if (c.id < 0 || static_cast<size_t>(c.id) >= rows.size()) continue;
      ResultRow& row = rows[static_cast<size_t>(c.id)];
      if (row.cues != c.cues) {  // a row that already shows this answer is left alone
        row.ncue = c.cues.is_null() ? 0 : c.cues["n"].get<int>();
        row.cues = std::move(c.cues);
      }
      if (c.secs > 0) row.secs = c.secs;
    }
  });
}

void CueIndex::attach_locked(long long id, Answer answer, bool unreadable, const std::optional<Stamp>& st) {
  std::vector<RowChange> one;
  one.push_back(note_locked(id, std::move(answer), unreadable, st));
  apply_rows_locked(one);
}

void CueIndex::flush(std::vector<Learnt>& learnt) {
  if (learnt.empty()) return;
  std::vector<RowChange> changes;
  changes.reserve(learnt.size());
  std::lock_guard<std::mutex> l(mu_);
  for (Learnt& f : learnt) {
    // A reread since this file's version was taken has the newer answer.
    if (entries_[static_cast<size_t>(f.id)].version == f.version)
      changes.push_back(note_locked(f.id, std::move(f.answer), f.unreadable, f.st));
    if (f.error) {
      ++status_.errors;
      if (error_texts_.size() < ERROR_TEXTS) error_texts_.push_back(*f.error);
    }
  }
  status_.done = learnt.back().id + 1;
  apply_rows_locked(changes);
  learnt.clear();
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

  const long long total = static_cast<long long>(entries_.size());
  const std::filesystem::path cache_file = home_ / CUES_CACHE;
  CueCache old = CueCache::load(cache_file);
  LookAhead ahead(*this, total);
  // While the files meet the old cache's entries in its order, the new cache is the same
  // text so far and nothing is written; at the first difference the writer starts from
  // that much of the old text.
  std::optional<CueCacheWriter> fresh;
  size_t same = 0, same_end = 0;  // entries met in order, and where their text ends
  size_t next = 0;                // the entry after the last one met
  auto differ = [&] {
    if (!fresh) fresh.emplace(old, same, same_end);
  };
  std::string dumped;  // a summary read now, as the cache stores it
  // Answers reach the rows a few dozen at a time, under one lock.
  std::vector<Learnt> learnt;
  learnt.reserve(FLUSH_EVERY);
  for (long long id = 0; id < total; ++id) {
    if (stop_.load()) {  // a newer scan replaces this one: its cache is not written
      flush(learnt);
      return;
    }
    const LookAhead::Looked& look = ahead.take(id);
    const uint32_t version = look.version;
    Answer answer;
    std::optional<std::string> error;
    bool unreadable = true;
    const std::optional<Stamp>& st = look.st;
    if (const auto& path = look.path) {
      // A path that is not UTF-8 cannot be a JSON key without losing its bytes: such a file
      // is read every time.
      const bool keyed = st && valid_utf8(*path);
      const CueSignature sig = st ? CueSignature{st->size, st->mtime_ns, st->ctime_ns, st->ino} : CueSignature{};
      std::optional<CueCache::Hit> hit = keyed ? old.find(*path, sig, next) : std::nullopt;
      if (hit) next = hit->entry + 1;
      const size_t met = next - 1;  // the entry that answered, when one did
      std::string_view text;  // the summary as the new cache stores it
      std::optional<CachedMarks> marks;
      if (hit && hit->summary == empty_text()) {
        unreadable = false;
        text = hit->summary;
      } else if (hit && (marks = read_marks(hit->summary))) {
        answer.marks = std::move(marks->set);
        answer.secs = marks->secs;
        unreadable = false;
        text = hit->summary;
      } else {
        hit.reset();  // not an answer the cache may give: read the file
        SafeSummary s = reader_(*path);
        answer = answer_of(s.summary);
        error = std::move(s.error);
        unreadable = s.unreadable;
        dumped = s.summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text = dumped;
      }
      // Only what was read (or found malformed) is remembered.
      if (keyed && !unreadable) {
        if (!fresh && hit && met == same) {
          ++same;
          same_end = hit->end;
        } else {
          differ();
          fresh->add(*path, sig, text);
        }
      }
    }
    learnt.push_back({id, version, std::move(answer), unreadable, st, std::move(error)});
    if (learnt.size() == FLUSH_EVERY) {
      flush(learnt);
      std::this_thread::yield();  // request threads stay responsive
    }
  }
  flush(learnt);
  // Entries of files no longer scanned are dropped, so fewer entries is a change too. An
  // unchanged library leaves the cache file as it is.
  if (same < old.size() || old.text().empty()) differ();
  if (fresh) {
    try {
      std::filesystem::create_directories(home_);
      atomic_write(cache_file, fresh->finish());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cue cache not saved: %s\n", e.what());  // the next pass reads the files again
    }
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
    attach_locked(id, answer_of(s.summary), s.unreadable, st);
  }
  view_->touch();
}

void set_cue_index_reader_for_test(CueIndex::Reader reader) {
  std::lock_guard<std::mutex> l(g_reader_mu);
  g_test_reader = std::move(reader);
}

}  // namespace ov::serato
