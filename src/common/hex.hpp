// Hexadecimal codec: lower-case encoding; decoding of either case, with the
// reason a text is not hex ("Odd number of digits", "Invalid string length",
// "Invalid character 'g' at position 3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Why a text did not decode.
struct HexError {
  enum class Kind { OddLength, InvalidStringLength, InvalidCharacter };
  Kind kind;
  // InvalidCharacter: the offending character as written (a whole UTF-8
  // sequence when it is not ASCII) and its byte offset in the text.
  std::string character;
  std::size_t position = 0;

  // "Odd number of digits", "Invalid string length", or
  // "Invalid character {} at position {}" with the character in single
  // quotes ('g'; control characters escaped as '\n', '\t', '\0', '\u{1b}').
  std::string message() const;
};

// `bytes` as two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The bytes written in `text` (digits of either case). An odd digit count is
// OddLength; the first non-digit is InvalidCharacter.
std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Decodes `text` into exactly `out.size()` bytes: OddLength first, then
// InvalidStringLength when the digit count does not fit `out`, then the first
// non-digit. `out` is left unspecified on error.
std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vesk
