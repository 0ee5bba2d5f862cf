/*
 * Splits an in-memory ID3 tag into frames and turns the ones of interest into UTF-8 text or
 * embedded objects. A caller takes the version from parse_id3_header and passes it on, because the
 * frame size encoding depends on it. parse_id3_frames yields the list that first_text and
 * tempo_key_frames search, while geob_map runs that split itself and hands GEOB bodies to
 * parse_geob. Text goes through decode_id3_text, which picks the decoder from an encoding byte.
 * The functions share no mutable state.
 */
#include "core/scan/id3.h"

#include "core/common/text.h"

namespace ov {

namespace {

uint8_t u8(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Needs at least four bytes. A set top bit makes the result negative, which parse_id3_frames takes
// as the end of the frames.
int64_t signed_be32(std::string_view b) {
  uint32_t v = (uint32_t(u8(b, 0)) << 24) | (uint32_t(u8(b, 1)) << 16) | (uint32_t(u8(b, 2)) << 8) |
               uint32_t(u8(b, 3));
  return static_cast<int32_t>(v);
}


// UTF-8 with every byte that does not start a well-formed sequence dropped.
std::string utf8_dropping(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = u8(s, i);
    size_t n = 0;
    // Bounds for the second byte only. The special cases below shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      uint8_t cc = u8(s, i + k);
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      ok = cc >= l && cc <= h;
    }
    if (!ok) {
      // Skips one byte, not n, so a good character after a broken lead survives: C3 41 gives "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_utf16(uint8_t enc) { return enc == 1 || enc == 2; }

// End of a terminated text starting at `from`: the first zero byte, or for UTF-16 the first
// zero pair at an even offset from the text's start.
std::optional<size_t> terminator_at(std::string_view b, size_t from, bool wide) {
  if (!wide) {
    size_t z = b.find('\0', from);
    if (z == std::string_view::npos) return std::nullopt;
    return z;
  }
  // Steps by whole units: in 41 00 00 00 the zeros at 1 and 2 belong to different units, so the
  // end is 2.
  for (size_t j = from; j + 1 < b.size(); j += 2)
    if (b[j] == '\0' && b[j + 1] == '\0') return j;
  return std::nullopt;
}

const std::string kBom = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

std::string strip_ends(std::string s, bool zeros_and_spaces) {
  auto strip_front = [&]() {
    // Loops because removing a mark can expose a zero, a space or another mark.
    for (;;) {
      if (s.compare(0, kBom.size(), kBom) == 0) s.erase(0, kBom.size());
      else if (zeros_and_spaces && !s.empty() && (s[0] == '\0' || s[0] == ' ')) s.erase(0, 1);
      else return;
    }
  };
  auto strip_back = [&]() {
    for (;;) {
      if (s.size() >= kBom.size() && s.compare(s.size() - kBom.size(), kBom.size(), kBom) == 0)
        s.resize(s.size() - kBom.size());
      else if (zeros_and_spaces && !s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
      else return;
    }
  };
  strip_front();
  strip_back();
  return s;
}

// The body must not be empty, since its first byte is the encoding; callers check this first.
std::string frame_text(std::string_view body) {
  return decode_id3_text(u8(body, 0), body.substr(1));
}

}  // namespace

// Seven bits count in each byte: 00 00 02 01 is 2 * 128 + 1 = 257.
uint32_t synchsafe32(std::string_view b) {
  return (uint32_t(u8(b, 0) & 0x7F) << 21) | (uint32_t(u8(b, 1) & 0x7F) << 14) |
         (uint32_t(u8(b, 2) & 0x7F) << 7) | uint32_t(u8(b, 3) & 0x7F);
}

std::optional<Id3Header> parse_id3_header(std::string_view b) {
  if (b.size() < 10 || b.substr(0, 3) != "ID3") return std::nullopt;
  return Id3Header{u8(b, 3), synchsafe32(b.substr(6, 4))};
}

int64_t id3_frame_size(std::string_view sz, int version) {
  // The same bytes 00 00 02 01 mean 257 in version 4 but 513 in the others.
  return version == 4 ? int64_t(synchsafe32(sz)) : signed_be32(sz);
}

std::vector<Id3Frame> parse_id3_frames(std::string_view body, int version) {
  std::vector<Id3Frame> out;
  uint64_t pos = 0;
  while (pos + 10 <= body.size()) {
    std::string_view id = body.substr(pos, 4);
    if (id == std::string_view("\0\0\0\0", 4)) break;
    int64_t size = id3_frame_size(body.substr(pos + 4, 4), version);
    // Must come before the casts below, where a negative size would turn into a huge unsigned one.
    if (size <= 0) break;
    // substr clamps a size that runs past the end, so the last body may be short or even empty;
    // pos then passes the end and the loop stops.
    out.push_back({id, body.substr(pos + 10, static_cast<size_t>(size))});
    pos += 10 + static_cast<uint64_t>(size);
  }
  return out;
}

std::string decode_id3_text(uint8_t encoding, std::string_view b) {
  switch (encoding) {
    // Without a byte-order mark the text is read little-endian, as most writers produce.
    case 1: return utf16_to_utf8(b, false);
    case 2: return utf16_units_to_utf8(b, true);
    case 3: return utf8_dropping(b);
    default: return latin1_to_utf8(b);  // 0, and unknown bytes rather than losing the text
  }
}

std::optional<GeobObject> parse_geob(std::string_view b) {
  if (b.empty()) return std::nullopt;
  uint8_t enc = u8(b, 0);
  bool wide = is_utf16(enc);
  // The MIME type ends at a single zero byte whatever the encoding; only the two texts after it
  // can be wide.
  auto mime_end = terminator_at(b, 1, false);
  if (!mime_end) return std::nullopt;
  auto name_end = terminator_at(b, *mime_end + 1, wide);
  if (!name_end) return std::nullopt;
  size_t desc_at = *name_end + (wide ? 2 : 1);
  auto desc_end = terminator_at(b, desc_at, wide);
  if (!desc_end) return std::nullopt;
  GeobObject g;
  g.description = strip_ends(decode_id3_text(enc, b.substr(desc_at, *desc_end - desc_at)), false);
  g.payload = b.substr(*desc_end + (wide ? 2 : 1));
  return g;
}

std::map<std::string, std::string> geob_map(std::string_view body, int version) {
  std::map<std::string, std::string> out;
  for (const auto& f : parse_id3_frames(body, version)) {
    if (f.id != "GEOB") continue;
    auto g = parse_geob(f.body);
    // A malformed object ends the walk, keeping those already gathered.
    if (!g) break;
    // A later object with the same description replaces the earlier one.
    out[g->description] = std::string(g->payload);
  }
  return out;
}

std::optional<std::string> first_text(const std::vector<Id3Frame>& frames, std::string_view id) {
  for (const auto& f : frames) {
    if (f.id != id) continue;
    // The first frame with this id decides, so an empty one gives no text even if another follows.
    if (f.body.empty()) return std::nullopt;
    std::string t = frame_text(f.body);
    std::string clean;
    clean.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
      if (t.compare(i, kBom.size(), kBom) == 0) {
        i += kBom.size();
        continue;
      }
      clean += t[i++];
    }
    auto zero = clean.find('\0');
    if (zero != std::string::npos) clean.resize(zero);
    return trim(clean);
  }
  return std::nullopt;
}

TempoKeyFrames tempo_key_frames(const std::vector<Id3Frame>& frames) {
  TempoKeyFrames out;
  for (const auto& f : frames) {
    bool bpm = f.id == "TBPM", key = f.id == "TKEY";
    if ((!bpm && !key) || f.body.empty()) continue;
    std::string t = strip_ends(frame_text(f.body), true);
    if (key) {
      out.saw_key = true;
      std::string k = first_chars(t, 6);
      // A key that strips to nothing clears an earlier one, while saw_key still records that the
      // frame was there.
      out.key = k.empty() ? std::nullopt : std::optional<std::string>(k);
      continue;
    }
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0) continue;
    size_t m = n;
    // The dot counts only with a digit behind it: "128.50" stays whole, "128." becomes "128".
    if (m + 1 < t.size() && t[m] == '.' && t[m + 1] >= '0' && t[m + 1] <= '9') {
      m += 2;
      while (m < t.size() && t[m] >= '0' && t[m] <= '9') ++m;
    }
    out.bpm = t.substr(0, m);
  }
  return out;
}

}  // namespace ov
