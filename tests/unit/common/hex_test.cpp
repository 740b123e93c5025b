// Hex codec: lower-case encoding, decoding of either case, and the reason
// texts of what does not decode.
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>

#include "common/utf8.hpp"

namespace vesk {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex_decode("0001ABcdEFff"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, ReasonsOfMalformedText) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"\xc3\xa9"
       "00",
       "Invalid character '\xc3\xa9' at position 0"},
      {"00\xff"
       "0",
       "Invalid character '\\u{ff}' at position 2"},
      // Sequences that only look like UTF-8 are escaped byte by byte: an
      // overlong form, a surrogate, a code point above U+10FFFF, a lone lead.
      {"\xc1\xb0", "Invalid character '\\u{c1}' at position 0"},
      {"00\xe0\x80\x80"
       "0",
       "Invalid character '\\u{e0}' at position 2"},
      {"\xed\xa0\x80"
       "0",
       "Invalid character '\\u{ed}' at position 0"},
      {"\xf4\x90\x80\x80", "Invalid character '\\u{f4}' at position 0"},
      {"\xe2\x82"
       "00",
       "Invalid character '\\u{e2}' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.reason);
    EXPECT_TRUE(vesk::is_valid_utf8(r.error().message())) << c.reason;
  }
}

TEST(Hex, DecodesIntoAFixedSize) {
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_into("BEef", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  EXPECT_EQ(hex_decode_into("beefa", out).error().message(), "Odd number of digits");
  EXPECT_EQ(hex_decode_into("beefaa", out).error().message(), "Invalid string length");
  EXPECT_EQ(hex_decode_into("bexf", out).error().message(), "Invalid character 'x' at position 2");
}

}  // namespace
}  // namespace vesk
