#include "core/scan/mpeg.h"

#include <algorithm>
#include <cstdint>

#include "core/common/numbers.h"

namespace ov {

namespace {

uint8_t u8(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

uint32_t be32(std::string_view b, size_t i) {
  return (uint32_t(u8(b, i)) << 24) | (uint32_t(u8(b, i + 1)) << 16) | (uint32_t(u8(b, i + 2)) << 8) |
         uint32_t(u8(b, i + 3));
}

// Layer III bitrates (kbit/s) by index, MPEG-1 and MPEG-2/2.5.
constexpr int BR1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int BR2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Sample rates by version bits (0 = 2.5, 2 = 2, 3 = 1) and index.
constexpr int SR[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

constexpr int ADTS_SR[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                             22050, 16000, 12000, 11025, 8000,  7350};

struct Adts {
  int sample_rate = 0;
  size_t length = 0;   // whole frame, header included
  int64_t samples = 0;
};

std::optional<Adts> adts_at(std::string_view b, size_t i) {
  if (i + 7 > b.size()) return std::nullopt;
  // 12 sync bits, then the layer bits must be 00.
  if (u8(b, i) != 0xFF || (u8(b, i + 1) & 0xF6) != 0xF0) return std::nullopt;
  int sfi = (u8(b, i + 2) >> 2) & 0x0F;
  if (sfi >= 13) return std::nullopt;
  size_t len = (size_t(u8(b, i + 3) & 0x03) << 11) | (size_t(u8(b, i + 4)) << 3) | (u8(b, i + 5) >> 5);
  size_t header = (u8(b, i + 1) & 0x01) ? 7 : 9;  // protection_absent = 0 adds a CRC
  if (len < header) return std::nullopt;
  return Adts{ADTS_SR[sfi], len, int64_t(1024) * ((u8(b, i + 6) & 0x03) + 1)};
}

// The search of mp3_rate_from_buffer. With `prefix` set, `b` is only the start of the bytes
// it would be given: the answer is withheld (absent) whenever it could depend on a byte past
// `b`, so whatever comes back is what the whole buffer gives.
std::optional<Mp3Rate> first_frame_rate(std::string_view b, bool prefix) {
  for (size_t i = 0; i + 4 < b.size(); ++i) {
    if (u8(b, i) != 0xFF || (u8(b, i + 1) & 0xE0) != 0xE0) continue;
    int version = (u8(b, i + 1) >> 3) & 3, layer = (u8(b, i + 1) >> 1) & 3;
    int bri = u8(b, i + 2) >> 4, sri = (u8(b, i + 2) >> 2) & 3;
    if (version == 1 || layer != 1 || bri == 0 || bri == 15 || sri == 3) continue;
    bool mpeg1 = version == 3, mono = (u8(b, i + 3) >> 6) == 3;
    size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    size_t x = i + 4 + side;
    if (prefix && x + 16 > b.size()) return std::nullopt;  // the Xing check may look further
    if (x + 8 <= b.size() && b.substr(x, 4) == "Xing") {
      uint32_t flags = be32(b, x + 4);
      if ((flags & 3) == 3 && x + 16 <= b.size()) {
        int64_t frames = be32(b, x + 8), bytes = be32(b, x + 12);
        int64_t spf = mpeg1 ? 1152 : 576, rate = SR[version][sri];
        // bytes*8 / (frames*spf/rate) / 1000, as one exact fraction.
        if (frames > 0) {
          // A hostile header (one frame, 4 GB) would not fit an int; such files get the cap.
          int64_t k = div_round_even(bytes * 8 * rate, frames * spf * 1000);
          return Mp3Rate{static_cast<int>(std::min<int64_t>(k, INT32_MAX)), "VBR"};
        }
      }
    }
    return Mp3Rate{mpeg1 ? BR1[bri] : BR2[bri], "CBR"};
  }
  if (prefix) return std::nullopt;  // a header may start in the bytes not given
  return Mp3Rate{std::nullopt, ""};
}

}  // namespace

Mp3Rate mp3_rate_from_buffer(std::string_view audio) {
  return *first_frame_rate(audio.substr(0, MPEG_SCAN_BYTES), false);
}

std::optional<Mp3Rate> mp3_rate_from_prefix(std::string_view start) {
  return first_frame_rate(start.substr(0, MPEG_SCAN_BYTES), true);
}

std::optional<int> adts_kbps_from_buffer(std::string_view audio) {
  std::string_view b = audio.substr(0, MPEG_SCAN_BYTES);
  for (size_t i = 0; i + 7 <= b.size(); ++i) {
    auto first = adts_at(b, i);
    if (!first || i + first->length > b.size()) continue;
    int64_t bytes = 0, samples = 0;
    size_t pos = i;
    // Only whole frames with the first frame's sample rate count; the walk ends at the
    // first byte that does not continue the stream.
    while (auto f = adts_at(b, pos)) {
      if (f->sample_rate != first->sample_rate || pos + f->length > b.size()) break;
      bytes += static_cast<int64_t>(f->length);
      samples += f->samples;
      pos += f->length;
    }
    return static_cast<int>(div_round_even(bytes * 8 * first->sample_rate, samples * 1000));
  }
  return std::nullopt;
}

}  // namespace ov
