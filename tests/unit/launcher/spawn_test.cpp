#include "launcher/run/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../temp_dir.hpp"
#include "common/program_path.hpp"

using vesk::FdMove;
using vesk::find_program;

using namespace vesk::run;

namespace {

// Writes `text` into a fresh pipe and returns its (close-on-exec) read end.
int pipe_with(const std::string& text) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  return p[0];
}

// Runs `args` in the child with its standard output (a file) moved onto 1
// like any other planned descriptor, and returns what it printed.
std::string run_child(const std::string& program, const std::vector<std::string>& args, std::vector<FdMove> moves) {
  const vesk::testing_support::TempDir scratch("vesk-spawn");
  const std::string out = (scratch.path / "out").string();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  moves.push_back({fd, 1});
  auto pid = spawn_with_fds(program, args, moves);
  ::close(fd);
  EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().message());
  if (!pid) return "";
  auto status = wait_for(*pid);
  EXPECT_TRUE(status.has_value());
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return text;
}

}  // namespace

TEST(Spawn, CrossingPairsAreRelocated) {
  // Put two sources exactly on each other's targets: 15 -> 16 and 16 -> 15.
  int a = pipe_with("from-fifteen");
  int b = pipe_with("from-sixteen");
  ASSERT_EQ(::dup3(a, 15, O_CLOEXEC), 15);
  ASSERT_EQ(::dup3(b, 16, O_CLOEXEC), 16);
  ::close(a);
  ::close(b);
  std::string out = run_child("/bin/bash", {"bash", "-c", "cat <&15; echo; cat <&16; echo; cat <&20; echo"},
                              {{15, 16}, {16, 15}, {pipe_with("third"), 20}});
  EXPECT_EQ(out, "from-sixteen\nfrom-fifteen\nthird\n");
  ::close(15);
  ::close(16);
}

TEST(Spawn, OnlyPlannedDescriptorsAndLimits) {
  // Not close-on-exec, as a descriptor inherited from whoever started the
  // launcher may be: the spawn's sweep must still keep it from the child.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::fcntl(leak, F_GETFD) & FD_CLOEXEC, 0);
  int src = pipe_with("x");
  // ls itself holds one more descriptor (3) for the directory it lists.
  EXPECT_EQ(run_child("/bin/ls", {"ls", "-v", "/proc/self/fd"}, {{src, 16}}), "0\n1\n2\n3\n16\n");
  EXPECT_EQ(run_child("/bin/bash", {"bash", "-c", "ulimit -c; ulimit -n; echo $PATH"}, {}),
            "0\n1024\n/usr/local/bin:/usr/bin:/bin\n");
  ::close(leak);
  // The parent still owns its source; the caller closes it after the spawn.
  EXPECT_GE(::fcntl(src, F_GETFD), 0);
  ::close(src);
}

TEST(Spawn, Failures) {
  auto missing = spawn_with_fds("/nonexistent/bwrap", {"bwrap"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "spawning bwrap: No such file or directory (os error 2)");

  auto bad_fd = spawn_with_fds("/bin/true", {"true"}, {{999, 16}});
  ASSERT_FALSE(bad_fd.has_value());
  EXPECT_EQ(bad_fd.error().message(), "spawning bwrap: Bad file descriptor (os error 9)");

  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
  EXPECT_FALSE(find_program("no-such-program-here", "/usr/bin:/bin").has_value());
}

TEST(Spawn, WaitStatusOfSignal) {
  auto pid = spawn_with_fds("/bin/sh", {"sh", "-c", "kill -9 $$"}, {});
  ASSERT_TRUE(pid.has_value());
  auto status = wait_for(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
}
