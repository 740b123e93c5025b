// Four-byte numbers in both byte orders, against bytes written out by hand.
#include "common/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vesk {
namespace {

TEST(ByteOrder, Cases) {
  struct Case {
    std::uint32_t n;
    std::array<std::uint8_t, 4> be;
  };
  const Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},           // nothing set
      {1, {0x00, 0x00, 0x00, 0x01}},           // lowest byte last
      {0x0100, {0x00, 0x00, 0x01, 0x00}},      // one byte up
      {131072, {0x00, 0x02, 0x00, 0x00}},      // the largest share frame
      {0x12345678, {0x12, 0x34, 0x56, 0x78}},  // every byte distinct
      {0x80000000, {0x80, 0x00, 0x00, 0x00}},  // the top bit stays unsigned
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}},  // the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(be32_bytes(c.n), c.be);
    EXPECT_EQ(load_be32(c.be.data()), c.n);
    const std::array<std::uint8_t, 4> le = {c.be[3], c.be[2], c.be[1], c.be[0]};
    EXPECT_EQ(le32_bytes(c.n), le);
  }
}

TEST(ByteOrder, AppendKeepsEveryByte) {
  std::string out = "VAH1";
  append_bytes(out, be32_bytes(0x00ff0a00));  // a zero byte and a line feed among them
  EXPECT_EQ(out, std::string("VAH1\x00\xff\x0a\x00", 8));
}

}  // namespace
}  // namespace vesk
