// The cue index's cache file (cues-cache-v1.json in the settings folder): a JSON object
// mapping each file's path to [signature, summary], where the signature is [size,
// modification time ns, change time ns, inode] and the summary is the safe reader's.
//
// A library of tens of thousands of songs gives a cache of megabytes that the index loads
// and writes once per scan, so both are done by hand: the loader checks the structure in one
// sweep and keeps each summary as the text it was (nothing is parsed until a file asks for
// it), and the writer copies an unchanged summary's text through as it was read. Anything
// the loader does not expect (damage, a cut-off write, an older layout) gives an empty
// cache, which the next pass rebuilds; a summary is checked when it is used.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/serato/cues.h"

namespace ov::serato {

/// What tells that a file is still the one whose markers were read.
struct CueSignature {
  uint64_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint64_t ino = 0;
  bool operator==(const CueSignature&) const = default;
};

class CueCache {
 public:
  /// Reads `file`. Missing, unreadable, damaged or of another layout: an empty cache.
  static CueCache load(const std::filesystem::path& file);
  /// Reads cache text (what load() does with the file's bytes).
  static CueCache parse(std::string text);

  struct Hit {
    std::string_view summary;  // checked only as far as being one JSON object
    size_t entry = 0;          // the entry's place in the file, from 0
    size_t end = 0;            // where the text of the entries up to this one ends
  };
  /// The entry stored for `path` when its signature equals `sig`. `next` is the entry
  /// looked at first: a pass meets the entries in their order, and no index by path is
  /// built until one is met out of order.
  std::optional<Hit> find(std::string_view path, const CueSignature& sig, size_t next = 0);
  size_t size() const { return slots_.size(); }
  /// The bytes loaded (empty when the cache was empty or thrown away).
  const std::string& text() const { return *text_; }

 private:
  struct Slot {
    std::string_view path;
    CueSignature sig;
    size_t at = 0, len = 0;  // the summary in text_
    size_t end = 0;
  };
  // The slots view these, so they never move: not when the cache moves, not as keys are added.
  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();
  std::deque<std::string> escaped_keys_;  // keys that held escapes, decoded
  std::vector<Slot> slots_;                             // in the file's order
  std::unordered_map<std::string_view, size_t> by_path_;  // built when first needed
};

/// A cached summary of a file with cues or loops: the cue set and the stream's length.
struct CachedMarks {
  CueSet set;
  double secs = 0;
};
/// Reads a summary of a file with markers straight from the text the index writes (the
/// summary's keys in order, no spaces), checking that it is whole: the counts and dots agree
/// with the lists. Absent for any other text, whoever wrote it: the file is read again.
std::optional<CachedMarks> read_marks(std::string_view summary);

/// Builds the text of a new cache, entry by entry.
class CueCacheWriter {
 public:
  explicit CueCacheWriter(size_t bytes_hint = 0);
  /// Starts from the first `entries` entries of `old`, ending at `end` (a Hit's end): a
  /// pass that met the old cache's entries in their order writes nothing until it differs.
  CueCacheWriter(const CueCache& old, size_t entries, size_t end);
  /// REQUIRES: `summary` is one JSON object's text.
  void add(std::string_view path, const CueSignature& sig, std::string_view summary);
  /// The whole file's text. REQUIRES: called once, after the last add().
  const std::string& finish();
  size_t size() const { return count_; }

 private:
  std::string out_;
  size_t count_ = 0;
};

}  // namespace ov::serato
