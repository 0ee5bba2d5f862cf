// Fuzzes the ID3v2 reader the scan uses: header, frame walk (both size rules), text decoding
// by every encoding byte, GEOB bodies, and the genre name made from a decoded text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/scan/id3.h"
#include "core/scan/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int version = 3;
  std::string_view body = in;
  if (auto h = ov::parse_id3_header(in)) {
    version = h->version;
    body = in.substr(10, h->size);
  }
  for (int v : {version, 4}) {
    auto frames = ov::parse_id3_frames(body.substr(0, ov::ID3_TEXT_LIMIT), v);
    for (const char* id : {"TPE1", "TALB", "TCON", "TKEY"}) {
      if (auto t = ov::first_text(frames, id); t && std::string_view(id) == "TCON") ov::normalize_genre(*t);
    }
    ov::tempo_key_frames(frames);
    ov::geob_map(body, v);
  }
  if (!in.empty())
    for (uint8_t enc = 0; enc < 5; ++enc) ov::decode_id3_text(enc, in.substr(1));
  ov::parse_geob(in);
  return 0;
}
