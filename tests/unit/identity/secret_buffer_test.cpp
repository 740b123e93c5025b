// SecretBuffer: sizes, growth, truncation, copies and comparison. (That the
// released memory is zeroed is sodium_memzero's promise, not observable here.)
#include "identity/secret_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::identity {
namespace {

TEST(SecretBuffer, GrowsTruncatesCopiesAndCompares) {
  SecretBuffer b;
  EXPECT_TRUE(b.empty());
  for (int i = 0; i < 100; ++i) b.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(b.data()[99], 99);

  SecretBuffer copy = b;
  b.truncate(10);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_TRUE(copy.span().subspan(0, 10).size() == 10 && b.equals(copy.span().subspan(0, 10)));
  EXPECT_FALSE(b.equals(copy.span()));

  SecretBuffer moved = std::move(copy);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from buffer is empty by contract
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.equals({}));

  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  SecretBuffer zeros(3);
  EXPECT_TRUE(zeros.equals(std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(SecretBuffer::copy_of(bytes).equals(bytes));
  EXPECT_EQ(SecretBuffer::copy_of(bytes).text(), std::string_view("\x01\x02\x03", 3));
}

}  // namespace
}  // namespace vesk::identity
