// What TagLib says about a file that our own readers do not cover: the stream bitrate and the
// first present key, BPM and genre tags, each looked up by the names the format stores them
// under. Opens the file read-only, once; never throws.
#pragma once

#include <optional>
#include <string>

namespace ov {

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

}  // namespace ov
