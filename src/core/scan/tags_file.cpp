#include "core/scan/tags_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/common/read_ahead.h"
#include "core/common/text.h"

namespace ov {

namespace {

// pread until `len` bytes or the end of the file, into `out` from position `at` on (what is
// before it stays); false on an error.
bool pread_all(int fd, uint64_t off, size_t len, std::string& out, size_t at = 0) {
  out.resize(at + len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + at + got, len - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(at + got);
  return true;
}

thread_local std::string t_head;
thread_local bool t_head_busy = false;

std::optional<TagBytes> tag_at(FileBytes& f, uint64_t at, size_t limit) {
  auto hdr = parse_id3_header(f.read(at, 10));
  if (!hdr) return std::nullopt;
  TagBytes t{*hdr, {}, std::make_unique<std::string>()};
  t.body = f.view(at + 10, std::min<size_t>(hdr->size, limit), *t.storage);
  return t;
}

// What a cold file gets asked for at once: the head as a scan's first reads and the floor of
// its readers' read-ahead cover it, and the tail where WAV, AIFF and MP4 files keep their
// tags and FLAC files may end in an ID3v1 block.
constexpr uint64_t kColdHead = 131072, kColdTail = 65536;

// After a head was not in the page cache, this thread asks for the next files without
// trying the cache first: `t_ask_left` more of them, a run that doubles with every miss in a
// row up to kRetryWarm. A cold drive soon asks for nearly every file up front, while a warm
// one where the odd file was evicted is back to plain reads after one file.
thread_local unsigned t_ask_left = 0, t_ask_run = 0;
constexpr unsigned kRetryWarm = 64;

std::atomic<uint64_t> g_opened{0}, g_cold{0};

// The first `len` bytes into `out`, taken from the page cache alone when it holds them all.
// Answers whether it did; else `out` holds what it had (possibly nothing) and the caller
// reads on. A kernel without such reads answers no every time.
bool cached_head(int fd, size_t len, std::string& out) {
#ifdef RWF_NOWAIT
  out.resize(len);
  char probe;
  iovec io{len ? out.data() : &probe, len ? len : 1};
  ssize_t n = ::preadv2(fd, &io, 1, 0, RWF_NOWAIT);
  out.resize(n > 0 ? std::min(static_cast<size_t>(n), len) : 0);
  return n >= 0 && static_cast<size_t>(n) == (len ? len : 1);
#else
  (void)fd;
  (void)len;
  out.clear();
  return false;
#endif
}

// Whether a file is a chunk list, and its byte order: "FORM" (AIFF) big-endian, "RIFF"
// (WAV) little-endian; absent for anything else.
std::optional<bool> chunk_list_big_endian(FileBytes& f) {
  std::string magic = f.read(0, 4);
  if (magic == "FORM") return true;
  if (magic == "RIFF") return false;
  return std::nullopt;
}

// The length in an 8-byte chunk header. REQUIRES: h.size() >= 8.
uint64_t chunk_length(std::string_view h, bool big) {
  auto b = [&](int i) { return static_cast<uint64_t>(static_cast<uint8_t>(h[static_cast<size_t>(i)])); };
  return big ? (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7)) : (b(7) << 24 | b(6) << 16 | b(5) << 8 | b(4));
}

bool id3_chunk(std::string_view id) { return id == "ID3 " || id == "id3 "; }

// Every bit of `ids`: what a file that cannot be searched may hold.
uint32_t all_of(std::initializer_list<std::string_view> ids) {
  return ids.size() >= 32 ? ~0u : (1u << ids.size()) - 1;
}

// Which of `ids` (bit i for ids[i]) occur in `text`; in one pass over it when they share a
// first letter, as frame ids do: a tag can be as large as its pictures.
uint32_t ids_in(std::string_view text, std::initializer_list<std::string_view> ids) {
  uint32_t found = 0;
  bool all_start_alike = true;
  for (std::string_view id : ids) all_start_alike = all_start_alike && !id.empty() && id[0] == ids.begin()->at(0);
  if (!all_start_alike) {
    uint32_t bit = 1;
    for (std::string_view id : ids) {
      if (text.find(id) != std::string_view::npos) found |= bit;
      bit <<= 1;
    }
    return found;
  }
  const char first = ids.begin()->at(0);
  for (size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
    uint32_t bit = 1;
    for (std::string_view id : ids) {
      if (text.compare(at, id.size(), id) == 0) found |= bit;
      bit <<= 1;
    }
  }
  return found;
}

}  // namespace

FileBytes::FileBytes(const std::string& path, size_t head, ColdRead cold) {
  // O_NONBLOCK: a FIFO named like a song must not hang the scan; it is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  take(fd, st, head, cold);
}

FileBytes::FileBytes(int fd, const struct stat& st, size_t head, ColdRead cold) {
  if (fd >= 0) take(fd, st, head, cold);
}

void FileBytes::take(int fd, const struct stat& st, size_t head, ColdRead cold) {
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if (!t_head_busy) {
    t_head_busy = thread_head_ = true;
    head_ = &t_head;
  } else {
    head_ = &own_head_;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(head, size_));
  size_t have = 0;
  if (cold != ColdRead::kNone && size_ > 0) {
    // On a cold drive the reads a file needs would each wait for the disk in turn; asked for
    // together up front, they are served at once. A warm file costs nothing more: its head
    // comes from the page cache in the first call. That call starts a small read-ahead of
    // its own when it misses, so once a thread meets cold files it asks up front without
    // trying, and tries again now and then to notice a warm drive.
    g_opened.fetch_add(1, std::memory_order_relaxed);
    if (t_ask_left > 0) {
      ask_cold(fd, size_, cold);
      --t_ask_left;
      g_cold.fetch_add(1, std::memory_order_relaxed);
    } else if (cached_head(fd, want, *head_)) {
      t_ask_run = 0;
      have = want;
    } else {
      ask_cold(fd, size_, cold);
      t_ask_run = t_ask_run ? std::min(2 * t_ask_run, kRetryWarm) : 1;
      t_ask_left = t_ask_run;
      have = std::min(head_->size(), want);
      g_cold.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!pread_all(fd, have, want - have, *head_, have)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) ::close(fd_);
  if (thread_head_) t_head_busy = false;
}

std::string_view FileBytes::view(uint64_t off, size_t len, std::string& scratch) {
  scratch.clear();
  if (fd_ < 0 || off >= size_) return {};
  // A tag header may claim far more than the file holds; allocate only what can be read.
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
  if (auto have = cached(off, len)) return *have;
  const std::string& head = *head_;
  if (off < head.size()) {
    // The head's part is copied in front and the rest read straight behind it.
    size_t have = head.size() - static_cast<size_t>(off);
    scratch.assign(head, static_cast<size_t>(off), have);
    if (!pread_all(fd_, head.size(), len - have, scratch, have)) return {};
    return scratch;
  }
  constexpr size_t kSmall = 4096, kWindow = 65536;
  if (len <= kSmall) {
    window_at_ = off;
    // Never past the end: a read there only costs a system call to learn it.
    if (!pread_all(fd_, off, static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - off)), window_)) {
      window_.clear();
      return {};
    }
    return std::string_view(window_).substr(0, std::min(len, window_.size()));
  }
  if (!pread_all(fd_, off, len, scratch)) return {};
  return scratch;
}

std::string_view FileBytes::load(uint64_t off, size_t len) {
  if (fd_ < 0 || off >= size_) return {};
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
  if (auto have = cached(off, len)) return *have;
  window_at_ = off;
  if (!pread_all(fd_, off, len, window_)) {
    window_.clear();
    return {};
  }
  return window_;
}

void ask_cold(int fd, uint64_t size, ColdRead cold) {
  if (cold == ColdRead::kNone || size == 0) return;
  read_soon(fd, 0, std::min(size, kColdHead));
  if (cold == ColdRead::kHeadAndTail && size > kColdHead) read_soon(fd, size - kColdTail, kColdTail);
}

void read_cold_soon(const std::string& path, ColdRead cold) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ask_cold(fd, static_cast<uint64_t>(st.st_size), cold);
  ::close(fd);
}

ColdReads cold_reads() {
  return {g_opened.load(std::memory_order_relaxed), g_cold.load(std::memory_order_relaxed)};
}

bool cold_drive() {
  ColdReads c = cold_reads();
  return c.opened >= 64 && c.cold * 4 >= c.opened;
}

void cold_reads_reset() {
  g_opened = 0;
  g_cold = 0;
}

std::optional<std::string_view> FileBytes::cached(uint64_t off, size_t len) const {
  if (fd_ < 0 || off > size_) return std::nullopt;
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
  if (off + len <= head_->size()) return std::string_view(*head_).substr(static_cast<size_t>(off), len);
  // Bytes already in the read-ahead window (a chunk's header was read there, and now its
  // body is wanted) are served from it.
  if (off >= window_at_ && off + len <= window_at_ + window_.size())
    return std::string_view(window_).substr(static_cast<size_t>(off - window_at_), len);
  return std::nullopt;
}

std::string FileBytes::read(uint64_t off, size_t len) {
  std::string scratch;
  std::string_view v = view(off, len, scratch);
  return scratch.empty() ? std::string(v) : scratch;
}

std::optional<uint64_t> object_tag_at(FileBytes& f) {
  auto big = chunk_list_big_endian(f);
  if (!big) return 0;
  uint64_t pos = 12;
  for (;;) {
    std::string h = f.read(pos, 8);
    if (h.size() < 8) return std::nullopt;
    uint64_t len = chunk_length(h, *big);
    if (id3_chunk(std::string_view(h.data(), 4))) return pos + 8;
    pos += 8 + len + (len & 1);
  }
}

std::optional<TagBytes> object_tag(FileBytes& f, size_t limit) {
  auto at = object_tag_at(f);
  if (!at) return std::nullopt;
  return tag_at(f, *at, limit);
}

uint32_t riff_tag_ids(FileBytes& f, std::initializer_list<std::string_view> ids) {
  const uint32_t all = all_of(ids);
  auto big = chunk_list_big_endian(f);
  if (!big) return all;
  const uint64_t size = f.size();
  // A file of a thousand chunks is no plain song file: let the tag library judge it.
  constexpr int kMaxChunks = 1000;
  uint32_t found = 0;
  uint64_t pos = 12;
  for (int n = 0; pos + 8 <= size; ++n) {
    if (n == kMaxChunks) return all;
    std::string h = f.read(pos, 8);
    if (h.size() < 8) return all;
    for (int i = 0; i < 4; ++i)
      if (static_cast<unsigned char>(h[i]) < 0x20 || static_cast<unsigned char>(h[i]) > 0x7E) return all;
    uint64_t end = pos + 8 + chunk_length(h, *big);
    if (end > size) return all;
    if (id3_chunk(std::string_view(h.data(), 4))) {
      if (auto hdr = parse_id3_header(f.read(pos + 8, 10))) {
        uint64_t span = std::min<uint64_t>(20 + uint64_t(hdr->size), size - (pos + 8));
        // Loaded with the chunk's header, which the object walk reads again to find the tag.
        std::string_view tag = f.load(pos, static_cast<size_t>(8 + span));
        if (tag.size() < 8 + span) return all;
        tag.remove_prefix(8);
        found |= ids_in(tag, ids);
      }
    }
    if (((end - pos) & 1) && end < size) {  // an odd length: a pad byte follows
      if (f.read(end, 1) != std::string_view("\0", 1)) return all;
      ++end;
    }
    pos = end;
  }
  return found;
}

uint32_t flac_tag_ids(FileBytes& f, std::initializer_list<std::string_view> ids) {
  const uint32_t all = all_of(ids);
  if (f.read(0, 4) != "fLaC") return all;
  const uint64_t size = f.size();
  constexpr int kMaxBlocks = 1000;
  constexpr unsigned kStreamInfo = 0, kPadding = 1, kSeekTable = 3, kComment = 4, kLastType = 6;
  uint32_t found = 0;
  uint64_t pos = 4;
  for (int n = 0;; ++n) {
    if (n == kMaxBlocks) return all;
    std::string h = f.read(pos, 4);
    if (h.size() < 4) return all;
    auto b = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>(h[static_cast<size_t>(i)])); };
    unsigned type = b(0) & 0x7F;
    bool last = (b(0) & 0x80) != 0;
    uint64_t len = uint64_t(b(1)) << 16 | uint64_t(b(2)) << 8 | b(3);
    if ((n == 0 && type != kStreamInfo) || type > kLastType) return all;
    if (len == 0 && type != kPadding && type != kSeekTable) return all;
    if (pos + 4 + len > size) return all;
    if (type == kComment) {
      std::string_view block = f.load(pos + 4, static_cast<size_t>(len));
      if (block.size() < len) return all;
      found |= ids_in(upper_ascii(block), ids);
    }
    pos += 4 + len;
    if (last) return found;
  }
}

std::optional<TagWalk> TagWalk::at(FileBytes& f, uint64_t at, size_t limit) {
  auto hdr = parse_id3_header(f.read(at, 10));
  if (!hdr) return std::nullopt;
  TagWalk w;
  w.header_ = *hdr;
  w.body_at_ = at + 10;
  uint64_t in_file = f.size() > w.body_at_ ? f.size() - w.body_at_ : 0;
  w.present_ = std::min<uint64_t>({hdr->size, limit, in_file});
  std::string scratch;
  for (uint64_t pos = 0; pos + 10 <= w.present_;) {
    std::string_view h = f.view(w.body_at_ + pos, 10, scratch);
    if (h.size() < 10 || h.substr(0, 4) == std::string_view("\0\0\0\0", 4)) break;
    int64_t size = id3_frame_size(h.substr(4, 4), hdr->version);
    if (size <= 0) break;
    Frame fr;
    std::copy_n(h.data(), 4, fr.id);
    fr.pos = pos;
    fr.size = static_cast<uint64_t>(size);
    w.frames_.push_back(fr);
    pos += 10 + fr.size;
  }
  return w;
}

size_t TagWalk::count_within(size_t limit) const {
  uint64_t present = std::min<uint64_t>(present_, limit);
  size_t n = 0;
  while (n < frames_.size() && frames_[n].pos + 10 <= present) ++n;
  return n;
}

std::string_view TagWalk::body_prefix(FileBytes& f, const Frame& fr, size_t limit, size_t len,
                                      std::string& scratch) const {
  uint64_t present = std::min<uint64_t>(present_, limit);
  if (fr.pos + 10 > present) return {};
  uint64_t n = std::min<uint64_t>({fr.size, present - fr.pos - 10, len});
  std::string_view v = f.view(body_at_ + fr.pos + 10, static_cast<size_t>(n), scratch);
  return v;
}

std::string_view TagWalk::body(FileBytes& f, const Frame& fr, size_t limit, std::string& scratch) const {
  return body_prefix(f, fr, limit, static_cast<size_t>(-1), scratch);
}

std::map<std::string, std::string> tag_objects(FileBytes& f, const TagWalk& w, std::string_view only) {
  std::map<std::string, std::string> out;
  // The description lies in a body's first bytes, and reads the same there as in the whole
  // body whenever it can be read from them.
  constexpr size_t kNamePart = 1024;
  for (const auto& fr : w.frames()) {
    if (fr.id_view() != "GEOB") continue;
    std::string scratch;
    if (!only.empty()) {
      auto named = parse_geob(w.body_prefix(f, fr, ID3_OBJECT_LIMIT, kNamePart, scratch));
      if (named && named->description != only) {
        out[named->description].clear();
        continue;
      }
    }
    auto g = parse_geob(w.body(f, fr, ID3_OBJECT_LIMIT, scratch));
    if (!g) break;
    std::string& payload = out[g->description];
    if (only.empty() || g->description == only) payload = g->payload;
    else payload.clear();
  }
  return out;
}

}  // namespace ov
