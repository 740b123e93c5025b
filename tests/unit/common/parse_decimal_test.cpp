// Strict decimal reading: digits only, bounded, overflow refused.
#include "common/parse_decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

TEST(ParseDecimal, Cases) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", MAX, 0},
      {"42", MAX, 42},
      {"007", MAX, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", MAX, MAX},
      {"18446744073709551616", MAX, std::nullopt},  // one past 2^64 - 1
      {"99999999999999999999999", MAX, std::nullopt},
      {"", MAX, std::nullopt},
      {"+1", MAX, std::nullopt},
      {"-1", MAX, std::nullopt},
      {" 1", MAX, std::nullopt},
      {"1 ", MAX, std::nullopt},
      {"1_000", MAX, std::nullopt},
      {"0x10", MAX, std::nullopt},
      {"\xD9\xA1", MAX, std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vesk
