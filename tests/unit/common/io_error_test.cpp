// IoError: texts of plain, operating-system and wrapping errors, and the
// category a wrapping error takes from what it wraps.
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/sys_error.hpp"

namespace vesk {
namespace {

TEST(IoError, TextsAndCategories) {
  const IoError plain(IoKind::PermissionDenied, "identity root must be a real directory");
  EXPECT_EQ(plain.message(), "identity root must be a real directory");
  EXPECT_EQ(plain.kind(), IoKind::PermissionDenied);
  EXPECT_EQ(plain.cause(), nullptr);

  const IoError os = IoError::from_errno(ENOENT);
  EXPECT_EQ(os.kind(), IoKind::Os);
  EXPECT_EQ(os.os_errno(), ENOENT);
  EXPECT_EQ(os.message(), sys_error_text(ENOENT));

  const IoError twice = IoError::wrapping("outer", IoError::wrapping("reading identity file failed", os));
  EXPECT_EQ(twice.message(), "outer: reading identity file failed: " + sys_error_text(ENOENT));
  EXPECT_EQ(twice.kind(), IoKind::Os);
  EXPECT_EQ(twice.os_errno(), ENOENT);
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->message(), os.message());
}

}  // namespace
}  // namespace vesk
