// Serato's cue markers inside song files: which container a file is (by its bytes, then its
// extension), reading the markers the way Serato does, and the one writer of the program
// that changes a song. The writer never edits the song in place: it makes the new file
// beside the song, reads it back, and only then renames it over the song. ID3 tags (MP3,
// WAV, AIFF) are rewritten at the byte level so every other frame, the tag's version and
// the absence of an ID3v1 tag stay as they were; MP4 atoms and FLAC comments go through
// TagLib, which rewrites only the tag it is given. The file's type decides the writer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/serato/cues.h"

namespace ov::serato {

enum class Container { mpeg, aiff, wav, mp4, flac, ogg, unknown };
/// The container of `path`: its first bytes decide ("ID3" before "fLaC" is FLAC; "ftyp" is
/// MP4 whatever the extension says), the extension only when the bytes are not known.
Container container_of(const std::string& path);
/// True for the containers whose markers the writer can change in a way Serato reads.
bool writable(Container c);

/// What a file holds of Serato's markers, as stored.
struct CueTags {
  std::optional<std::string> markers2;  // GEOB payload, or the wrapped / Ogg text
  std::optional<std::string> legacy;    // "Serato Markers_" GEOB payload, or MP4 "markers" text
};
/// Throws std::system_error when the file cannot be opened or read.
CueTags read_cue_tags(const std::string& path, Container c);

/// The cue set Serato shows for the file: Markers2 when it has cues or loops or there is no
/// legacy frame, else the legacy frame (ID3 files). Absent when the file has no markers.
/// Throws BadMarkers on a corrupt payload and std::system_error when the file cannot be read.
std::optional<CueSet> read_cues(const std::string& path);

struct SafeSummary {
  nlohmann::json summary;             // full summary; with "secs" when it has cues or loops
  std::optional<std::string> error;   // "<type>: <message>", at most 120 characters
  bool unreadable = false;            // the file could not be read (not a bad payload)
};
/// Never throws.
SafeSummary safe_summary(const std::string& path);

/// What to write: the Markers2 set, and the source's legacy payload to carry along (Serato
/// reads the legacy frame first where it exists, so copied cues must be there too).
struct CueWrite {
  CueSet markers2;
  std::optional<std::string> legacy;
};
/// Writes the markers into `path` through a checked copy beside it (see the file comment).
/// REQUIRES: writable(container_of(path)). Throws std::system_error (the song is untouched)
/// or BadMarkers "cues did not read back".
void write_cues(const std::string& path, const CueWrite& w);

/// Steps of write_cues a test can fail: a non-zero answer fails the step with that error
/// number (the temporary copy is removed and the song is untouched).
enum class CueWriteStep { copy, save, readback, rename };
using CueWriteFault = std::function<int(CueWriteStep, const std::string& path)>;
void set_cue_write_fault_for_test(CueWriteFault hook);

/// The temporary copy write_cues makes beside the song.
inline constexpr const char* CUE_WRITE_SUFFIX = ".lmcue-write";

}  // namespace ov::serato
