// ASCII case mapping, hex digit values, Unicode white space and joining.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(UnicodeWhitespaceAt, EveryWhiteSpaceCharacterAndItsLength) {
  // The 25 characters of the White_Space property, each between two letters.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) {
    std::string encoded;
    if (cp < 0x80) {
      encoded = {static_cast<char>(cp)};
    } else if (cp < 0x800) {
      encoded = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      encoded = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const std::string s = "a" + encoded + "b";
    EXPECT_EQ(unicode_whitespace_at(s, 1), encoded.size()) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(unicode_whitespace_at(s, 0), 0u);
  }
  // Near misses: U+200B, U+180E (White_Space no more), a cut-off U+3000, a
  // continuation byte, the lead byte of U+00A0 alone.
  for (const std::string s : {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\xE3\x80", "\xA0", "\xC2"}) {
    EXPECT_EQ(unicode_whitespace_at(s, 0), 0u) << testing::PrintToString(s);
  }
}

TEST(Join, Cases) {
  struct Case {
    std::vector<std::string> parts;
    std::string separator;
    std::string out;
  };
  const Case cases[] = {
      {{}, ",", ""},
      {{"a"}, ",", "a"},
      {{"a", "b", "c"}, ",", "a,b,c"},
      {{"", ""}, ",", ","},  // empty parts keep their place
      {{"x", "y"}, " | ", "x | y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.parts, c.separator), c.out);
  }
}

}  // namespace
}  // namespace vesk
