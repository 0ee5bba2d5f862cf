// Fuzzes the frame-header scans: MPEG Layer III with its Xing header, and ADTS.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/scan/mpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ov::mp3_rate_from_buffer(in);
  ov::adts_kbps_from_buffer(in);
  return 0;
}
