// Strict reading of unsigned decimal numbers from text of outside input.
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

}  // namespace vesk
