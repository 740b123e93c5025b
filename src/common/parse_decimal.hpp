// Strict reading of decimal numbers from text of outside input.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vesk {

// The value of `text` when it is one or more ASCII digits (leading zeros
// allowed) whose value is at most `max`; nothing for an empty text, a sign,
// white space, any other character, or a value above `max` (overflow included).
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Which leading sign a signed decimal may carry.
enum class DecimalSign {
  Plus,        // at most one "+"
  PlusOrMinus  // at most one "+" or "-"
};

// The value of `text` when it is one sign that `sign` allows (or none)
// followed by what parse_decimal accepts, with a magnitude of at most
// `max_magnitude` (itself at most 2^63 - 1); nothing otherwise. "-0" is 0.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text, DecimalSign sign, std::uint64_t max_magnitude);

}  // namespace vesk
