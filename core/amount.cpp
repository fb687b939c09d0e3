/*
 * Converts between decimal text and int64_t base units with integer arithmetic alone, so no amount
 * passes through a floating-point value and loses a digit. Results too large for int64_t are
 * pinned to its ends instead of wrapping.
 */
#include "core/amount.h"

#include <algorithm>
#include <limits>

namespace zut {

// "1.5" splits into "1" and "5": 1 × 100,000,000 plus 50,000,000 gives 150,000,000.
std::optional<int64_t> parse_amount(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The size test refuses "" and "." while letting ".5" and "2." through. A second dot ends up in
  // frac and fails the digit test. Nine decimals are refused even when they are zeros.
  if (whole.size() + frac.size() == 0 || frac.size() > 8 || !digits(whole) || !digits(frac)) return std::nullopt;
  constexpr int64_t TOP = std::numeric_limits<int64_t>::max();
  int64_t units = 0;
  for (char c : whole)
    if (__builtin_mul_overflow(units, 10, &units) || __builtin_add_overflow(units, c - '0', &units)) return TOP;
  if (__builtin_mul_overflow(units, COIN, &units)) return TOP;
  int64_t fraction = 0;
  // Pads the fraction to eight digits, so "5" reads as 50000000 and "05" as 5000000.
  for (size_t i = 0; i < 8; ++i) fraction = fraction * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  if (__builtin_add_overflow(units, fraction, &units)) return TOP;
  return units;
}

std::string coins_text(int64_t amount, int decimals) {
  decimals = std::clamp(decimals, 0, 8);
  const bool negative = amount < 0;
  // The magnitude in uint64_t: INT64_MIN has one, and rounding INT64_MAX up does not overflow.
  uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  uint64_t unit = 1;  // base units of the last decimal shown
  for (int i = decimals; i < 8; ++i) unit *= 10;
  // With 4 decimals the unit is 10,000: 15,000 is cut to 10,000, and the remainder 5,000 is half a
  // unit, so it becomes 20,000. The guard is needed because unit / 2 is 0 for a unit of 1, which
  // would add one to every amount.
  if (unit > 1) mag = mag / unit * unit + (mag % unit >= unit / 2 ? unit : 0);
  std::string out = (negative ? "-" : "") + std::to_string(mag / COIN);
  if (decimals > 0) {
    // All eight digits of the fraction, of which the rounding left only the ones shown.
    std::string frac = std::to_string(mag % COIN + COIN).substr(1);
    out += "." + frac.substr(0, static_cast<size_t>(decimals));
  }
  return out;
}

std::string thousands_text(int64_t n) {
  std::string s = std::to_string(n);
  // Keeps the minus sign out of the grouping, so -123 does not become "-,123".
  const size_t first = n < 0 ? 1 : 0;
  for (size_t i = s.size(); i > first + 3; i -= 3) s.insert(i - 3, ",");
  return s;
}

// A sum overflows only when both terms have the same sign, so the sign of b alone tells which end
// was passed.
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace zut
