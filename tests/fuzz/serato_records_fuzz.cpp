// Fuzzes the Serato record reader and the crate, database and path rewriters on raw bytes.
// Besides not crashing, a rewrite with nothing to replace must give back its input exactly,
// and any rewrite must read back as a sound record sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "core/serato/relink.h"

using namespace ov::serato;

namespace {
void walk(std::string_view bytes, int depth) {
  for (const Tlv& r : tlv_iter(bytes)) {
    if (r.raw.size() != 8 + r.value.size()) std::abort();
    if (is_path_tag(r.tag)) decode_text(r.value);
    if (is_container(r.tag) && depth < 64) {
      try {
        walk(r.value, depth + 1);
      } catch (const DamagedFile&) {
      }
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    walk(in, 0);
  } catch (const DamagedFile&) {
  }
  try {
    parse_crate(in);
  } catch (const DamagedFile&) {
  }
  try {
    parse_database(in);
  } catch (const DamagedFile&) {
  }
  std::unordered_map<std::string, std::string> map;
  try {
    long long n = 0;
    if (rewrite_tags(in, {}, n) != in || n != 0) std::abort();
    // Every path the file holds, mapped to a longer one: containers must grow to fit.
    try {
      for (const auto& p : parse_crate(in)) map[p] = p + "/moved \xF0\x9F\x8E\xA7";
      for (const auto& e : parse_database(in)) map[e.rel] = "x";
    } catch (const DamagedFile&) {
    }
    map[""] = "empty";
  } catch (const DamagedFile&) {
    return 0;  // damaged input: the readers said so, nothing to rewrite
  }
  std::string out;
  long long m = 0;
  try {
    out = rewrite_tags(in, map, m);
  } catch (const DamagedFile&) {
    std::abort();  // the same bytes were rewritten above without a mapping
  }
  if (m == 0 && out != in) std::abort();
  // The output must read back as sound records, and with nothing to change come back as is.
  // This step has its own catch: a DamagedFile here is a fault of the writer.
  try {
    long long again = 0;
    if (rewrite_tags(out, {}, again) != out || again != 0) std::abort();
  } catch (const DamagedFile&) {
    std::abort();
  }
  return 0;
}
