// One open song file for the tag and stream readers: a read-only descriptor, a cached first
// chunk so that the tag, the frame headers and the chunk list are served from one read, and
// the places where an ID3v2 tag can live. Every read clips at the end of the file and gives
// empty bytes on any error; nothing here throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <map>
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
  /// The same for a file the caller opened (read-only) and took the status of: this object
  /// takes the descriptor over and closes it, also when it is not a regular file.
  FileBytes(int fd, const struct stat& st, size_t head, ColdRead cold);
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
  /// Bytes [off, off + len), clipped at the end of the file, read into the read-ahead window
  /// (unless it holds them already), where they stay until the next small read past the head.
  std::string_view load(uint64_t off, size_t len);
  /// Bytes [off, off + len), clipped at the end of the file, when they were read already
  /// (the head or the read-ahead window hold them all); reads nothing.
  std::optional<std::string_view> cached(uint64_t off, size_t len) const;

 private:
  void take(int fd, const struct stat& st, size_t head, ColdRead cold);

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

/// Song files opened with a ColdRead other than kNone since cold_reads_reset, and how many
/// of them were found (or taken to be) outside the page cache.
struct ColdReads {
  uint64_t opened = 0, cold = 0;
};
ColdReads cold_reads();
void cold_reads_reset();
/// Whether the readers meet a cold drive: a quarter of the files opened since the reset were
/// not in the page cache.
bool cold_drive();
/// What a cold file's first read asks of the kernel (see ColdRead), for `fd` of `size` bytes.
void ask_cold(int fd, uint64_t size, ColdRead cold);
/// The same for the file at `path`, opened and closed here, ahead of its reading.
void read_cold_soon(const std::string& path, ColdRead cold);

/// An ID3v2 tag: its header and the first min(size, limit) bytes of its body.
struct TagBytes {
  Id3Header header;
  std::string_view body;                 // into the file's head or into `storage`
  std::unique_ptr<std::string> storage;  // on the heap, so the view survives moves
};
/// The tag that holds a file's objects: at the start ("ID3"), or in the "ID3 "/"id3 " chunk
/// of an AIFF ("FORM", big-endian lengths) or WAV ("RIFF", little-endian lengths) file.
std::optional<TagBytes> object_tag(FileBytes& f, size_t limit);
/// Where object_tag looks for the tag header: 0, or just after that chunk's header; absent
/// for a chunk list without such a chunk.
std::optional<uint64_t> object_tag_at(FileBytes& f);

/// Which of `ids` a WAV ("RIFF") or AIFF ("FORM") file's ID3 tags may hold, bit i for
/// ids[i]. A plain chunk list is searched: from byte 12 on, chunk after chunk, each with a
/// printable name, a length inside the file and a zero pad byte after an odd length, up to
/// the last 8 bytes; every "ID3 " or "id3 " chunk whose bytes start a tag is searched for
/// each id anywhere in that tag (its header's size plus room for a footer). Any other file
/// may hold them all. A tag searched is left in the read-ahead window (the last one).
uint32_t riff_tag_ids(FileBytes& f, std::initializer_list<std::string_view> ids);

/// Which of `ids` (upper-case ASCII) a FLAC file's Vorbis comments may hold, compared
/// without case, bit i for ids[i]. A plain file is searched: "fLaC" at its start, then
/// metadata blocks from its stream information block to the one marked last, each of a
/// known type, not empty unless padding or a seek table, and inside the file; every comment
/// block is searched whole. Any other file may hold them all.
uint32_t flac_tag_ids(FileBytes& f, std::initializer_list<std::string_view> ids);

/// The frames of the ID3v2 tag whose header is at `at`, walked header by header: the bodies
/// are read only when asked for, so a large picture or private frame costs no read for the
/// frames around it. Over the first `limit` body bytes the frames, their ids and the bodies
/// are exactly what parse_id3_frames gives for those bytes.
class TagWalk {
 public:
  struct Frame {
    char id[4];
    uint64_t pos = 0;   // of its header, from the start of the body
    uint64_t size = 0;  // as its header states it (above zero)
    std::string_view id_view() const { return std::string_view(id, 4); }
  };
  /// Absent when there is no tag header at `at`. Walks no further than `limit` body bytes.
  static std::optional<TagWalk> at(FileBytes& f, uint64_t at, size_t limit);

  const Id3Header& header() const { return header_; }
  /// The frames in order.
  const std::vector<Frame>& frames() const { return frames_; }
  /// How many of them the first `limit` body bytes hold (at most the walk's own limit).
  size_t count_within(size_t limit) const;
  /// A frame's body as the first `limit` body bytes hold it (possibly cut short).
  std::string_view body(FileBytes& f, const Frame& fr, size_t limit, std::string& scratch) const;
  /// The same, at most its first `len` bytes.
  std::string_view body_prefix(FileBytes& f, const Frame& fr, size_t limit, size_t len,
                               std::string& scratch) const;

 private:
  Id3Header header_;
  uint64_t body_at_ = 0;   // file offset of the body
  uint64_t present_ = 0;   // body bytes within the walk's limit that the file holds
  std::vector<Frame> frames_;
};

/// Description -> payload of the GEOB frames of a walked tag, exactly as geob_map gives them
/// for its first ID3_OBJECT_LIMIT body bytes. With `only`, every other object is listed
/// with an empty payload, and only as much of its body is read as names it: Serato's
/// overview or a large private object costs no read.
std::map<std::string, std::string> tag_objects(FileBytes& f, const TagWalk& w, std::string_view only = {});

}  // namespace ov
