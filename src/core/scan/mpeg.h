// Stream facts from frame headers, without decoding: the MP3 bitrate from the first valid
// MPEG Layer III header (and its Xing header), and the ADTS AAC bitrate from the frames in a
// bounded read. Pure functions over buffers so the file readers and the fuzzer share them.
#pragma once

#include <optional>
#include <string_view>

#include "core/scan/tags.h"

namespace ov {

/// Bytes after the tag that are searched for the first frame header.
inline constexpr size_t MPEG_SCAN_BYTES = 65'536;

/// (kbps, "CBR"|"VBR") from the first valid Layer III header among the first
/// MPEG_SCAN_BYTES of `audio` (the bytes right after the ID3v2 tag), or (absent, "").
Mp3Rate mp3_rate_from_buffer(std::string_view audio);

/// What mp3_rate_from_buffer gives for every buffer that begins with `start`, or absent when
/// that could depend on the bytes after it: the first frame header usually sits right after
/// the tag, so a few KiB decide most files without reading the whole scan range.
std::optional<Mp3Rate> mp3_rate_from_prefix(std::string_view start);

/// Average bitrate of the consecutive ADTS frames that start at the first valid ADTS
/// header among the first MPEG_SCAN_BYTES of `audio`, or absent.
std::optional<int> adts_kbps_from_buffer(std::string_view audio);

}  // namespace ov
