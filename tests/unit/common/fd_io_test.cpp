// Whole-buffer descriptor I/O and the bounded file reader, including the
// inputs that must not hang or flood it (a FIFO, /dev/zero, a growing pipe).
#include "common/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <thread>

#include "../temp_dir.hpp"
#include "common/file_text.hpp"
#include "common/unique_fd.hpp"

namespace vesk {
namespace {

using testing_support::TempDir;

// Both ends are close-on-exec. If pipe2 fails, neither end is set, and every later read or write
// on them fails.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every case uses a cap of 16. "at-cap" (16 bytes) is read, while "over-cap" (17 bytes) is
// refused, so a file exactly at the cap is allowed.
TEST(ReadFileBounded, Cases) {
  TempDir dir;
  write_file(dir.path / "small", "hello");
  write_file(dir.path / "empty", "");
  write_file(dir.path / "at-cap", std::string(16, 'x'));
  write_file(dir.path / "over-cap", std::string(17, 'x'));
  std::filesystem::create_directory(dir.path / "subdir");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

  struct Case {
    std::filesystem::path path;
    std::optional<std::string> content;  // nothing: expect the error text
    std::string error;
  };
  const Case cases[] = {
      {dir.path / "small", "hello", ""},
      {dir.path / "empty", "", ""},
      {dir.path / "at-cap", std::string(16, 'x'), ""},
      {dir.path / "over-cap", std::nullopt, "larger than 16 bytes"},
      {dir.path / "missing", std::nullopt, "No such file or directory (os error 2)"},
      {dir.path / "subdir", std::nullopt, "Is a directory (os error 21)"},
      // Neither may block or be read without end.
      {dir.path / "fifo", std::nullopt, "not a regular file"},
      {"/dev/zero", std::nullopt, "not a regular file"},
  };
  for (const Case& c : cases) {
    // Errors from the operating system carry their errno as "(os error N)". The reader's own
    // refusals, the size limit and the non-regular file, are plain texts.
    auto got = read_file_bounded(c.path, 16);
    if (c.content) {
      // The error text is only evaluated when the assertion fails, and then the result does hold
      // an error.
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.content) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }
}

TEST(ReadFileBounded, DefaultCapIsOneMebibyte) {
  TempDir dir;
  // The expected text names 1048576, so calling without a cap uses MAX_INPUT_FILE_SIZE, here
  // 1048576 bytes; one byte more is refused.
  write_file(dir.path / "big", std::string(MAX_INPUT_FILE_SIZE + 1, 'x'));
  auto got = read_file_bounded(dir.path / "big");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "larger than 1048576 bytes");
}

TEST(ReadFileBounded, RelativeToDirectoryRefusesLinkWhenAsked) {
  TempDir dir;
  write_file(dir.path / "target", "content");
  std::filesystem::create_symlink("target", dir.path / "link");
  UniqueFd dirfd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirfd);

  auto followed = read_file_bounded_at(dirfd.get(), "link");
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(*followed, "content");
  // The default rule follows the link to "target". NoFollow ends in ELOOP, as opening a symbolic
  // link with O_NOFOLLOW does.
  auto refused = read_file_bounded_at(dirfd.get(), "link", MAX_INPUT_FILE_SIZE, LinkRule::NoFollow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().err, ELOOP);
}

TEST(ReadFileText, KeepsItsTexts) {
  TempDir dir;
  write_file(dir.path / "latin1", "caf\xE9");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

  // 0xE9 on its own is not valid UTF-8, so the text reader refuses it, while read_file_bytes
  // returns the same bytes unchanged. The byte reader's errors are errno values: EISDIR for a
  // directory, EINVAL for a FIFO.
  EXPECT_EQ(read_file_text(dir.path / "latin1").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_text(dir.path / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file_text(dir.path / "fifo").error(), "not a regular file");
  EXPECT_EQ(read_file_bytes(dir.path / "latin1").value(), "caf\xE9");
  EXPECT_EQ(read_file_bytes(dir.path).error(), EISDIR);
  EXPECT_EQ(read_file_bytes(dir.path / "fifo").error(), EINVAL);
}

TEST(ReadAll, StopsOneByteOverTheCap) {
  // An endless writer: read_all must give up rather than take it all. The
  // writer stops at EPIPE once the read end is closed.
  const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored before the writer starts, so a write to the closed pipe fails with EPIPE
  // instead of ending the process.
  Pipe p;
  std::thread writer([fd = p.write.get()] {
    const std::string chunk(4096, 'z');
    while (write_all(fd, chunk)) {
    }
  });
  // The writer never stops by itself, so read_all must stop once it holds more than 100000 bytes
  // and report TooLarge.
  auto got = read_all(p.read.get(), 100000);
  // Closing the read end makes the writer's next write fail, which ends its loop; without this,
  // join would wait forever.
  p.read.reset();
  writer.join();
  ::signal(SIGPIPE, old_handler);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, FdError::Kind::TooLarge);
}

TEST(ReadExact, EndOfStreamIsNotASystemError) {
  Pipe p;
  ASSERT_TRUE(write_all(p.write.get(), "abc"));
  p.write.reset();
  std::array<std::uint8_t, 4> buf{};
  // Three bytes and then end of stream cannot fill four, so the result is EndOfStream with its own
  // text, not an errno text.
  auto got = read_exact(p.read.get(), buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, FdError::Kind::EndOfStream);
  EXPECT_EQ(got.error().message(), "failed to fill whole buffer");

  auto bad = read_exact(-1, buf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

TEST(WriteAll, DeliversMoreThanAPipeHolds) {
  Pipe p;
  // 1 MiB is more than the pipe holds at once, so write_all only succeeds if it keeps writing
  // while the reader thread drains the pipe.
  const std::string data(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    auto all = read_all(p.read.get(), data.size());
    if (all) received = std::move(*all);
  });
  ASSERT_TRUE(write_all(p.write.get(), data));
  // Closing the write end gives the reader end of stream. Its cap equals the data size, so the
  // full megabyte is within the limit.
  p.write.reset();
  reader.join();
  EXPECT_EQ(received.size(), data.size());
}

TEST(PwriteAll, WritesAtOffsetAndLeavesTheFileOffset) {
  TempDir dir;
  UniqueFd fd(::open((dir.path / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  ASSERT_TRUE(pwrite_all(fd.get(), "ab", 5));
  // pwrite_all wrote "ab" at offset 5, replacing "56", yet the descriptor's offset is still the 2
  // set by lseek.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
  EXPECT_EQ(read_file_bounded(dir.path / "f").value(), "01234ab789");
}

}  // namespace
}  // namespace vesk
