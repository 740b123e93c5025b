// The private directory: made or adopted with mode 0700, and refused when
// the name holds a link, a file or another user's directory.
#include "common/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::TempDir;
using Step = PrivateDirError::Step;

TEST(MakePrivateDir, MakesOrAdoptsWithMode0700) {
  TempDir scratch;
  const fs::path deep = scratch.path / "a" / "b" / "c";
  auto made = make_private_dir(deep, ParentDirs::Create);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->valid());
  for (fs::path p = deep; p != scratch.path; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;

  // An existing directory of ours open to others is taken and closed up;
  // its parent, already there, keeps its mode.
  fs::create_directories(scratch.path / "open" / "dir");
  ::chmod((scratch.path / "open").c_str(), 0755);
  ::chmod((scratch.path / "open" / "dir").c_str(), 0777);
  ASSERT_TRUE(make_private_dir(scratch.path / "open" / "dir", ParentDirs::MustExist).has_value());
  EXPECT_EQ(mode_of(scratch.path / "open" / "dir"), 0700u);
  EXPECT_EQ(mode_of(scratch.path / "open"), 0755u);
}

TEST(MakePrivateDir, RefusesWhatIsNotOurDirectory) {
  TempDir scratch;
  fs::create_directories(scratch.path / "elsewhere");
  ::chmod((scratch.path / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(scratch.path / "elsewhere", scratch.path / "link");
  std::ofstream(scratch.path / "file") << "x";
  std::ofstream(scratch.path / "plain") << "x";

  struct Case {
    fs::path dir;
    ParentDirs parents;
    Step step;
    int err;
  };
  const Case cases[] = {
      {scratch.path / "link", ParentDirs::Create, Step::NotSafe, ELOOP},  // never followed
      {scratch.path / "file", ParentDirs::Create, Step::NotSafe, ENOTDIR},
      {scratch.path / "missing" / "dir", ParentDirs::MustExist, Step::Create, ENOENT},
      {scratch.path / "plain" / "dir", ParentDirs::Create, Step::Create, ENOTDIR},
  };
  for (const Case& c : cases) {
    auto got = make_private_dir(c.dir, c.parents);
    ASSERT_FALSE(got.has_value()) << c.dir;
    EXPECT_EQ(got.error().step, c.step) << c.dir;
    EXPECT_EQ(got.error().err, c.err) << c.dir;
  }
  // Nothing was changed through the link, and nothing made below the file.
  EXPECT_EQ(mode_of(scratch.path / "elsewhere"), 0755u);
  EXPECT_FALSE(fs::exists(scratch.path / "missing"));
}

TEST(MakePrivateDir, RefusesAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir scratch;
  const fs::path foreign = scratch.path / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0777);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  auto got = make_private_dir(foreign, ParentDirs::MustExist);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().step, Step::NotSafe);
  EXPECT_EQ(got.error().err, EPERM);
  EXPECT_EQ(mode_of(foreign), 0777u);  // left as its owner made it
}

}  // namespace
}  // namespace vesk
