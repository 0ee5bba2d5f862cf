// ID3v2 at the byte level: the tag header, the frame walk, text decoding by the encoding
// byte and GEOB bodies. Pure functions over buffers, so the file readers and the fuzzer
// run the very same code. Nothing here throws on malformed bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// Tag bytes that text readers look at, and that the object reader looks at: text frames
/// sit near the start, Serato's objects can follow large cover pictures.
inline constexpr size_t ID3_TEXT_LIMIT = 2'000'000;
inline constexpr size_t ID3_OBJECT_LIMIT = 8'000'000;

/// The 28-bit value of four synchsafe bytes (7 bits each, the first most significant).
/// REQUIRES: b.size() >= 4.
uint32_t synchsafe32(std::string_view b);

struct Id3Header {
  int version = 0;    // 3 or 4 in practice; any value is accepted
  uint32_t size = 0;  // tag body size, synchsafe in the header
};
/// The 10-byte header at the start of `b`: absent unless it starts with "ID3" and has 10 bytes.
std::optional<Id3Header> parse_id3_header(std::string_view b);

/// A frame's size from the four size bytes of its header: synchsafe when version is 4,
/// else signed 32-bit big-endian. REQUIRES: sz.size() >= 4.
int64_t id3_frame_size(std::string_view sz, int version);

struct Id3Frame {
  std::string_view id;    // four bytes
  std::string_view body;  // clipped to the bytes present
};
/// Frames of a tag body in order. Stops at an all-zero id (padding) or a size of zero or
/// less (synchsafe when version is 4, else signed 32-bit big-endian). A frame whose size runs
/// past the body keeps the bytes that are there and ends the walk.
std::vector<Id3Frame> parse_id3_frames(std::string_view body, int version);

/// Text of a frame: 0 Latin-1, 1 UTF-16 (a leading byte-order mark picks the order, else
/// little-endian), 2 UTF-16 big-endian, 3 UTF-8; any other byte reads as Latin-1.
/// Undecodable bytes are dropped; later byte-order marks stay as U+FEFF.
std::string decode_id3_text(uint8_t encoding, std::string_view bytes);

struct GeobObject {
  std::string description;  // decoded, byte-order marks removed from both ends
  std::string_view payload;
};
/// A GEOB body, or absent when a terminator is missing.
std::optional<GeobObject> parse_geob(std::string_view body);

/// Description -> payload for every GEOB frame of a tag body; a later description wins.
/// The walk stops at the first GEOB that does not parse and keeps what came before.
std::map<std::string, std::string> geob_map(std::string_view body, int version);

/// The text readers' reading of the first frame with this id: decoded, every byte-order
/// mark removed, cut at the first zero character, trimmed. Absent when there is no such
/// frame or its body is empty.
std::optional<std::string> first_text(const std::vector<Id3Frame>& frames, std::string_view id);

/// What every TBPM and TKEY frame says, later frames overwriting earlier ones.
struct TempoKeyFrames {
  std::optional<std::string> bpm;  // the leading number of the last TBPM that had one
  bool saw_key = false;            // at least one TKEY frame
  std::optional<std::string> key;  // first 6 characters of the last TKEY; absent when empty
};
TempoKeyFrames tempo_key_frames(const std::vector<Id3Frame>& frames);

}  // namespace ov
