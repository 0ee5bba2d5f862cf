// One open song file for the tag and stream readers: a read-only descriptor, a cached first
// chunk so that the tag, the frame headers and the chunk list are served from one read, and
// the places where an ID3v2 tag can live. Every read clips at the end of the file and gives
// empty bytes on any error; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/scan/id3.h"

namespace ov {

/// What a file's first read asks of the kernel when the file is not in the page cache.
enum class ColdRead {
  kNone,         // only what is read
  kHead,         // also its first 128 KiB at once
  kHeadAndTail,  // also its first 128 KiB and its last 64 KiB at once
};

class FileBytes {
 public:
  /// Opens `path` when it is a regular file and reads its first `head` bytes.
  explicit FileBytes(const std::string& path, size_t head = 10, ColdRead cold = ColdRead::kNone);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  /// False when the path could not be opened as a regular file.
  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  /// The open descriptor, for a reader that takes the same file (never closed by it).
  int fd() const { return fd_; }
  /// Bytes [off, off + len), clipped at the end of the file; empty on error. The view points
  /// into the cached head (valid while this object lives) or into `scratch`.
  std::string_view view(uint64_t off, size_t len, std::string& scratch);
  /// The same bytes as a copy.
  std::string read(uint64_t off, size_t len);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  // The head lives in a buffer the thread keeps between files: a scan reads one file after
  // another per thread, and fresh 64 KiB buffers cost page faults on every file.
  std::string* head_ = nullptr;
  std::string own_head_;
  bool thread_head_ = false;
  // Small reads beyond the head (chunk headers, the ID3v1 block) share one read-ahead window,
  // so a file with thousands of tiny chunks costs few system calls.
  uint64_t window_at_ = 0;
  std::string window_;
};

/// An ID3v2 tag: its header and the first min(size, limit) bytes of its body.
struct TagBytes {
  Id3Header header;
  std::string_view body;                 // into the file's head or into `storage`
  std::unique_ptr<std::string> storage;  // on the heap, so the view survives moves
};
/// The tag at the very start of the file.
std::optional<TagBytes> start_tag(FileBytes& f, size_t limit);
/// The tag that holds a file's objects: at the start ("ID3"), or in the "ID3 "/"id3 " chunk
/// of an AIFF ("FORM", big-endian lengths) or WAV ("RIFF", little-endian lengths) file.
std::optional<TagBytes> object_tag(FileBytes& f, size_t limit);

}  // namespace ov
