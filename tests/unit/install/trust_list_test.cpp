/*
 * Checks the trust list helpers. trust_add appends a key line and leaves comments and blank lines
 * alone. trust_list returns only the key lines. trust_remove drops the matching line. Keys compare
 * without regard to case. Keys that are not 64 hex digits, or not a valid curve point, are refused
 * before any file is created.
 */
#include "install/trust_list.hpp"

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "common/fd_io.hpp"

using namespace vesk;
using namespace vesk::install;
using vesk::testing_support::TempDir;

namespace {
// The public key of RFC 8032, section 7.1, test 1.
const std::string KEY = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
}  // namespace

TEST(TrustList, AddKeepsOtherLinesAndIgnoresCase) {
  TempDir t;
  auto path = t.write("etc/list.txt", "# mine\n\n" + std::string(64, 'a') + "\n");
  // true means the key was added; the uppercase form on the next line is the same key, so it
  // reports false and writes nothing.
  EXPECT_EQ(trust_add(path, KEY).value(), true);
  EXPECT_EQ(trust_add(path, "3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29").value(), false);
  EXPECT_EQ(read_file_bounded(path).value(), "# mine\n\n" + std::string(64, 'a') + "\n" + KEY + "\n");
  EXPECT_EQ(trust_list(path), (std::vector<std::string>{std::string(64, 'a'), KEY}));
  EXPECT_EQ(trust_remove(path, "  " + KEY).value(), false);  // the argument is a key, not a line
  // The uppercase argument removes the lowercase line, and the comment and blank line before it
  // survive the rewrite.
  EXPECT_EQ(trust_remove(path, std::string(64, 'A')).value(), true);
  EXPECT_EQ(read_file_bounded(path).value(), "# mine\n\n" + KEY + "\n");
}

TEST(TrustList, MalformedKeysAreRefusedAndNothingIsWritten) {
  TempDir t;
  const auto path = t.path / "list.txt";
  struct Case {
    std::string key;
    const char* says;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {std::string(63, 'a') + "g", "Invalid character"},
      // 32 bytes that are not a point of the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", "not a valid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = trust_add(path, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  // The file did not exist before the loop, and no refused add creates it.
  EXPECT_FALSE(std::filesystem::exists(path));
}
