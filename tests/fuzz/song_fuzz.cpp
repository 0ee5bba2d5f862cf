// Fuzzes the whole per-file read of an MP3 (no TagLib involved): the cached head, the start
// tag with its limits, the AIFF/WAV chunk walk for objects, the frame headers and the ID3v1
// block; and the checks that keep WAV, AIFF and FLAC files from TagLib. The input becomes an
// in-memory file so the real file code runs. Aborts when the tag walk that reads frame by
// frame gives other frames or objects than the walk over the whole tag body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/scan/id3.h"
#include "core/scan/tags.h"
#include "core/scan/tags_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("song", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ov::read_song(path, ".mp3", "Artist - Title 8A 128", size, true);
  ov::geob_frames(path);

  ov::FileBytes f(path, 4096);
  if (!f.ok()) return 0;
  (void)ov::riff_tag_ids(f, {"TKE", "TBP", "TCO"});
  (void)ov::flac_tag_ids(f, {"KEY", "BPM", "TMPO", "GEN", "TCON"});
  auto at = ov::object_tag_at(f);
  if (!at) return 0;
  auto walk = ov::TagWalk::at(f, *at, ov::ID3_OBJECT_LIMIT);
  auto whole = ov::object_tag(f, ov::ID3_OBJECT_LIMIT);
  if (!walk != !whole) std::abort();
  if (!walk) return 0;
  auto frames = ov::parse_id3_frames(whole->body.substr(0, ov::ID3_TEXT_LIMIT), whole->header.version);
  if (walk->count_within(ov::ID3_TEXT_LIMIT) != frames.size()) std::abort();
  std::string scratch;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& fr = walk->frames()[i];
    if (fr.id_view() != frames[i].id || walk->body(f, fr, ov::ID3_TEXT_LIMIT, scratch) != frames[i].body) std::abort();
  }
  auto objects = ov::geob_map(whole->body, whole->header.version);
  if (ov::tag_objects(f, *walk) != objects) std::abort();
  for (auto& [desc, payload] : objects)
    if (desc != "Serato Autotags") payload.clear();
  if (ov::tag_objects(f, *walk, "Serato Autotags") != objects) std::abort();
  return 0;
}
