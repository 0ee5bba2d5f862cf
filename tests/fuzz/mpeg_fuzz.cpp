// Fuzzes the frame-header scans: MPEG Layer III with its Xing header, and ADTS. A prefix of
// the MP3 bytes must answer nothing or exactly what the whole range answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/scan/mpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ov::Mp3Rate whole = ov::mp3_rate_from_buffer(in);
  for (size_t cut : {size / 2, size / 3, size > 0 ? size - 1 : 0, size}) {
    auto part = ov::mp3_rate_from_prefix(in.substr(0, cut));
    if (part && (part->kbps != whole.kbps || part->mode != whole.mode)) std::abort();
  }
  ov::adts_kbps_from_buffer(in);
  return 0;
}
