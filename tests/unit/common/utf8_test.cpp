// Decoding one code point: well-formed sequences of every length, and the
// ill-formed ones the table of well-formed sequences rules out.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

TEST(NextCodePoint, Cases) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> cp;
    std::size_t length;  // how far the position moves (0 when ill-formed)
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string("\0", 1), U'\0', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\xAF", std::nullopt, 0},          // overlong "/"
      {"\xE0\x80\xAF", std::nullopt, 0},      // overlong "/"
      {"\xED\xA0\x80", std::nullopt, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},
      {"\x80", std::nullopt, 0},      // lone continuation byte
      {"\xE2\x80", std::nullopt, 0},  // cut off
      {"\xC3(", std::nullopt, 0},     // continuation missing
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.bytes, i), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(NextCodePoint, WalksAStringFromTheMiddle) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // "a", U+00E9, U+20AC
  std::size_t i = 1;
  EXPECT_EQ(next_code_point(s, i), 0xE9u);
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(next_code_point(s, i), 0x20ACu);
  EXPECT_EQ(i, s.size());
}

}  // namespace
}  // namespace vesk
