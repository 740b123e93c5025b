/*
 * Checks copy_tree. An executable with set-id and world-write bits comes out 0755, a 0666 file
 * comes out 0644, and directories come out 0755. Symbolic links are recreated as links, not
 * followed. An entry that is neither a file, a directory nor a link, such as a FIFO, fails the
 * copy with an error naming it. A destination that already exists is refused.
 */
#include "install/tree_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../temp_dir.hpp"

using namespace vesk::install;
using vesk::testing_support::mode_of;
using vesk::testing_support::TempDir;
namespace fs = std::filesystem;

TEST(TreeCopy, ModesAreNormalisedAndLinksStayLinks) {
  TempDir t;
  auto exe = t.write("src/bin/app", "#!x\n");
  auto data = t.write("src/share/data", "d");
  // The secret lies outside src, so the only way its contents could reach dst is by following the
  // link.
  auto secret = t.write("secret", "not to be copied");
  ::chmod(exe.c_str(), 06777);  // set-id and world-writable
  ::chmod(data.c_str(), 0666);
  ::chmod((t.path / "src/share").c_str(), 0777);
  ASSERT_EQ(::symlink(secret.c_str(), (t.path / "src/link").c_str()), 0);

  ASSERT_TRUE(copy_tree(t.path / "src", t.path / "dst"));
  EXPECT_EQ(mode_of(t.path / "dst"), 0755u);
  EXPECT_EQ(mode_of(t.path / "dst/bin/app"), 0755u);
  EXPECT_EQ(mode_of(t.path / "dst/share/data"), 0644u);
  EXPECT_EQ(mode_of(t.path / "dst/share"), 0755u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.path / "dst/link")));
  // The target is recreated verbatim, still an absolute path into the source tree, not rewritten
  // to point inside dst.
  EXPECT_EQ(fs::read_symlink(t.path / "dst/link"), secret);
}

TEST(TreeCopy, EntriesThatAreNotFilesAreRefusedByName) {
  TempDir t;
  t.write("src/ok", "x");
  ASSERT_EQ(::mkfifo((t.path / "src/pipe").c_str(), 0644), 0);
  auto r = copy_tree(t.path / "src", t.path / "dst");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("pipe"), std::string::npos) << r.error().message();
}

TEST(TreeCopy, AnExistingDestinationIsRefused) {
  TempDir t;
  t.write("src/ok", "x");
  fs::create_directories(t.path / "dst");
  EXPECT_FALSE(copy_tree(t.path / "src", t.path / "dst"));
}
