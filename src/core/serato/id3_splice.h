// Replacing Serato's GEOB frames in an ID3v2 tag at the byte level. TagLib reads an ID3v2.3
// tag as 2.4: it drops the frames 2.4 does not know (RVAD, EQUA, TRDA, TSIZ), merges the date
// frames and moves them, so a tag it rewrites is not the tag it read. Here every other frame
// keeps its bytes, its flags and its place; the tag keeps its version; only the named GEOB
// frames change. Pure functions over buffers, plus the plan that puts the new tag into an
// MP3 (at the start) or into the ID3 chunk of a WAV or AIFF file.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::serato {

/// A tag this writer will not rewrite (ID3v2.2, unsynchronised, extended header, footer,
/// bytes after the frames that are not padding): rewriting it would change more than the cues.
struct UnsafeTag : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Description -> payload of each GEOB frame to put in (replacing frames with the same
/// description; other GEOB frames stay).
using GeobSet = std::vector<std::pair<std::string, std::string>>;

/// The whole new tag (header and body). `old_tag` is the old whole tag, or empty for a file
/// without one (a new 2.4 tag is made). The new frames take the place of the first frame
/// they replace, else they come last. The body keeps the old size when it fits (the audio
/// does not move), else grows with 2 KiB of padding. Throws UnsafeTag.
std::string splice_geobs(std::string_view old_tag, const GeobSet& geobs);

/// What a rewritten file is made of: bytes of our own and ranges of the old file, in order.
struct Piece {
  std::string bytes;        // used when `length` is 0
  uint64_t offset = 0, length = 0;
};
/// The pieces of a song with its ID3 tag replaced by splice_geobs(old, geobs): for an MP3
/// the tag at the start; for a WAV ("RIFF") or AIFF ("FORM") file its ID3 chunk, added at
/// the end when there is none, with the outer size fixed. `read` gives the bytes at an
/// offset of the old file (clipped at its end); `size` is the old file's size.
/// Throws UnsafeTag, and std::runtime_error on a container it cannot walk.
enum class Id3Home { mp3, wav, aiff };
using ReadAt = std::function<std::string(uint64_t offset, size_t length)>;
std::vector<Piece> splice_plan(Id3Home home, uint64_t size, const ReadAt& read, const GeobSet& geobs);

}  // namespace ov::serato
