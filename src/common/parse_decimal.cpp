// Digit-by-digit decimal reading; the bound is checked before each step so
// the arithmetic never wraps.
#include "common/parse_decimal.hpp"

#include <algorithm>

namespace vesk {

// The check keeps value * 10 + digit at or below max. With max 255 and value 25, digit 6 gives
// (255 - 6) / 10 = 24 and is refused, while digit 5 gives 25 and yields 255.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text, DecimalSign sign, std::uint64_t max_magnitude) {
  bool negative = false;
  // Under Plus a leading "-" stays in the text, and parse_decimal then refuses it.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (sign == DecimalSign::PlusOrMinus && text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  // Clamping to 2^63 - 1 makes the cast exact and its negation in range.
  const std::uint64_t bound = std::min<std::uint64_t>(max_magnitude, std::numeric_limits<std::int64_t>::max());
  const auto magnitude = parse_decimal(text, bound);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

}  // namespace vesk
