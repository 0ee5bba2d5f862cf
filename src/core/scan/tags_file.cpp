#include "core/scan/tags_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ov {

namespace {

// pread until `len` bytes or the end of the file; false on an error.
bool pread_all(int fd, uint64_t off, size_t len, std::string& out) {
  out.resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

std::optional<TagBytes> tag_at(FileBytes& f, uint64_t at, size_t limit) {
  auto hdr = parse_id3_header(f.read(at, 10));
  if (!hdr) return std::nullopt;
  return TagBytes{*hdr, f.read(at + 10, std::min<size_t>(hdr->size, limit))};
}

}  // namespace

FileBytes::FileBytes(const std::string& path, size_t head) {
  // O_NONBLOCK: a FIFO named like a song must not hang the scan; it is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !pread_all(fd, 0, head, head_)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileBytes::read(uint64_t off, size_t len) {
  if (fd_ < 0) return {};
  // The cached head answers when it covers the range, or when the file ends inside it.
  if (off <= head_.size() && (off + len <= head_.size() || head_.size() == size_))
    return head_.substr(static_cast<size_t>(off), len);
  std::string out;
  if (off < head_.size()) {
    size_t have = head_.size() - static_cast<size_t>(off);
    std::string rest;
    if (!pread_all(fd_, head_.size(), len - have, rest)) return {};
    return head_.substr(static_cast<size_t>(off)) + rest;
  }
  constexpr size_t kSmall = 4096, kWindow = 65536;
  if (len <= kSmall) {
    bool hit = off >= window_at_ && off - window_at_ <= window_.size() &&
               (off + len <= window_at_ + window_.size() || window_at_ + window_.size() == size_);
    if (!hit) {
      window_at_ = off;
      if (!pread_all(fd_, off, kWindow, window_)) {
        window_.clear();
        return {};
      }
    }
    return window_.substr(static_cast<size_t>(off - window_at_), len);
  }
  if (!pread_all(fd_, off, len, out)) return {};
  return out;
}

std::optional<TagBytes> start_tag(FileBytes& f, size_t limit) { return tag_at(f, 0, limit); }

std::optional<TagBytes> object_tag(FileBytes& f, size_t limit) {
  std::string magic = f.read(0, 4);
  bool big = magic == "FORM";
  if (magic != "RIFF" && !big) return tag_at(f, 0, limit);
  uint64_t pos = 12;
  for (;;) {
    std::string h = f.read(pos, 8);
    if (h.size() < 8) return std::nullopt;
    auto b = [&](int i) { return static_cast<uint64_t>(static_cast<uint8_t>(h[static_cast<size_t>(i)])); };
    uint64_t len = big ? (b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7))
                       : (b(7) << 24 | b(6) << 16 | b(5) << 8 | b(4));
    std::string_view id(h.data(), 4);
    if (id == "ID3 " || id == "id3 ") return tag_at(f, pos + 8, limit);
    pos += 8 + len + (len & 1);
  }
}

}  // namespace ov
