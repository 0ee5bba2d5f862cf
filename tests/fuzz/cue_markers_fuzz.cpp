// Fuzzes the readers of Serato's cue markers: the Markers2 body, its GEOB and wrapped text
// forms, the Ogg layout and the legacy frame. Besides not crashing, any body that reads must
// be written back as a body that reads to the same set, and a second rewrite must not change it;
// an ID3 tag the splicer accepts must come out as a tag whose cue frame holds the new payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/scan/id3.h"
#include "core/serato/cues.h"
#include "core/serato/id3_splice.h"

using namespace ov::serato;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    CueSet s = parse_body(in);
    std::string once = build_body(s);
    CueSet again = parse_body(once);
    // Names come back with invalid UTF-8 replaced, so compare the rewrites, not the first set.
    if (build_body(again) != once) std::abort();
    if (parse_geob(build_geob(again)) != again) std::abort();
    if (parse_wrapped(build_wrapped(again)) != again) std::abort();
  } catch (const BadMarkers&) {
  }
  for (auto reader : {&parse_geob, &parse_wrapped, &parse_ogg, &parse_markers_legacy}) {
    try {
      (void)reader(in);
    } catch (const BadMarkers&) {
    }
  }
  try {
    (void)lenient_base64(in);
  } catch (const BadMarkers&) {
  }
  try {
    std::string tag = splice_geobs(in, {{MARKERS2, "payload"}});
    auto h = ov::parse_id3_header(tag);
    if (!h || tag.size() != 10 + size_t{h->size}) std::abort();
    auto objects = ov::geob_map(std::string_view(tag).substr(10), h->version);
    if (objects[MARKERS2] != "payload") std::abort();
  } catch (const UnsafeTag&) {
  }
  return 0;
}
