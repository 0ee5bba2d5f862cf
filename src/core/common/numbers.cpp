/*
 * Rounds and prints numbers by integer arithmetic on fractions. A double is first written as
 * decimal text, parsed into a numerator over a power of ten, rounded there and read back, so a tie
 * is judged on the decimal digits and not on their binary approximation.
 */
#include "core/common/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ov {

// The sign is taken off first, so negative values round as their positive twins do. 5/2 leaves q =
// 2, r = 1, an exact half with q even, and stays 2; 7/2 has q = 3, odd, and becomes 4.
int64_t div_round_even(int64_t num, int64_t den) {
  bool neg = num < 0;
  uint64_t n = neg ? static_cast<uint64_t>(-num) : static_cast<uint64_t>(num);
  uint64_t d = static_cast<uint64_t>(den);
  uint64_t q = n / d, r = n % d;
  if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  return neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
}

// Fits int64_t up to p = 18, which bounds `places` for the callers.
static int64_t pow10i(int p) {
  int64_t v = 1;
  while (p-- > 0) v *= 10;
  return v;
}

// Scales first, then rounds once: 1150000/1000000 to one place gives 11500000/1000000, so q = 11
// with an exact half left; 11 is odd and becomes 12, which splits into "1" and "2".
void append_fixed(std::string& out, int64_t num, int64_t den, int places) {
  __int128 scaled = static_cast<__int128>(num) * pow10i(places);
  // Round scaled/den to even; in 64 bits when the value fits, as nearly every one does.
  bool neg = scaled < 0;
  unsigned __int128 n = neg ? static_cast<unsigned __int128>(-scaled) : static_cast<unsigned __int128>(scaled);
  unsigned __int128 q;
  if ((n >> 64) == 0) {
    uint64_t n64 = static_cast<uint64_t>(n), d = static_cast<uint64_t>(den);
    uint64_t q64 = n64 / d, r = n64 % d;  // r < d < 2^63: 2 * r cannot overflow
    if (2 * r > d || (2 * r == d && (q64 & 1))) ++q64;
    q = q64;
  } else {
    unsigned __int128 d = static_cast<unsigned __int128>(den);
    unsigned __int128 r = n % d;
    q = n / d;
    if (2 * r > d || (2 * r == d && (q & 1))) ++q;
  }
  uint64_t p10 = static_cast<uint64_t>(pow10i(places));
  uint64_t whole = static_cast<uint64_t>(q / p10);
  uint64_t frac = static_cast<uint64_t>(q % p10);
  // The sign depends on the rounded value: -4/100 to one place gives "0.0", not "-0.0".
  if (neg && q != 0) out += '-';
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
  out.append(buf, end);
  if (places > 0) {
    end = std::to_chars(buf, buf + sizeof buf, frac).ptr;
    size_t len = static_cast<size_t>(end - buf);
    out += '.';
    // Restores the leading zeros an integer loses: 105/100 to two places has frac = 5, written as
    // "05".
    out.append(static_cast<size_t>(places) - std::min(len, static_cast<size_t>(places)), '0');
    out.append(buf, len);
  }
}

std::string fixed_text(int64_t num, int64_t den, int places) {
  std::string s;
  append_fixed(s, num, den, places);
  return s;
}

std::optional<Fraction> parse_decimal(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  int64_t num = 0, den = 1;
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    // Leaves room for one more digit of up to 9; a whole part that is too long is refused, since
    // dropping its digits would change the magnitude.
    if (num > (INT64_MAX - 9) / 10) return std::nullopt;
    num = num * 10 + (t[i++] - '0');
    ++digits;
  }
  if (!digits) return std::nullopt;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t fd = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (den > INT64_MAX / 10 || num > (INT64_MAX - 9) / 10) {  // drop digits beyond precision
        ++i;
        ++fd;
        continue;
      }
      num = num * 10 + (t[i++] - '0');
      den *= 10;
      ++fd;
    }
    if (!fd) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return Fraction{neg ? -num : num, den};
}

double round_fraction(const Fraction& f, int places) {
  return std::strtod(fixed_text(f.num, f.den, places).c_str(), nullptr);
}

double round_places(double v, int places) {
  if (!std::isfinite(v)) return v;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  auto f = parse_decimal(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  // Reached when the whole part is too long for a Fraction, as with 1e20; this path rounds in
  // floating point.
  if (!f) return std::nearbyint(v * std::pow(10.0, places)) / std::pow(10.0, places);
  return round_fraction(*f, places);
}

void append_number(std::string& out, double v) {
  char buf[64];
  std::to_chars_result res;
  // Whole values go through an integer because the shortest form of 100000.0 would be "1e+05". It
  // also turns -0.0 into "0".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, res.ptr);
}

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

}  // namespace ov
