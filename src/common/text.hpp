// Byte-level text helpers: ASCII case mapping, hexadecimal digit values and
// trimming of Unicode white space. text.cpp depends on nothing else of ours,
// so vesk-unlock compiles it in directly.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

// `s` with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// `s` with the ASCII letters a-z raised; every other byte unchanged.
std::string ascii_upper(std::string_view s);

// True when `a` and `b` are equal with ASCII letters compared case-insensitively.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value 0-15 of the hexadecimal digit `c` (either case), or -1 when `c`
// is not one.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length in bytes of the Unicode white-space character (the White_Space
// property) that starts at byte `i` of `s`, or 0 when there is none there.
std::size_t unicode_whitespace_at(std::string_view s, std::size_t i) noexcept;

// `s` without its leading and trailing Unicode white space (the White_Space
// property, read from UTF-8); bytes that are not valid UTF-8 are not white space.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

// `parts` in order with `separator` between each two.
std::string join(std::span<const std::string> parts, std::string_view separator);

}  // namespace vesk
