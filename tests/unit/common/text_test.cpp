// ASCII case mapping, hex digit values and the Unicode trim.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // "Ä" (C3 84) and the byte 0xC1 must pass through untouched.
  const std::string mixed = "Hello-World_09 \xC3\x84z\xC1";
  EXPECT_EQ(ascii_lower(mixed), "hello-world_09 \xC3\x84z\xC1");
  EXPECT_EQ(ascii_upper(mixed), "HELLO-WORLD_09 \xC3\x84Z\xC1");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");
  EXPECT_EQ(ascii_upper("@[`{"), "@[`{");
}

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingElse) {
  std::string digits;
  for (int c = 0; c < 256; ++c) {
    if (hex_digit_value(static_cast<char>(c)) >= 0) digits += static_cast<char>(c);
  }
  EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
}

TEST(TrimUnicodeWhitespace, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},              // U+3000, U+202F
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x81\x9F", "x"},  // U+2000, U+200A, U+205F
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+1680, U+2028, U+2029
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not White_Space
      {"\xC2 x", "\xC2 x"},                            // a stray lead byte is not white space
      {" \xA0", "\xA0"},                               // nor a lone continuation byte
      {"\xE2\x80", "\xE2\x80"},                        // nor a cut-off sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vesk
