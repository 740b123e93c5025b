// UUID text form, strict parsing, and random version-4 UUIDs.
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace {

TEST(UuidText, RoundTripsAndLowersCase) {
  const Uuid id = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(uuid_text(id), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(parse_uuid("123E4567-E89B-12D3-A456-426614174000"), id);
  EXPECT_EQ(parse_uuid(uuid_text(id)), id);
}

TEST(ParseUuid, RefusesOtherForms) {
  const char* const bad[] = {
      "",
      "123e4567e89b12d3a456426614174000",        // no hyphens
      "{123e4567-e89b-12d3-a456-426614174000}",  // braces
      "123e4567-e89b-12d3-a456-42661417400",     // one digit short
      "123e4567-e89b-12d3-a456-4266141740000",   // one digit long
      "123e4567-e89b-12d3a-456-426614174000",    // hyphen misplaced
      "123e4567-e89b-12d3-a456-42661417400g",    // not hex
      " 23e4567-e89b-12d3-a456-426614174000",    // blank
  };
  for (const char* text : bad) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
}

TEST(RandomUuidV4, HasVersionAndVariantBitsAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 16; ++i) {
    const Uuid id = random_uuid_v4();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace vesk
