#include "core/scan/scan.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/common/app.h"
#include "core/common/disk_steps.h"
#include "core/common/huge_pages.h"
#include "core/common/open_folder.h"
#include "core/common/side_thread.h"
#include "core/downloads/zips.h"
#include "core/scan/grouping.h"
#include "core/scan/labels.h"
#include "core/scan/progress.h"
#include "core/scan/scan_cache.h"
#include "core/scan/tags.h"
#include "core/scan/tags_file.h"
#include "core/scan/walk.h"

namespace ov {

namespace {

// Time of the first real read of this scan, and the slow-drive sample.
struct ReadClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point first{};
  bool started = false;
  long long reads = 0;
};
ReadClock* g_clock = nullptr;

void note_real_read_start() {
  if (!g_clock) return;
  std::lock_guard<std::mutex> l(g_clock->mu);
  if (!g_clock->started) {
    g_clock->started = true;
    g_clock->first = std::chrono::steady_clock::now();
    PROG.rd_t0 = now_seconds();
  }
}

void note_real_read_done() {
  if (!g_clock) return;
  std::lock_guard<std::mutex> l(g_clock->mu);
  long long n = ++g_clock->reads;
  PROG.rd_n = n;
  if (n == SLOW_SAMPLE && !PROG.slow_drive.load()) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_clock->first).count();
    if (secs > 0 && static_cast<double>(SLOW_SAMPLE) / secs < SLOW_FILES_PER_SEC) PROG.slow_drive = true;
  }
}

// Reads jobs on WORKERS threads a bounded distance ahead of the consumer, who takes the
// results strictly in job order. Stopping drops the jobs not yet started.
class ReadPool {
 public:
  ReadPool(const std::vector<WalkJob>& jobs, ScanCache* cache, bool read_genres)
      : jobs_(jobs), cache_(cache), read_genres_(read_genres),
        ready_(std::min(jobs.size(), kSlots), 0) {
    results_.reserve(ready_.size());
    prefer_huge_pages_for(results_);  // before the slots are built, which touches them
    results_.resize(ready_.size());
    int n = std::min<int>(WORKERS, static_cast<int>(std::max<size_t>(jobs.size(), 1)));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ReadPool() { stop(); }

  /// The result of job `i`, waiting for it.
  std::optional<FileRecord> take(size_t i) {
    std::unique_lock<std::mutex> l(mu_);
    taken_ = i + 1;
    cv_work_.notify_all();
    size_t slot = i % results_.size();
    if (!ready_[slot]) {
      waiting_for_ = i;
      cv_done_.wait(l, [&] { return ready_[slot] != 0; });
      waiting_for_ = kNobody;
    }
    ready_[slot] = 0;
    return std::move(results_[slot]);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_work_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  // How far ahead of the consumer the readers may run: keeps memory flat on huge drives.
  static constexpr size_t kAhead = 4096;
  // Results wait in a ring: job i in slot i % kSlots. The readers claim jobs up to
  // taken_ + kAhead - 1 while the consumer holds job taken_ - 1, so kAhead + 1 jobs are
  // live at once and never share a slot. A slot per job cost a second array as large as
  // the records (and a page fault for every page of it) on every scan.
  static constexpr size_t kSlots = kAhead + 1;

  void work() {
    pthread_setname_np(pthread_self(), "lm-read");
    OpenFolder folder;
    for (;;) {
      size_t first, end;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_work_.wait(l, [&] { return stopping_ || (next_ < jobs_.size() && next_ < taken_ + kAhead); });
        if (stopping_ || next_ >= jobs_.size()) return;
        // A run of neighbouring jobs, mostly of one folder; never past the ring's reach.
        first = next_;
        end = std::min({jobs_.size(), first + kRun, taken_ + kAhead});
        next_ = end;
      }
      for (size_t i = first; i < end; ++i) {
        const WalkJob& job = jobs_[i];
        // On a cold drive each reader also asks for a file further on: the disk then has
        // more requests at hand than there are readers waiting on it.
        if (i + kColdLead < jobs_.size() && cold_drive()) read_ahead(jobs_[i + kColdLead]);
        std::optional<FileRecord> r;
        try {
          r = read_record(job, cache_, read_genres_, folder.at(job.dir));
        } catch (const std::exception&) {
          r.reset();  // a failed read yields no record
        }
        bool wanted, stopping;
        {
          std::lock_guard<std::mutex> l(mu_);
          size_t slot = i % results_.size();
          results_[slot] = std::move(r);
          ready_[slot] = 1;
          wanted = waiting_for_ == i;
          stopping = stopping_;
        }
        // Only the result the consumer waits for wakes it: a wake for any other costs a
        // system call on both sides and changes nothing.
        if (wanted) cv_done_.notify_all();
        if (stopping) return;
      }
    }
  }

  // How many neighbouring jobs a reader takes at once: a folder's files then go to few
  // readers, each of which opens the folder once.
  static constexpr size_t kRun = 16;

  // How far ahead of its own job a reader asks for a file on a cold drive.
  static constexpr size_t kColdLead = 32;

  void read_ahead(const WalkJob& job) {
    std::string path = job.path();
    if (cache_ && cache_->enabled() && cache_->find(path)) return;  // answered without reading, most likely
    read_song_soon(path, job.ext);
  }

  const std::vector<WalkJob>& jobs_;
  ScanCache* cache_;
  bool read_genres_;
  std::vector<std::optional<FileRecord>> results_;  // the ring of kSlots (fewer for few jobs)
  std::vector<char> ready_;                          // per slot: holds a result not yet taken
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_work_, cv_done_;
  static constexpr size_t kNobody = static_cast<size_t>(-1);
  size_t next_ = 0, taken_ = 0;
  size_t waiting_for_ = kNobody;  // the job the consumer waits for
  bool stopping_ = false;
};

// On a cold drive the hashing after the reading pass waits for the disk, window after
// window. Files the pass already knows will be hashed (they share a size) have their hash
// windows asked for on this thread while the pass goes on, so the disk fetches them beside
// the tag reads. Stopping drops what was not asked for yet.
class HashReadAhead {
 public:
  HashReadAhead() : thread_("lm-hash-ahead", [this] { run(); }) {}
  ~HashReadAhead() {
    try {
      stop();
    } catch (...) {
      // a hint that could not be given costs nothing
    }
  }
  HashReadAhead(const HashReadAhead&) = delete;
  HashReadAhead& operator=(const HashReadAhead&) = delete;

  void add(const std::string& path, uint64_t size) {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.emplace_back(path, size);
    }
    cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::string, uint64_t> next;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      read_hash_windows_soon(next.first, next.second);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, uint64_t>> queue_;
  bool stopping_ = false;
  SideThread thread_;  // last: it starts at once and uses the members above
};

}  // namespace

std::optional<FileRecord> read_record(const WalkJob& job, ScanCache* cache, bool read_genres, int dir_fd) {
  const std::string& name = job.name;
  const std::string& ext = job.ext;
  std::string path = job.path();
  // A file the cache cannot answer is read, so it is opened first and its status taken from
  // the descriptor: one lookup of the path instead of two. O_NONBLOCK: a FIFO named like a
  // song must not hang the scan (the reader refuses anything but a regular file). A file
  // that cannot be opened still gets its record from the path's status.
  struct stat st{};
  int fd = -1;
  std::optional<size_t> cached = cache && cache->enabled() ? cache->find(path) : std::nullopt;
  if (!cached) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    fd = dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), flags) : ::open(path.c_str(), flags);
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  FileHandle opened{fd};
  if (fd < 0 && (dir_fd >= 0 ? ::fstatat(dir_fd, name.c_str(), &st, 0) : ::stat(path.c_str(), &st)) != 0)
    return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string stem = stem_of(name);

  FileRecord r;
  r.path = std::move(path);
  r.name = name;
  r.ext = ext;
  r.size = size;
  r.labels = labels_for(stem);
  r.title = base_title(stem);

  if (cache && cache->enabled()) {
    auto hit = cache->get_at(cached, size, mtime_ns);
    if (hit && !(read_genres && !hit->genre)) {
      PROG.cache_hits += 1;
      r.kbps = hit->kbps;
      r.quality = std::move(hit->quality);
      r.bpm = hit->bpm;
      r.key = std::move(hit->key);
      r.artist = std::move(hit->artist);
      r.album = std::move(hit->album);
      r.sbpm = hit->sbpm;
      r.genre = std::move(hit->genre);
      return r;
    }
  }

  note_real_read_start();
  SongFacts f = opened.fd >= 0 ? read_song(r.path, std::exchange(opened.fd, -1), st, ext, stem, read_genres)
                                : read_song(r.path, ext, stem, size, read_genres);
  note_real_read_done();
  r.kbps = f.q.kbps;
  r.quality = f.q.text;
  r.bpm = f.b.bpm;
  r.key = f.b.key;
  r.sbpm = f.b.sbpm;
  r.artist = f.meta.artist;
  r.album = f.meta.album;
  if (read_genres) r.genre = f.genre.value_or("");

  if (cache && cache->enabled()) {
    CachedFacts c{r.kbps, r.quality, r.bpm, r.key, r.artist, r.album, r.genre, r.sbpm};
    cache->put(r.path, size, mtime_ns, c);
  }
  return r;
}

ScanResult scan(const std::string& root, const ScanOptions& opts) {
  auto t_start = std::chrono::steady_clock::now();
  // The cache loads on a thread of its own while the folder is walked: the walk waits on
  // the kernel, and a big cache takes as long to parse.
  std::optional<ScanCache> cache;
  std::optional<SideThread> loader;
  if (opts.use_cache) loader.emplace("lm-cache", [&] { cache.emplace(opts.cache_home, root); });

  PROG.slow_drive = false;
  PROG.cache_hits = 0;
  PROG.rd_n = 0;
  PROG.rd_t0 = NAN;
  PROG.phase.set("Counting songs");
  if (PROG.stage.load() != Progress::kCounting) PROG.start(now_seconds());
  PROG.counted = 0;

  auto jobs = count_songs(root, song_exts(), [](size_t n) { PROG.counted = static_cast<long long>(n); },
                          &CANCEL);
  PROG.set_counted(static_cast<long long>(jobs.size()), now_seconds());
  if (loader) loader->join();
  PROG.phase.set("Reading tags");
  PROG.phase_begin("tags", static_cast<long long>(jobs.size()), now_seconds());

  ReadClock clock;
  g_clock = &clock;
  ScanResult result;
  result.records.reserve(jobs.size());
  prefer_huge_pages_for(result.records);
  {
    cold_reads_reset();
    ReadPool pool(jobs, cache ? &*cache : nullptr, opts.read_genres);
    // Per size: how many records have it, and the first of them.
    std::unordered_map<uint64_t, std::pair<int, size_t>> size_seen;
    std::optional<HashReadAhead> ahead;
    std::string last_dir;
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto rec = pool.take(i);
      if (CANCEL.is_set()) {
        pool.stop();
        g_clock = nullptr;
        if (cache) cache->save();
        throw Cancelled();
      }
      if (!rec) continue;
      auto [seen, fresh] = size_seen.try_emplace(rec->size, 0, result.records.size());
      int seen_before = seen->second.first++;
      if (seen_before == 1) PROG.collide += 2;
      else if (seen_before > 1) PROG.collide += 1;
      if (seen_before >= 1) {
        if (!ahead && cold_drive()) {
          // From now on; and the files that shared a size before.
          ahead.emplace();
          for (const auto& r : result.records)
            if (size_seen[r.size].first >= 2) ahead->add(r.path, r.size);
        } else if (ahead && seen_before == 1) {
          const FileRecord& first = result.records[seen->second.second];
          ahead->add(first.path, first.size);
        }
        if (ahead) ahead->add(rec->path, rec->size);
      }
      if (rec->ext == ".mp3" && rec->kbps && *rec->kbps >= 310) PROG.c320 += 1;
      if (jobs[i].dir != last_dir) {
        last_dir = jobs[i].dir;
        PROG.folder.set(last_dir);
      }
      result.records.push_back(std::move(*rec));
      long long n = static_cast<long long>(result.records.size());
      PROG.seen = n;
      PROG.n = n;
      if (opts.progress && n % 5000 == 0) std::fprintf(stderr, "  scanned %lld files...\n", n);
    }
    if (ahead) ahead->stop();
  }
  g_clock = nullptr;
  // Nothing reads the cache after it is saved. Freeing 20,000 entries takes as long as the
  // grouping, so a helper does it while the files are hashed.
  std::optional<SideThread> cache_freer;
  if (cache) {
    cache->save(root);
    PROG.cache_hits = cache->hits();
    cache_freer.emplace("lm-cache-free", [&] { cache.reset(); });
  }

  PROG.phase.set("Checking for exact copies");
  result.exact_groups = exact_groups(
      result.records,
      [](size_t count) { PROG.phase_begin("hash", static_cast<long long>(count), now_seconds()); },
      [](size_t done) {
        PROG.n = static_cast<long long>(done);
        if (CANCEL.is_set()) throw Cancelled();
      });
  // The zip listing walks the folder again and reads only the records' names, while grouping
  // writes other fields of them: it runs beside the grouping, which would otherwise leave the
  // other cores idle at the end of every scan.
  std::vector<ZipEntry> zips;
  SideThread zip_lister("lm-zips", [&] { zips = find_zips(root, result.records, &CANCEL); });
  PROG.phase_begin("group", static_cast<long long>(result.records.size()), now_seconds());
  result.version_groups = version_groups(result.records);
  mark_hits(result.records, opts.find, opts.min_kbps);

  PROG.phase.set("Looking inside zips");
  try {
    zip_lister.join();
  } catch (const std::exception&) {
    zips.clear();  // a failed listing never fails the scan
  }
  set_last_zips(std::move(zips));
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
  return result;
}

}  // namespace ov
