// Amounts: whole base units (int64_t) everywhere inside, and the limits of the coin, defined once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zut {

inline constexpr int64_t COIN = 100'000'000;
// No amount, sum of outputs or balance of a real chain can be above this.
inline constexpr int64_t MAX_MONEY = 21'000'000 * COIN;
// The smallest output a node relays.
inline constexpr int64_t DUST_THRESHOLD = 1'000'000;
// Confirmations before a coinbase output may be spent.
inline constexpr int64_t COINBASE_MATURITY = 30;

// Amount text typed by a user: a plain decimal number of coins with at most 8 decimals ("1",
// "0.5", ".5", "2."), read exactly into base units. Absent for anything else: signs, blanks,
// exponents, hex, other digits, locale separators. A number past the range of int64_t reads as
// INT64_MAX, so that callers refuse it as too large rather than as unreadable.
[[nodiscard]] std::optional<int64_t> parse_amount(std::string_view text);

// Base units written as coins with `decimals` decimals (0 to 8; integer arithmetic, no unit). Fewer
// than 8 round half up on the magnitude: 0.00015 is "0.0002" and -0.00015 "-0.0002" with 4. A
// negative amount keeps its sign even where it rounds to zero ("-0.0000").
std::string coins_text(int64_t amount, int decimals = 8);

// Thousands separated by commas: 50000 → "50,000", -1234 → "-1,234".
std::string thousands_text(int64_t n);

// a + b, saturating at the ends of int64_t: sums of values from a server must not wrap.
int64_t add_sat(int64_t a, int64_t b);

}  // namespace zut
