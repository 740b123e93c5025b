// Program search along a PATH-like list: which entries are looked at, and
// what each test takes as a program.
#include "common/program_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(FindProgram, SkipsEmptyAndRelativeEntries) {
  EXPECT_EQ(find_program("sh", "/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(find_program("sh", "bin:."), std::nullopt);  // relative, even from /
  EXPECT_EQ(find_program("no-such-program-here", "/bin:/usr/bin"), std::nullopt);
  EXPECT_EQ(find_program("sh", ""), std::nullopt);
}

// One directory per kind of file named "tool": each test takes some of them.
class FindInPath : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = make("plain", 0644);  // a regular file without an execute bit
    exec_ = make("exec", 0755);
    fs::create_directories(scratch_.path / "dir" / "tool");  // a directory (searchable, so X_OK)
    fs::create_directories(scratch_.path / "link");
    fs::create_symlink(exec_ / "tool", scratch_.path / "link" / "tool");
    make("cwd", 0755);
    ::chmod(scratch_.write("tool", "#!/bin/sh\n").c_str(), 0755);
  }

  fs::path make(const std::string& dir, mode_t mode) {
    const fs::path file = scratch_.write(dir + "/tool", "#!/bin/sh\n");
    ::chmod(file.c_str(), mode);
    return file.parent_path();
  }

  TempDir scratch_;
  fs::path plain_, exec_;
};

TEST_F(FindInPath, EachTestTakesItsKindOfFile) {
  const std::string dir = (scratch_.path / "dir").native();
  const std::string link = (scratch_.path / "link").native();
  struct Case {
    std::string search_path;
    ProgramTest test;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {plain_.native() + ":" + exec_.native(), ProgramTest::RegularFile, plain_.native() + "/tool"},
      {plain_.native() + ":" + exec_.native(), ProgramTest::ExecutableRegularFile, exec_.native() + "/tool"},
      {dir + ":" + exec_.native(), ProgramTest::RegularFile, exec_.native() + "/tool"},
      {dir + ":" + exec_.native(), ProgramTest::ExecutableRegularFile, exec_.native() + "/tool"},
      {link, ProgramTest::ExecutableRegularFile, link + "/tool"},                 // links are followed
      {exec_.native() + "/", ProgramTest::Executable, exec_.native() + "/tool"},  // no doubled "/"
      // Relative and empty entries never reach the current directory's "tool".
      {"::.:cwd", ProgramTest::RegularFile, std::nullopt},
      {"", ProgramTest::Executable, std::nullopt},
      {"/nonexistent", ProgramTest::RegularFile, std::nullopt},
  };
  const fs::path before = fs::current_path();
  fs::current_path(scratch_.path);
  for (const Case& c : cases) {
    EXPECT_EQ(find_in_path("tool", c.search_path, c.test), c.found) << c.search_path;
  }
  fs::current_path(before);
  // No execute bit at all: not executable, not even for root.
  EXPECT_EQ(find_in_path("tool", plain_.native(), ProgramTest::Executable), std::nullopt);
}

}  // namespace
}  // namespace vesk
