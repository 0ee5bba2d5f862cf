// Exact decimal rounding and number texts. Halves go to the even neighbour, computed on
// exact decimal or rational values, never on binary floating point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

/// num/den rounded to a whole number, exact halves to even. REQUIRES: den > 0.
int64_t div_round_even(int64_t num, int64_t den);
/// num/den rounded to `places` decimals (exact, halves to even), as text with exactly
/// `places` decimals: fixed_text(1150000, 1000000, 1) == "1.2". REQUIRES: den > 0.
std::string fixed_text(int64_t num, int64_t den, int places);
/// fixed_text appended to `out`.
void append_fixed(std::string& out, int64_t num, int64_t den, int places);
/// A decimal text as an exact fraction: "127.35" -> {12735, 100}. Accepts an optional
/// sign and `\d+(\.\d+)?`; absent for anything else or when it does not fit.
struct Fraction {
  int64_t num = 0;
  int64_t den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
std::optional<Fraction> parse_decimal(std::string_view text);
/// A fraction rounded to `places` decimals (halves to even), as the nearest double.
double round_fraction(const Fraction& f, int places);
/// A double rounded to `places` decimals using the exact decimal of its shortest text.
double round_places(double v, int places);
/// The shortest text that reads back as `v`; whole numbers without a decimal point.
std::string number_text(double v);
/// number_text appended to `out`.
void append_number(std::string& out, double v);

}  // namespace ov
