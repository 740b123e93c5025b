// Hexadecimal codec. Decoding walks the text in digit pairs and reports the
// first byte that is not a hex digit, by its offset.
#include "common/hex.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// The character starting at `pos`: a whole UTF-8 sequence when the lead byte
// announces one that is present and well-formed (not overlong, no surrogate,
// at most U+10FFFF), else the single byte, which the message then escapes.
// Messages are always valid UTF-8, whatever the text held.
std::string character_at(std::string_view text, std::size_t pos) {
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  if (pos + len > text.size() || !is_valid_utf8(text.substr(pos, len))) len = 1;
  return std::string(text.substr(pos, len));
}

// `c` in single quotes, with quote, backslash and control characters escaped.
std::string quoted_character(const std::string& c) {
  if (c.size() != 1) return "'" + c + "'";
  unsigned char b = static_cast<unsigned char>(c[0]);
  switch (b) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (b < 0x20 || b == 0x7f || b >= 0x80) {
    std::string out = "'\\u{";
    if (b >= 0x10) out += DIGITS[b >> 4];
    out += DIGITS[b & 0xf];
    return out + "}'";
  }
  return "'" + c + "'";
}

HexError invalid_character(std::string_view text, std::size_t pos) {
  return HexError{HexError::Kind::InvalidCharacter, character_at(text, pos), pos};
}

// Decodes the digit pairs of `text` (even length) into `out`.
std::expected<void, HexError> decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    if (hi < 0) return std::unexpected(invalid_character(text, i));
    int lo = hex_digit_value(text[i + 1]);
    if (lo < 0) return std::unexpected(invalid_character(text, i + 1));
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidStringLength:
      return "Invalid string length";
    case Kind::InvalidCharacter:
      return "Invalid character " + quoted_character(character) + " at position " + std::to_string(position);
  }
  return "";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, {}, 0});
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = decode_pairs(text, out.data()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, {}, 0});
  if (text.size() / 2 != out.size()) return std::unexpected(HexError{HexError::Kind::InvalidStringLength, {}, 0});
  return decode_pairs(text, out.data());
}

}  // namespace vesk
