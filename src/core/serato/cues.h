// Serato's cue markers as bytes: the Markers2 body (hot cues, saved loops, track colour, BPM
// lock), its two text wrappings (the GEOB payload of ID3 files, the base64 text of MP4 atoms
// and Vorbis comments) and the legacy "Serato Markers_" frame, which is only read. Entries of
// types we do not know (flips, ...) keep their bytes, so a rewrite passes them through.
// Pure functions over buffers: the file readers and the fuzzer run the very same code.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::serato {

/// The one error of malformed marker bytes; its message is the reason ("truncated entry").
struct BadMarkers : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Cue {
  int index = 0;            // Serato's slot, 0..255
  uint32_t ms = 0;          // position
  uint32_t color = 0xcc0000;  // RGB
  std::string name;         // UTF-8
  bool operator==(const Cue&) const = default;
};

struct Loop {
  int index = 0;
  uint32_t start = 0, end = 0;  // ms
  uint32_t color = 0x27aae1;    // RGB
  bool locked = false;
  std::string name;
  bool operator==(const Loop&) const = default;
};

/// An entry of a type this reader does not decode: its name and data as stored.
struct OtherEntry {
  std::string type;
  std::string data;
  bool operator==(const OtherEntry&) const = default;
};

struct CueSet {
  std::vector<Cue> cues;     // by index ascending
  std::vector<Loop> loops;   // as read
  std::optional<uint32_t> color;  // track colour, RGB
  std::optional<bool> bpmlock;
  std::vector<OtherEntry> other;  // unknown entries, in the order read
  bool has_marks() const { return !cues.empty() || !loops.empty(); }
  bool operator==(const CueSet&) const = default;
};

/// "application/octet-stream" NUL NUL "Serato Markers2" NUL: what the wrapped text starts with.
extern const std::string_view WRAP_PREFIX;
inline constexpr const char* MARKERS2 = "Serato Markers2";
inline constexpr const char* MARKERS_LEGACY = "Serato Markers_";
inline constexpr const char* MP4_MARKERS2 = "----:com.serato.dj:markersv2";
inline constexpr const char* MP4_MARKERS_LEGACY = "----:com.serato.dj:markers";
inline constexpr const char* VORBIS_MARKERS2 = "SERATO_MARKERS_V2";
/// Ogg Vorbis files carry the base64 text of the bare body under this comment.
inline constexpr const char* OGG_MARKERS2 = "SERATO_MARKERS2";
/// A GEOB payload is padded with NULs to this length (at least one NUL).
inline constexpr size_t GEOB_PAYLOAD_SIZE = 470;
/// Track colour Serato gives a track nobody coloured.
inline constexpr uint32_t DEFAULT_TRACK_COLOR = 0xffffff;

/// Base64 as Serato's files hold it: characters outside ASCII, line breaks, spaces, tabs,
/// NULs and trailing "=" are dropped, one stray last character is ignored. Throws BadMarkers
/// ("not base64") on any other character.
std::string lenient_base64(std::string_view text);
/// Standard base64 without "=" and with a line feed after every 72 characters.
std::string serato_base64(std::string_view bytes);

/// Throws BadMarkers "not a Markers2 body" or "truncated entry".
CueSet parse_body(std::string_view body);
/// A GEOB payload: 0x01 0x01, base64 of the body, NUL padding.
CueSet parse_geob(std::string_view payload);
/// The wrapped text of MP4 atoms and FLAC comments. Throws BadMarkers "no Markers2 wrapper".
CueSet parse_wrapped(std::string_view text);
/// The Ogg comment: base64 of the body itself.
CueSet parse_ogg(std::string_view text);
/// The legacy frame of ID3 files. Throws BadMarkers "not a Markers_ frame".
CueSet parse_markers_legacy(std::string_view data);

/// COLOR, the cues and loops by index, the unknown entries as read, BPMLOCK, a final NUL.
/// A body Serato wrote comes back byte for byte from build_body(parse_body(body)).
std::string build_body(const CueSet& set);
std::string build_geob(const CueSet& set);
std::string build_wrapped(const CueSet& set);

/// "rrggbb" in lower case.
std::string color_hex(uint32_t rgb);

/// The compact summary rows carry: {n, loops, dots} and, when `full`, cues, loop_list and
/// color. No set, or one without cues and loops, gives {n: 0, loops: 0, dots: []}.
nlohmann::json summary(const std::optional<CueSet>& set);
/// The part of the summary a result row shows: {n, loops, dots}; none for no set.
nlohmann::json cue_row(const CueSet* set);
/// The full cue set of a summary made with `full` (the cue index's cache holds these).
CueSet from_summary(const nlohmann::json& s);

}  // namespace ov::serato
