/*
 * Converts Serato cue markers between their stored bytes, a CueSet and the JSON summary kept by
 * the cue index. Reading peels off layers: parse_wrapped removes the outer base64 and its header,
 * parse_geob the inner base64 and padding, and parse_body walks the binary entries left; parse_ogg
 * goes straight from base64 to that body. Writing nests the same layers in reverse through
 * build_body, build_geob and build_wrapped, so a layout change must be made on both sides. The
 * older fixed-slot frame has its own reader and is not built here. Nothing is kept between calls;
 * damaged framing throws BadMarkers, while unusable single entries are skipped.
 */
#include "core/serato/cues.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/common/text.h"

namespace ov::serato {

using namespace std::string_view_literals;

// The sv suffix keeps the embedded NULs and the last one; a plain C string would end after
// "octet-stream".
const std::string_view WRAP_PREFIX = "application/octet-stream\0\0Serato Markers2\0"sv;

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Fixed fields plus the NUL of an empty name: a cue's name starts at byte 12, a loop's at byte 20.
constexpr size_t MIN_CUE = 13, MIN_LOOP = 21;
// Serato's legacy frame holds 14 slots; more than 64 is a damaged count, not more cues.
constexpr uint32_t LEGACY_MAX_ENTRIES = 64;
constexpr size_t LEGACY_ENTRY = 22;

uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
// Reads four bytes from one before `at` and masks off the first, so `at` must be at least 1.
uint32_t be24(std::string_view b, size_t at) { return be32(b, at - 1) & 0xffffff; }
uint8_t byte(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void put24(std::string& out, uint32_t v) {
  for (int s = 16; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
// Entry framing that parse_body expects: type, NUL, four-byte big-endian length, data. The length
// lets a reader step over types it does not know.
void put_entry(std::string& out, std::string_view type, std::string_view data) {
  out += type;
  out += '\0';
  put32(out, static_cast<uint32_t>(data.size()));
  out += data;
}

// A name ends at its first NUL; invalid UTF-8 is shown with replacement characters.
std::string name_at(std::string_view data, size_t at) {
  std::string_view rest = data.substr(at);
  return display_utf8(rest.substr(0, rest.find('\0')));
}

// 28 bits from four bytes of 7 bits each, the first most significant.
uint32_t unpack7(std::string_view b, size_t at) {
  // Masking each byte to 7 bits before shifting makes 00 00 01 00 give 128, not 256.
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 7 | (byte(b, at + i) & 0x7f);
  return v;
}

}  // namespace

// Accepts base64 with line breaks, stray NULs, non-ASCII bytes or missing padding; any other
// character outside the alphabet, including '=' in the middle, throws BadMarkers.
std::string lenient_base64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\0') continue;
    clean += c;
  }
  while (!clean.empty() && clean.back() == '=') clean.pop_back();
  // One character left over carries only 6 bits, too few for a byte. Two or three left over still
  // give one or two bytes.
  if (clean.size() % 4 == 1) clean.pop_back();
  std::array<int, 256> val{};
  // 'A' has the value 0, so characters outside the alphabet need -1 to be told apart.
  val.fill(-1);
  for (size_t i = 0; i < ALPHABET.size(); ++i) val[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
  std::string out;
  out.reserve(clean.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    int v = val[static_cast<unsigned char>(c)];
    if (v < 0) throw BadMarkers("not base64");
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    // At most 6 bits wait here between characters: two characters make 12 bits, one byte goes out
    // and 4 stay. Bits still waiting at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string serato_base64(std::string_view bytes) {
  std::string plain = base64_encode(bytes);
  while (!plain.empty() && plain.back() == '=') plain.pop_back();
  std::string out;
  out.reserve(plain.size() + plain.size() / 72);
  // Lines of 72 characters with no break after the last: 100 characters become 72, a newline and
  // 28.
  for (size_t i = 0; i < plain.size(); i += 72) {
    if (i) out += '\n';
    out.append(plain, i, 72);
  }
  return out;
}

// Reads entries until a NUL where a type would start, or the end of the data, so a missing
// terminator is accepted. A length running past the data throws.
CueSet parse_body(std::string_view b) {
  if (b.size() < 2 || byte(b, 0) != 1 || byte(b, 1) != 1) throw BadMarkers("not a Markers2 body");
  CueSet set;
  size_t at = 2;
  while (at < b.size() && b[at] != '\0') {
    size_t nul = b.find('\0', at);
    if (nul == std::string_view::npos || b.size() - nul - 1 < 4) throw BadMarkers("truncated entry");
    std::string_view type = b.substr(at, nul - at);
    uint32_t len = be32(b, nul + 1);
    size_t data_at = nul + 5;
    // The check above guarantees data_at is within the body, so this subtraction cannot wrap;
    // comparing data_at + len instead could depend on the width of size_t.
    if (b.size() - data_at < len) throw BadMarkers("truncated entry");
    std::string_view d = b.substr(data_at, len);
    // Advanced before the entry is decoded, so the `continue` for a short entry moves on instead
    // of looping forever.
    at = data_at + len;
    if (type == "CUE") {
      if (d.size() < MIN_CUE) continue;
      set.cues.push_back({byte(d, 1), be32(d, 2), be24(d, 7), name_at(d, 12)});
    } else if (type == "LOOP") {
      if (d.size() < MIN_LOOP) continue;
      set.loops.push_back({byte(d, 1), be32(d, 2), be32(d, 6), be24(d, 15), byte(d, 19) != 0, name_at(d, 20)});
    } else if (type == "COLOR") {
      if (d.size() >= 4) set.color = be24(d, 1);
    } else if (type == "BPMLOCK") {
      if (d.size() >= 1) set.bpmlock = byte(d, 0) != 0;
    } else {
      // Kept as raw bytes so build_body can write unknown entries back unchanged.
      set.other.push_back({std::string(type), std::string(d)});
    }
  }
  // Stable, so cues sharing an index keep their stored order. Loops stay in file order here and
  // are sorted only when written.
  std::stable_sort(set.cues.begin(), set.cues.end(), [](const Cue& x, const Cue& y) { return x.index < y.index; });
  return set;
}

CueSet parse_geob(std::string_view p) {
  // This version pair belongs to the outer payload; the body has its own pair inside the base64.
  // The text ends at the first NUL, which drops the padding.
  if (p.size() >= 2 && byte(p, 0) == 1 && byte(p, 1) == 1) p.remove_prefix(2);
  return parse_body(lenient_base64(p.substr(0, p.find('\0'))));
}

CueSet parse_wrapped(std::string_view text) {
  std::string raw = lenient_base64(text);
  std::string_view r = raw;
  if (r.starts_with(WRAP_PREFIX)) {
    // Three forms are accepted: the full header, a bare payload starting with 01 01, or the marker
    // name found further in, where 16 is its 15 characters plus the NUL.
    r.remove_prefix(WRAP_PREFIX.size());
  } else if (!(r.size() >= 2 && byte(r, 0) == 1 && byte(r, 1) == 1)) {
    size_t at = r.find("Serato Markers2\0"sv);
    if (at == std::string_view::npos) throw BadMarkers("no Markers2 wrapper");
    r.remove_prefix(at + 16);
  }
  return parse_geob(r);
}

CueSet parse_ogg(std::string_view text) { return parse_body(lenient_base64(text)); }

CueSet parse_markers_legacy(std::string_view d) {
  if (d.size() < 6 || byte(d, 0) != 2 || byte(d, 1) != 5) throw BadMarkers("not a Markers_ frame");
  uint32_t count = std::min(be32(d, 2), LEGACY_MAX_ENTRIES);
  CueSet set;
  for (uint32_t k = 0; k < count; ++k) {
    size_t at = 6 + k * LEGACY_ENTRY;
    // A frame shorter than its count claims yields the slots that are whole, without an error.
    if (d.size() < at + LEGACY_ENTRY) break;
    std::string_view e = d.substr(at, LEGACY_ENTRY);
    // 0x7f in the flag byte marks a position as unset. Skipped slots still count in k, so later
    // cues keep their slot number as index.
    bool has_start = byte(e, 0) != 0x7f, has_end = byte(e, 5) != 0x7f;
    uint32_t color = unpack7(e, 16) & 0xffffff;
    uint8_t type = byte(e, 20);
    if (type == 1 && has_start) {
      set.cues.push_back({static_cast<int>(k), unpack7(e, 1), color, ""});
    } else if (type == 3 && has_start && has_end) {
      // Loops in slots 5 and up are numbered from 0, so slot 7 becomes loop 2.
      int index = k >= 5 ? static_cast<int>(k) - 5 : static_cast<int>(k);
      set.loops.push_back({index, unpack7(e, 1), unpack7(e, 6), color, byte(e, 21) != 0, ""});
    }
  }
  return set;
}

// COLOR and BPMLOCK are written even when the set has neither, using the default colour and
// unlocked. Entries in `other` follow the loops, whatever their place in the source.
std::string build_body(const CueSet& set) {
  std::string out("\x01\x01", 2);
  std::string d;
  d = '\0';
  put24(d, set.color.value_or(DEFAULT_TRACK_COLOR));
  put_entry(out, "COLOR", d);
  // Sorts a copy, since the caller's set is const.
  std::vector<Cue> cues = set.cues;
  std::stable_sort(cues.begin(), cues.end(), [](const Cue& x, const Cue& y) { return x.index < y.index; });
  for (const Cue& c : cues) {
    d.assign(1, '\0');
    d += static_cast<char>(c.index & 0xff);
    put32(d, c.ms);
    d += '\0';
    put24(d, c.color);
    d.append(2, '\0');
    d += c.name;
    d += '\0';
    put_entry(out, "CUE", d);
  }
  std::vector<Loop> loops = set.loops;
  std::stable_sort(loops.begin(), loops.end(), [](const Loop& x, const Loop& y) { return x.index < y.index; });
  for (const Loop& l : loops) {
    d.assign(1, '\0');
    d += static_cast<char>(l.index & 0xff);
    put32(d, l.start);
    put32(d, l.end);
    d.append(4, '\xff');
    // What Serato writes: a zero byte, the RGB colour, a zero byte (not an alpha of 0xFF
    // before the colour, which would shift every loop colour by a byte).
    d += '\0';
    put24(d, l.color);
    d += '\0';
    d += static_cast<char>(l.locked ? 1 : 0);
    d += l.name;
    d += '\0';
    put_entry(out, "LOOP", d);
  }
  for (const OtherEntry& e : set.other) put_entry(out, e.type, e.data);
  put_entry(out, "BPMLOCK", std::string(1, set.bpmlock.value_or(false) ? '\x01' : '\0'));
  // An empty type ends the entry list for parse_body.
  out += '\0';
  return out;
}

std::string build_geob(const CueSet& set) {
  std::string out("\x01\x01", 2);
  out += serato_base64(build_body(set));
  // Pads to the fixed size, or adds a single NUL when the text already fills it, so parse_geob
  // finds an end either way.
  out.append(out.size() < GEOB_PAYLOAD_SIZE ? GEOB_PAYLOAD_SIZE - out.size() : 1, '\0');
  return out;
}

std::string build_wrapped(const CueSet& set) {
  std::string inner(WRAP_PREFIX);
  inner += build_geob(set);
  return serato_base64(inner);
}

std::string color_hex(uint32_t rgb) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(6, '0');
  // Fills from the lowest digit backwards, so 0xcc0000 gives "cc0000" with leading zeros kept.
  // hex_color accepts only this lowercase six-digit form.
  for (int i = 5; i >= 0; --i, rgb >>= 4) out[static_cast<size_t>(i)] = digits[rgb & 15];
  return out;
}

nlohmann::json cue_row(const CueSet* set) {
  nlohmann::json s(nlohmann::json::value_t::object);
  s["n"] = set ? set->cues.size() : 0;
  s["loops"] = set ? set->loops.size() : 0;
  nlohmann::json& dots = s["dots"] = nlohmann::json::array();
  if (set)
    for (size_t i = 0; i < set->cues.size() && i < 8; ++i)  // the row shows eight dots at most
      dots.push_back(nlohmann::json::array({set->cues[i].ms, color_hex(set->cues[i].color)}));
  return s;
}

// A set without cues or loops gives the same JSON as no set, even if it has a track colour. The
// cue index compares cached text with this empty answer. The lock flag and `other` entries are not
// included, so a summary cannot replace the stored markers.
nlohmann::json summary(const std::optional<CueSet>& set) {
  if (!set || !set->has_marks()) return cue_row(nullptr);
  nlohmann::json s = cue_row(&*set);
  nlohmann::json cues = nlohmann::json::array(), loops = nlohmann::json::array();
  for (const Cue& c : set->cues) {
    cues.push_back({{"index", c.index}, {"ms", c.ms}, {"color", color_hex(c.color)}, {"name", c.name}});
  }
  for (const Loop& l : set->loops)
    loops.push_back({{"index", l.index},
                     {"start", l.start},
                     {"end", l.end},
                     {"color", color_hex(l.color)},
                     {"locked", l.locked},
                     {"name", l.name}});
  s["cues"] = std::move(cues);
  s["loop_list"] = std::move(loops);
  if (set->color) s["color"] = color_hex(*set->color);
  return s;
}

namespace {
uint32_t hex_color(const nlohmann::json& j, uint32_t fallback) {
  if (!j.is_string()) return fallback;
  const std::string& t = j.get_ref<const std::string&>();
  // Checked before stoul, so the conversion cannot throw and the result fits 24 bits.
  if (t.size() != 6 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return fallback;
  return static_cast<uint32_t>(std::stoul(t, nullptr, 16));
}
template <class T>
T num(const nlohmann::json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer() || it->template get<long long>() < 0) return fallback;
  return it->template get<T>();
}
}  // namespace

// Tolerates malformed JSON values: wrong types fall back to defaults and list items that are not
// objects are skipped. Stream length, when present, is read by the caller.
CueSet from_summary(const nlohmann::json& s) {
  CueSet set;
  if (!s.is_object()) return set;
  if (auto it = s.find("cues"); it != s.end() && it->is_array())
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      // The index is stored as one byte in the entry, so 258 becomes 2 here, as it would in
      // build_body.
      Cue cue{static_cast<int>(num<uint32_t>(c, "index", 0) & 0xff), num<uint32_t>(c, "ms", 0),
              hex_color(c.value("color", nlohmann::json()), 0xcc0000), ""};
      if (auto n = c.find("name"); n != c.end() && n->is_string()) cue.name = n->get<std::string>();
      set.cues.push_back(std::move(cue));
    }
  if (auto it = s.find("loop_list"); it != s.end() && it->is_array())
    for (const auto& l : *it) {
      if (!l.is_object()) continue;
      Loop loop{static_cast<int>(num<uint32_t>(l, "index", 0) & 0xff), num<uint32_t>(l, "start", 0),
                num<uint32_t>(l, "end", 0), hex_color(l.value("color", nlohmann::json()), 0x27aae1), false, ""};
      if (auto k = l.find("locked"); k != l.end() && k->is_boolean()) loop.locked = k->get<bool>();
      if (auto n = l.find("name"); n != l.end() && n->is_string()) loop.name = n->get<std::string>();
      set.loops.push_back(std::move(loop));
    }
  if (auto it = s.find("color"); it != s.end() && it->is_string()) set.color = hex_color(*it, DEFAULT_TRACK_COLOR);
  return set;
}

}  // namespace ov::serato
