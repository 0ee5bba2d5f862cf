// What TagLib says about a file that our own readers do not cover: the stream bitrate and the
// first present key, BPM and genre tags, each looked up by the names the format stores them
// under. Opens the file read-only, once; never throws.
#pragma once

#include <sys/types.h>
#include <taglib/tiostream.h>

#include <array>
#include <optional>
#include <string>

#include "core/scan/tags_file.h"

namespace ov {

/// A read-only file for TagLib that reads with pread through a small block of its own.
/// TagLib's own stream asks the kernel for every step (a seek and a read per atom or chunk
/// header, three seeks for every length): some thirty calls per file, which cost more than
/// the parsing on a 20,000-file scan. TagLib sees the same bytes.
class BlockStream : public TagLib::IOStream {
 public:
  explicit BlockStream(const std::string& path);
  /// Reads through `fd`, already open on `path` with `size` bytes, which stays the caller's:
  /// the scan hands TagLib the descriptor its own tag reader opened, and the bytes that
  /// reader already holds (`have`, optional), which are not read again.
  BlockStream(const std::string& path, int fd, long size, const FileBytes* have = nullptr);
  ~BlockStream() override;
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  TagLib::FileName name() const override { return path_.c_str(); }
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }
  long tell() const override { return pos_; }
  long length() override { return isOpen() ? size_ : 0; }
  void seek(long offset, Position p = Beginning) override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  // Never written: the scan only reads.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}

 private:
  static constexpr size_t kBlock = 16384;
  ssize_t read_at(char* to, size_t n, long at);

  std::string path_;
  const FileBytes* have_ = nullptr;
  int fd_ = -1;
  bool own_fd_ = true;
  long size_ = 0, pos_ = 0;
  std::array<char, kBlock> block_{};
  long block_at_ = 0;
  size_t block_len_ = 0;
};

/// The first present tag of a list of names.
struct LibraryValue {
  bool present = false;
  std::optional<long long> number;  // integer atoms (MP4 "tmpo")
  std::optional<std::string> text;  // first value's text; absent when the tag holds no value
};

struct LibraryFacts {
  bool opened = false;       // TagLib recognised and parsed the file
  std::optional<int> kbps;   // non-zero stream bitrate
  LibraryValue key, bpm, genre;
};

/// REQUIRES: `path` names a regular file (callers check this first).
LibraryFacts library_facts(const std::string& path);
/// The same through the file `bytes` holds open on `path`, reusing what it read.
LibraryFacts library_facts(const std::string& path, const FileBytes& bytes);

}  // namespace ov
