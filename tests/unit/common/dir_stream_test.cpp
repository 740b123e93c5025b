// Directory streams: entries without "." and "..", the caller's descriptor
// left alone, links never followed when opening by name.
#include "common/dir_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "../temp_dir.hpp"
#include "common/unique_fd.hpp"

namespace vesk {
namespace {

using testing_support::TempDir;

// Collects a listing into a name-to-type map. The loop ends when next() fails or gives an empty
// inner value, which marks the end of the listing; a failure also fails the test through
// EXPECT_TRUE.
std::map<std::string, unsigned char> list(DirStream& stream) {
  std::map<std::string, unsigned char> out;
  for (;;) {
    auto entry = stream.next();
    EXPECT_TRUE(entry.has_value());
    if (!entry || !*entry) return out;
    auto type = stream.type_of(**entry);
    EXPECT_TRUE(type.has_value());
    // An entry whose type cannot be found is kept as DT_UNKNOWN, so a mismatch shows up in the map
    // comparison instead of dropping the entry.
    out[(*entry)->name] = type ? *type : static_cast<unsigned char>(DT_UNKNOWN);
  }
}

// Each test gets a fresh tree holding exactly three entries: a regular file, a directory, and a
// symbolic link whose relative target "sub" points at that directory.
class DirStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path / "file") << "x";
    std::filesystem::create_directory(dir.path / "sub");
    std::filesystem::create_symlink("sub", dir.path / "link");
    // O_DIRECTORY makes the open fail unless the path is a directory, and ASSERT_TRUE stops the
    // test before any stream is built from a bad descriptor.
    fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
  }
  TempDir dir;
  UniqueFd fd;
};

TEST_F(DirStreamTest, ListsEntriesWithTheirTypes) {
  auto stream = DirStream::from_fd(fd.get());
  ASSERT_TRUE(stream.has_value());
  // The expected map has no "." or "..", so the stream must drop them; "link" must read as DT_LNK,
  // so type_of reports the link itself rather than its target.
  const std::map<std::string, unsigned char> expected = {{"file", DT_REG}, {"sub", DT_DIR}, {"link", DT_LNK}};
  EXPECT_EQ(list(*stream), expected);
}

// The first stream is destroyed at the end of the inner scope, so the fcntl check fails if
// destroying it closed the caller's descriptor.
TEST_F(DirStreamTest, LeavesTheCallersDescriptorUsable) {
  {
    auto first = DirStream::from_fd(fd.get());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(list(*first).size(), 3u);
  }
  // Still open, and a second listing from it sees everything again.
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0);
  auto second = DirStream::from_fd(fd.get());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(list(*second).size(), 3u);
}

TEST_F(DirStreamTest, OpenAtRefusesLinksAndFiles) {
  auto sub = DirStream::open_at(fd.get(), "sub");
  ASSERT_TRUE(sub.has_value());
  // "sub" was made empty in SetUp, so an empty map means only "." and ".." were seen and both were
  // skipped.
  EXPECT_TRUE(list(*sub).empty());
  EXPECT_EQ(DirStream::open_at(fd.get(), "link").error(), ENOTDIR);  // O_NOFOLLOW|O_DIRECTORY on a link
  EXPECT_EQ(DirStream::open_at(fd.get(), "file").error(), ENOTDIR);
  EXPECT_EQ(DirStream::open_at(fd.get(), "missing").error(), ENOENT);
  EXPECT_EQ(DirStream::from_fd(-1).error(), EBADF);
}

TEST_F(DirStreamTest, MovedFromStreamIsEmptyNotDangling) {
  auto stream = DirStream::from_fd(fd.get());
  ASSERT_TRUE(stream.has_value());
  DirStream moved = std::move(*stream);
  // A moved-from stream holds descriptor -1 and reports EBADF from next().
  EXPECT_EQ(stream->next().error(), EBADF);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(stream->fd(), -1);
  EXPECT_EQ(list(moved).size(), 3u);
}

}  // namespace
}  // namespace vesk
