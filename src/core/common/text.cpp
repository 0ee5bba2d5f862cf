/*
 * Text helpers over UTF-8, with utf8proc for Unicode data and PCRE2 for patterns. Nearly all the
 * code-point work goes through one decoder that moves on by a single byte when a sequence is
 * ill-formed, so its loops end on any input and each function decides what becomes of the bad
 * byte. Regex searches yield byte offsets into the subject, on which the find and replace
 * functions build.
 */
#include "core/common/text.h"

// Must stand before the include: pcre2.h uses it to map its generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <stdexcept>

namespace ov {

namespace {

// Decodes one code point at `i`; returns -1 for an ill-formed sequence (consumes one byte).
int32_t decode_at(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    i += 1;
    return -1;
  }
  i += static_cast<size_t>(n);
  return cp;
}

// Ill-formed bytes are replaced first because utf8proc_map refuses them; if mapping still fails,
// that cleaned but unmapped text is returned. The result buffer is allocated by utf8proc and has
// to be released with free().
std::string utf8proc_map_str(std::string_view s, int options) {
  std::string in = display_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                        static_cast<utf8proc_ssize_t>(in.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) return in;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

}  // namespace

// For a value beyond U+10FFFF the encoder returns 0 and nothing is appended.
void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Paths are mostly ASCII: those bytes need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_at(s, i) < 0) return false;
  }
  return true;
}

std::string display_utf8(std::string_view s) {
  if (all_ascii(s)) return std::string(s);  // most names: nothing to replace
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t cp = decode_at(s, i);
    // One U+FFFD per undecodable byte: a three-byte character cut after two bytes yields two of
    // them.
    if (cp < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(start, i - start));
  }
  return out;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Plain ASCII is its own normal form in every one of them and holds no combining marks, and
// most file names are plain ASCII: they skip the tables.
std::string nfc(std::string_view s) {
  return all_ascii(s) ? std::string(s) : utf8proc_map_str(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}
std::string nfd(std::string_view s) {
  return all_ascii(s) ? std::string(s) : utf8proc_map_str(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}

// Decomposition splits "é" into "e" and a combining accent, and the loop then drops the marks. The
// compatibility mapping also opens up ligatures, so "ﬁ" becomes "fi". The result is not composed
// again.
std::string strip_accents(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  std::string d = utf8proc_map_str(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  std::string out;
  size_t i = 0;
  while (i < d.size()) {
    int32_t cp = decode_at(d, i);
    if (cp < 0) continue;
    auto cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME)
      continue;
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Works code point by code point, so the result may differ from the input in byte length; offsets
// into one do not carry over to the other.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t cp = decode_at(s, i);
    if (cp < 0) {
      out.append(s.substr(start, i - start));  // keep foreign bytes as they are
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      // utf8proc_tolower returns a single code point, but this letter needs two: "i" and U+0307.
      out += "i\xCC\x87";  // full lower-casing of dotted capital I
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
  }
  return out;
}

// Every byte of a multi-byte UTF-8 character is 0x80 or above, so this leaves such characters
// alone and keeps the length.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Covers the separators 0x1C to 0x1F and the no-break spaces as well. Zero-width characters such
// as U+200B do not count as white space.
bool is_space_cp(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  // Forward: skip leading white space.
  while (b < e) {
    size_t i = b;
    int32_t cp = decode_at(s, i);
    // An ill-formed byte counts as text and ends the trimming.
    if (cp < 0 || !is_space_cp(static_cast<char32_t>(cp))) break;
    b = i;
  }
  // Backward: find the start of the last code point and test it.
  while (e > b) {
    // Steps back over continuation bytes to the lead byte, four bytes at most in all: for U+3000,
    // stored as E3 80 80, `st` goes from e - 1 to e - 3.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t i = st;
    int32_t cp = decode_at(s, i);
    // The decoded character must end exactly at `e`. With a space followed by a stray 0x80,
    // decoding from the space stops one byte short, and without this test the stray byte would be
    // cut off too.
    if (cp < 0 || i != e || !is_space_cp(static_cast<char32_t>(cp))) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

// An ill-formed byte counts as one character, so the result equals the length of to_u32().
size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    decode_at(s, i);
    ++n;
  }
  return n;
}

// Cuts between code points, never inside a well-formed one; a combining mark counts as a character
// of its own and may be parted from its letter.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    decode_at(s, i);
    ++k;
  }
  return std::string(s.substr(0, i));
}

// Each ill-formed byte becomes U+FFFD, so from_u32() cannot bring the original bytes back.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp = decode_at(s, i);
    out += cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, stored as C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

// A byte order mark overrides `big_endian` and is removed; the argument only decides for text
// without one.
std::string utf16_to_utf8(std::string_view s, bool big_endian) {
  if (s.size() >= 2) {
    auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if (a == 0xFE && b == 0xFF) return utf16_units_to_utf8(s.substr(2), true);
    if (a == 0xFF && b == 0xFE) return utf16_units_to_utf8(s.substr(2), false);
  }
  return utf16_units_to_utf8(s, big_endian);
}

// Takes the byte order as given: a leading mark is not looked for and would be converted like any
// other unit.
std::string utf16_units_to_utf8(std::string_view s, bool big_endian) {
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  auto unit = [&](size_t at) -> char32_t {
    auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  // Needs two bytes for a unit, so an odd last byte is ignored.
  while (i + 1 < s.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < s.size()) {
        char32_t lo = unit(i);
        // `i` moves past the second unit only when it completes the pair; otherwise the lone high
        // surrogate is dropped and that unit is read again by itself. D83C DFB5 gives 0x10000 +
        // 0xF000 + 0x3B5 = U+1F3B5.
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        }
      }
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) continue;
    if (u < 0x80) out += static_cast<char>(u);  // paths are mostly ASCII
    else append_utf8(out, u);
  }
  return out;
}

// Builds the text backwards so that groups of three count from the last digit: -1234567 is
// collected as "765,432,1-" and then reversed.
std::string with_commas(long long n) {
  std::string d = std::to_string(n < 0 ? -n : n);
  std::string out;
  int k = 0;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    if (k && k % 3 == 0) out += ',';
    out += *it;
    ++k;
  }
  if (n < 0) out += '-';
  return std::string(out.rbegin(), out.rend());
}

// ---- Regex ----

std::string Regex::Match::group(std::string_view subject, size_t i) const {
  // Entry 0 of `groups` holds group 1; the whole match is kept apart in `begin` and `end`. The
  // offsets are only meaningful with the subject that was searched.
  if (!has(i)) return {};
  auto [b, e] = *groups[i - 1];
  return std::string(subject.substr(b, e - b));
}

Regex::Regex(std::string_view pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // UCP makes classes such as \w and \d follow Unicode, and the last option lets subjects with
  // ill-formed UTF-8 be searched instead of failing with an error.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) opts |= PCRE2_CASELESS;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts,
                             &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad pattern: " + std::string(reinterpret_cast<char*>(buf)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is absent
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

namespace {
// One match block per thread, large enough for every pattern we compile: the scan runs
// dozens of patterns per file name, and allocating per call showed up in profiles.
pcre2_match_data* thread_match_data() {
  struct Holder {
    // Room for 64 offset pairs: the whole match and 63 groups. The next match on the same thread
    // overwrites them, so search() copies what it needs before it returns.
    pcre2_match_data* md = pcre2_match_data_create(64, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  static thread_local Holder h;
  return h.md;
}
}  // namespace

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // A start equal to the size is allowed, since a pattern may match empty text at the end.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = thread_match_data();
  // Passing the whole subject with a start offset, rather than a shortened view, lets \b and
  // look-behind see the text before it, and keeps the offsets relative to the full subject.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       0, md, nullptr);
  std::optional<Match> result;
  // A positive result is the highest group set plus one. Errors, like plain misses, are negative
  // and come back as no match.
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t count = pcre2_get_ovector_count(md);
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    uint32_t ngroups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &ngroups);
    for (uint32_t g = 1; g <= ngroups; ++g) {
      // Both tests on group state are needed. For (a)|(b), subject "a" returns 2, so group 2 lies
      // past the result; subject "b" returns 3 and group 1 is marked unset.
      if (g < count && static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.groups.emplace_back(std::make_pair(ov[2 * g], ov[2 * g + 1]));
      else
        m.groups.emplace_back(std::nullopt);
    }
    result = std::move(m);
  }
  return result;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  // The bound is inclusive so that an empty match at the very end is found: x* on "ab" matches at
  // 0, 1 and 2.
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    size_t next = m->end;
    if (m->end == m->begin) {
      // Step past an empty match by one whole character.
      next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

bool Regex::full_match(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Anchoring both ends inside the engine makes it try other alternatives: a|ab accepts "ab",
  // although a plain search would stop at "a".
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, thread_match_data(), nullptr);
  return rc > 0;
}

// The replacement is inserted literally, with no group references. Matches come in order and do
// not overlap, so the text between `last` and the next match is copied unchanged.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One or two bytes are left, padded with zero bits: the single byte "M" (0x4D) gives indexes 19
  // and 16, hence "TQ==", while two bytes give three characters and one "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex_text(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0x0A is written "0a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace ov
