// Strict decimal reading: digits only, bounded, overflow refused.
#include "common/parse_decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

// parse_decimal returns a value only for a non-empty run of ASCII digits whose value is at most
// max. Leading zeros are accepted ("007" gives 7). Signs, spaces, separators, a hex prefix, digits
// from other scripts and an embedded NUL are all refused.
TEST(ParseDecimal, Cases) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The bound is inclusive: "65535" passes with max 65535, and "65536" fails.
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
    // PrintToString shows the NUL and non-ASCII bytes escaped in a failure message.
    EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << testing::PrintToString(c.text);
  }
}

// Plus allows one optional leading '+', and PlusOrMinus also allows '-'; at most one sign is
// taken. The bound applies to the magnitude: "-1025" fails with max 1024, while "-2147483648"
// passes with max 2147483648. The result must also fit int64_t, so "9223372036854775808" fails
// even with the largest uint64_t bound.
TEST(ParseSignedDecimal, Cases) {
  // The largest int64_t is converted to uint64_t so it can serve as the bound for the magnitude.
  constexpr auto INT64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::string text;
    DecimalSign sign;
    std::uint64_t max;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"17", DecimalSign::Plus, 65535, 17},
      {"+17", DecimalSign::Plus, 65535, 17},
      {"-17", DecimalSign::Plus, 65535, std::nullopt},
      {"-17", DecimalSign::PlusOrMinus, 65535, -17},
      {"-0", DecimalSign::PlusOrMinus, 65535, 0},
      {"+65535", DecimalSign::Plus, 65535, 65535},
      {"+65536", DecimalSign::Plus, 65535, std::nullopt},
      {"-1025", DecimalSign::PlusOrMinus, 1024, std::nullopt},  // the bound holds for the magnitude
      {"-2147483648", DecimalSign::PlusOrMinus, 2147483648u, -2147483648LL},
      {"9223372036854775807", DecimalSign::PlusOrMinus, INT64, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", DecimalSign::PlusOrMinus, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"+", DecimalSign::Plus, 65535, std::nullopt},
      {"-", DecimalSign::PlusOrMinus, 65535, std::nullopt},
      {"", DecimalSign::PlusOrMinus, 65535, std::nullopt},
      {"++1", DecimalSign::Plus, 65535, std::nullopt},
      {"+-1", DecimalSign::PlusOrMinus, 65535, std::nullopt},
      {"-+1", DecimalSign::PlusOrMinus, 65535, std::nullopt},
      {" 1", DecimalSign::Plus, 65535, std::nullopt},
      {"1a", DecimalSign::Plus, 65535, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_signed_decimal(c.text, c.sign, c.max), c.value) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vesk
