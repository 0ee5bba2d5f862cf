#include "core/common/disk_steps.h"
#include "core/scan/grouping.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/blake2b.h"
#include "core/common/open_folder.h"
#include "core/common/read_ahead.h"
#include "core/common/text.h"
#include "core/scan/labels.h"
#include "core/scan/scan.h"

namespace ov {

namespace {

constexpr uint64_t kWholeLimit = 1048576;  // files up to 1 MiB are hashed whole
constexpr uint64_t kWindow = 262144;       // else three 256 KiB windows

using Fd = FileHandle;

// Feeds up to `len` bytes at `off` into the hash; a short read near the end is fine.
void feed(blake2b_state& st, int fd, uint64_t off, uint64_t len, const std::string& path) {
  static thread_local std::vector<unsigned char> buf(kWindow);
  uint64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    if (n == 0) break;
    b2::update(&st, buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
}

bool has_label(const FileRecord& r, std::string_view l) {
  return std::find(r.labels.begin(), r.labels.end(), l) != r.labels.end();
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> hash_windows(uint64_t size) {
  if (size <= kWholeLimit) return {{0, size}};
  return {{0, kWindow}, {size / 2, kWindow}, {size > kWindow ? size - kWindow : 0, kWindow}};
}

void read_hash_windows_soon(const std::string& path, uint64_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return;
  for (const auto& [off, len] : hash_windows(size)) read_soon(f.fd, off, len);
}

namespace {

std::string hash_of(int fd, uint64_t size, const std::string& path) {
  blake2b_state st;
  b2::init(&st, 16);
  std::string sz = std::to_string(size);
  b2::update(&st, reinterpret_cast<const uint8_t*>(sz.data()), sz.size());
  for (const auto& [off, len] : hash_windows(size)) feed(st, fd, off, len, path);
  unsigned char out[16];
  b2::final(&st, out, sizeof out);
  return hex_text(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

std::string file_hash(const std::string& path, uint64_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), path);
  return hash_of(f.fd, size, path);
}

std::vector<std::string> matches(const FileRecord& r, const std::set<std::string>& find) {
  std::vector<std::string> hits;
  auto chosen = [&](const char* k) { return find.count(k) > 0; };
  if (chosen("intros") && (has_label(r, "intro") || has_label(r, "clean-intro") ||
                           has_label(r, "dirty-intro") || has_label(r, "intro-outro") ||
                           has_label(r, "original-intro")))
    hits.emplace_back("intros");
  if (chosen("intro-outro") &&
      (has_label(r, "intro-outro") || (has_label(r, "intro") && has_label(r, "outro"))))
    hits.emplace_back("intro-outro");
  if (chosen("instrumental") && has_label(r, "instrumental")) hits.emplace_back("instrumental");
  if (chosen("mp4") && VIDEO.count(r.ext)) hits.emplace_back("mp4");
  for (const char* k : {"dirty-intro", "clean-intro", "original-intro"})
    if (chosen(k) && has_label(r, k)) hits.emplace_back(k);
  return hits;
}

namespace {

// What hashing learned about one file: its digest (empty when unreadable) and which file
// it really is, so two names of one file (a link and its target) are never called copies.
struct Hashed {
  std::string hash;
  uint64_t dev = 0, ino = 0;
};

Hashed hash_one(const FileRecord& r, OpenFolder& folder) {
  Hashed h;
  // The file it names, from the descriptor the hash reads through: one lookup of the path,
  // in its folder when the path is that folder and the name.
  int flags = O_RDONLY | O_CLOEXEC;
  std::string_view path = r.path;
  bool in_folder = !r.name.empty() && path.size() > r.name.size() && path.ends_with(r.name) &&
                   path[path.size() - r.name.size() - 1] == '/';
  int dir = in_folder ? folder.at(path.substr(0, path.size() - r.name.size())) : -1;
  Fd f{dir >= 0 ? ::openat(dir, r.name.c_str(), flags) : ::open(r.path.c_str(), flags)};
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return h;  // unreadable: left out of exact grouping
  h.dev = static_cast<uint64_t>(st.st_dev);
  h.ino = static_cast<uint64_t>(st.st_ino);
  try {
    h.hash = hash_of(f.fd, r.size, r.path);
  } catch (const std::exception&) {
    h.hash.clear();
  }
  return h;
}

bool is_link(const std::string& path) {
  struct stat lst{};
  return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
}

}  // namespace

std::vector<std::vector<size_t>> exact_groups(std::vector<FileRecord>& records,
                                              const std::function<void(size_t)>& on_start,
                                              const std::function<void(size_t)>& on_hashed) {
  // Buckets by size, in order of each bucket's first record.
  std::unordered_map<uint64_t, size_t> bucket_of;
  std::vector<std::vector<size_t>> buckets;
  for (size_t i = 0; i < records.size(); ++i) {
    auto [it, fresh] = bucket_of.try_emplace(records[i].size, buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(i);
  }
  std::vector<size_t> order;  // records to hash, bucket by bucket
  for (auto& b : buckets)
    if (b.size() > 1) order.insert(order.end(), b.begin(), b.end());
  if (on_start) on_start(order.size());

  // Hashing is the costliest step of a scan, so it runs on several threads; results are
  // collected by position, so the groups come out exactly as a one-by-one pass makes them.
  // As many threads as the scan reads with, whatever the cores: on a cold drive the middle
  // and end windows wait on the disk, and more threads keep more of them in flight, while
  // on a warm one the extra threads cost nothing measurable.
  std::vector<Hashed> done(order.size());
  // Files are taken in walk order, whatever their bucket: neighbours then mostly share a
  // folder, which each thread keeps open. Results still land at their place in `order`.
  std::vector<size_t> by_walk(order.size());
  for (size_t k = 0; k < by_walk.size(); ++k) by_walk[k] = k;
  std::sort(by_walk.begin(), by_walk.end(), [&](size_t a, size_t b) { return order[a] < order[b]; });
  std::atomic<size_t> next{0}, finished{0};
  std::atomic<bool> stop{false};
  unsigned n_threads = WORKERS;
  if (order.size() < 64) n_threads = 1;
  std::vector<std::thread> pool;
  auto work = [&] {
    OpenFolder folder;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= order.size() || stop) return;
      size_t k = by_walk[i];
      done[k] = hash_one(records[order[k]], folder);
      finished.fetch_add(1);
    }
  };
  for (unsigned t = 1; t < n_threads; ++t) pool.emplace_back(work);
  auto join_all = [&] {
    stop = true;
    for (auto& t : pool)
      if (t.joinable()) t.join();
  };
  try {
    // The calling thread hashes too, and reports every 256 files (it may be told to stop).
    size_t reported = 0;
    OpenFolder folder;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i < order.size() && !stop) {
        size_t k = by_walk[i];
        done[k] = hash_one(records[order[k]], folder);
        finished.fetch_add(1);
      }
      size_t f = finished.load();
      while (on_hashed && reported + 256 <= f) {
        reported += 256;
        on_hashed(reported);
      }
      if (i >= order.size()) {
        if (f >= order.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  } catch (...) {
    join_all();
    throw;
  }
  join_all();

  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::vector<size_t>> groups;
  for (size_t k = 0; k < order.size(); ++k) {
    if (done[k].hash.empty()) continue;
    auto [it, fresh] = group_of.try_emplace(done[k].hash, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(k);  // positions in `order` for now
  }
  // Two names of the same file are one file: keep one of them (not the link) in the group.
  for (auto& g : groups) {
    std::vector<size_t> kept;
    for (size_t k : g) {
      auto same = std::find_if(kept.begin(), kept.end(), [&](size_t o) {
        return done[o].dev == done[k].dev && done[o].ino == done[k].ino;
      });
      if (same == kept.end()) kept.push_back(k);
      // Whether a name is a link matters only here, so it is asked only here.
      else if (is_link(records[order[*same]].path) && !is_link(records[order[k]].path)) *same = k;
    }
    std::sort(kept.begin(), kept.end());
    for (auto& k : kept) k = order[k];
    g = std::move(kept);
  }
  std::vector<std::vector<size_t>> out;
  for (auto& g : groups) {
    if (g.size() < 2) continue;
    std::stable_sort(g.begin(), g.end(), [&](size_t a, size_t b) {
      const auto &ra = records[a], &rb = records[b];
      int ka = ra.kbps.value_or(0), kb = rb.kbps.value_or(0);
      if (ka != kb) return ka > kb;
      bool ca = copyish(stem_of(ra.name)), cb = copyish(stem_of(rb.name));
      if (ca != cb) return !ca;
      if (ra.labels.size() != rb.labels.size()) return ra.labels.size() > rb.labels.size();
      // Shorter in characters: "Déjà Vu" is shorter than "Deja Vu!!" of the same byte length.
      size_t la = char_count(ra.path), lb = char_count(rb.path);
      if (la != lb) return la < lb;
      return ra.path < rb.path;
    });
    for (size_t k = 1; k < g.size(); ++k) records[g[k]].exact_dupe_of = records[g[0]].path;
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::vector<size_t>> version_groups(std::vector<FileRecord>& records) {
  // Keyed by views of the titles, which stay put while this runs: no copy of every title.
  std::unordered_map<std::string_view, size_t> bucket_of;
  bucket_of.reserve(records.size());
  std::vector<std::vector<size_t>> buckets;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].title.empty()) continue;
    auto [it, fresh] = bucket_of.try_emplace(std::string_view(records[i].title), buckets.size());
    if (fresh) buckets.emplace_back();
    buckets[it->second].push_back(i);
  }
  std::vector<std::vector<size_t>> out;
  for (auto& g : buckets) {
    if (g.size() < 2) continue;
    std::stable_sort(g.begin(), g.end(), [&](size_t a, size_t b) {
      int ka = records[a].kbps.value_or(0), kb = records[b].kbps.value_or(0);
      if (ka != kb) return ka > kb;
      return records[a].size > records[b].size;
    });
    const FileRecord& head = records[g[0]];
    // The same labels in any order: equal once sorted.
    auto sorted_labels = [](const FileRecord& r) {
      std::vector<std::string_view> v(r.labels.begin(), r.labels.end());
      std::sort(v.begin(), v.end());
      return v;
    };
    const std::vector<std::string_view> head_labels = sorted_labels(head);
    int head_kbps = head.kbps.value_or(0);
    for (size_t k = 0; k < g.size(); ++k) {
      FileRecord& r = records[g[k]];
      r.multi_version = true;
      if (k == 0) continue;
      if (r.ext == head.ext && r.kbps.value_or(0) < head_kbps && sorted_labels(r) == head_labels)
        r.lower_quality_than = head.path;
    }
    out.push_back(std::move(g));
  }
  return out;
}

void mark_hits(std::vector<FileRecord>& records, const std::set<std::string>& find, int min_kbps) {
  for (auto& r : records) {
    r.hits = matches(r, find);
    r.below_min = min_kbps > 0 && r.kbps && *r.kbps != 0 && *r.kbps < min_kbps;
  }
}

uint64_t dupe_bytes(const std::vector<FileRecord>& records,
                    const std::vector<std::vector<size_t>>& groups) {
  uint64_t total = 0;
  for (const auto& g : groups)
    for (size_t k = 1; k < g.size(); ++k) total += records[g[k]].size;
  return total;
}

}  // namespace ov
