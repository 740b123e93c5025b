// The letter table at its edges: the first and last ranges, a letter next to
// a non-letter, marks, and what is no letter (ASCII, spaces, symbols).
#include "common/unicode_letters.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vesk {
namespace {

TEST(NonAsciiLetter, EdgesOfTheTable) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', false},     {0x7F, false},    {0xA0, false},     // ASCII, no-break space
      {0xAA, true},      {0xAB, false},    {0x2FF, false},    // the first range; a quote mark; a modifier symbol
      {0x300, true},     {0x4E00, true},   {0x20AC, false},   // a combining accent; a CJK letter; the euro sign
      {0x3134A, true},   {0x3134B, false},                    // the end of the last letter range
      {0xE0100, true},   {0xE01EF, true},  {0xE01F0, false},  // the variation selectors, the last range
      {0x10FFFF, false},
  };
  for (const auto& [cp, letter] : cases)
    EXPECT_EQ(is_non_ascii_letter(cp), letter) << std::hex << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace vesk
