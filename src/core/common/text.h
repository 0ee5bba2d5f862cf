// Unicode text helpers: UTF-8 checks, normalisation, case, trimming, and compiled
// regular expressions (PCRE2 with UTF, Unicode properties and JIT).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
/// `s` with every ill-formed byte sequence replaced by U+FFFD (for display only).
std::string display_utf8(std::string_view s);
/// Unicode NFC / NFD of `s` (ill-formed input is first made displayable).
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
/// NFKD with every combining mark removed: accented letters lose their accents.
std::string strip_accents(std::string_view s);
/// Full Unicode lower-casing.
std::string lower(std::string_view s);
/// Upper-casing of ASCII letters only.
std::string upper_ascii(std::string_view s);
/// Lower-casing of ASCII letters only: on plain ASCII text, what lower() and case folding
/// give, without their tables.
std::string lower_ascii(std::string_view s);
/// True when every byte of `s` is below 0x80.
bool all_ascii(std::string_view s);
/// True when `cp` is a Unicode white-space code point.
bool is_space_cp(char32_t cp);
/// `s` without Unicode white space at both ends.
std::string trim(std::string_view s);
/// Number of code points.
size_t char_count(std::string_view s);
/// The first `n` code points of `s`.
std::string first_chars(std::string_view s, size_t n);
/// Decodes UTF-8 into code points (ill-formed bytes become U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

/// Latin-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view s);
/// UTF-16 to UTF-8. A leading byte-order mark picks the order and is dropped;
/// without one `big_endian` decides. Unpaired surrogates are dropped; an odd last byte is ignored.
std::string utf16_to_utf8(std::string_view s, bool big_endian);
/// UTF-16 code units in the given order to UTF-8, with no byte-order-mark handling.
/// Unpaired surrogates are dropped; an odd last byte is ignored.
std::string utf16_units_to_utf8(std::string_view s, bool big_endian);

/// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

/// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_text(std::string_view bytes);

/// Thousands separated by commas: 12345 -> "12,345".
std::string with_commas(long long n);

/// A compiled pattern in Python's regex dialect subset that PCRE2 shares.
class Regex {
 public:
  struct Match {
    size_t begin = 0, end = 0;
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;  // group 1..n
    std::string group(std::string_view subject, size_t i) const;    // "" when unset
    bool has(size_t i) const { return i >= 1 && i <= groups.size() && groups[i - 1].has_value(); }
  };

  /// Compiles once; throws std::invalid_argument on a bad pattern.
  explicit Regex(std::string_view pattern, bool caseless = true);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// First match at or after byte offset `start`.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  /// Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  /// True when the pattern matches the whole subject.
  bool full_match(std::string_view subject) const;
  /// Every non-overlapping match replaced by the literal `replacement`.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  void* code_ = nullptr;  // pcre2_code*
};

}  // namespace ov
