// Fuzzes the whole per-file read of an MP3 (no TagLib involved): the cached head, the start
// tag with its limits, the AIFF/WAV chunk walk for objects, the frame headers and the ID3v1
// block. The input becomes an in-memory file so the real file code runs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/scan/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("song", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ov::read_song(path, ".mp3", "Artist - Title 8A 128", size, true);
  ov::geob_frames(path);
  return 0;
}
