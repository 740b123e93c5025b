// UUID text form and generation. Hyphens sit before bytes 4, 6, 8 and 10.
#include "common/uuid.hpp"

#include <uuid/uuid.h>

#include "common/text.hpp"

namespace vesk {

namespace {

// Byte indices 4, 6, 8 and 10 split the 32 hex digits into groups of 8-4-4-4-12.
bool hyphen_before(std::size_t byte) {
  return byte == 4 || byte == 6 || byte == 8 || byte == 10;
}

}  // namespace

// Each byte becomes two lower-case digits, high nibble first (0xA7 gives "a7"). That makes 32
// digits plus 4 hyphens, the 36 reserved.
std::string uuid_text(const Uuid& id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (hyphen_before(i)) out += '-';
    out += DIGITS[id[i] >> 4];
    out += DIGITS[id[i] & 0xf];
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // With exactly 36 characters, the 32 digits and 4 hyphens read below end at index 35, so
  // `text[pos + 1]` stays in range.
  if (text.size() != 36) return std::nullopt;
  Uuid id{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (hyphen_before(i)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int high = hex_digit_value(text[pos]);
    const int low = hex_digit_value(text[pos + 1]);
    // A negative value from hex_digit_value marks a character that is not a hex digit.
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return id;
}

Uuid random_uuid_v4() {
  uuid_t raw;
  ::uuid_generate_random(raw);
  Uuid id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = raw[i];
  return id;
}

}  // namespace vesk
