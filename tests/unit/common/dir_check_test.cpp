// check_directories_creatable against a scratch tree: what mkdir -p would
// meet, without anything being made.
#include "common/dir_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "../temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(DirCheck, AnswersAsMkdirWouldAndMakesNothing) {
  testing_support::TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  fs::create_directories(dir.path / "ro");
  ::chmod((dir.path / "ro").c_str(), 0555);
  const bool root = ::geteuid() == 0;
  struct Case {
    fs::path path;
    int err;  // 0: creatable
  };
  const Case cases[] = {
      {dir.path, 0},
      {dir.path / "a" / "b" / "c", 0},
      {dir.path / "file", 0},  // mkdir -p stops at an existing last component
      {dir.path / "file" / "net", ENOTDIR},
      {dir.path / "file" / "net" / "deeper", ENOTDIR},
      {dir.path / "ro" / "sub", root ? 0 : EACCES},  // root passes permission checks
  };
  for (const auto& c : cases) {
    const auto got = check_directories_creatable(c.path);
    EXPECT_EQ(got ? 0 : got.error(), c.err) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir.path / "a"));
  EXPECT_FALSE(fs::exists(dir.path / "ro" / "sub"));
  ::chmod((dir.path / "ro").c_str(), 0755);
}

}  // namespace
}  // namespace vesk
