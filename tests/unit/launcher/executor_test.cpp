// The in-sandbox executor: argument parsing, the descriptor sweep, Landlock
// on the running kernel, and whole executor runs. Everything that restricts
// or replaces the process runs in a forked child; the child reports on its
// standard output and error, which the test reads back.
#include "launcher/sandbox/executor.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "launcher/sandbox/landlock.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Filled by run_in_child: the decoded wait status, and every byte the child, or a program it
// exec'd, wrote to its standard output and error.
struct ChildRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `body` in a forked child whose standard output and error are pipes
// read by the parent; the child exits 0 if `body` returns.
ChildRun run_in_child(const std::function<void()>& body) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of any program the child execs. The dup2 copies
  // on descriptors 1 and 2 do not carry the flag, so that program still writes into the pipes.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // body may exec and never return, and run_executor may exit itself. _exit runs only if body
    // returns, and it skips the exit handlers of the forked copy of the runner.
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  // Both pipes are drained together, so a child filling one pipe never blocks while the other is
  // read. The loop ends once both reach end of stream, or if poll fails.
  while (open_pipes > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll ignores and reports with revents 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Zero means end of stream. A read error is handled the same way, so each pipe is closed
      // exactly once.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // The child is reaped only after both pipes closed. A child killed by SIGKILL (9) yields status
  // 128 + 9 = 137.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

// Writes straight to descriptor 1 instead of through stdio, whose buffer _exit and exec would
// discard.
void put(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// A failed query counts as ABI 0, so every check against ABI 5 skips.
int landlock_abi() {
  auto abi = landlock_abi_version();
  return abi ? *abi : 0;
}

// A fixture with a scratch directory removed at the end of the test.
class WithTempDir : public ::testing::Test {
 protected:
  // Absolute path of a name inside the scratch directory, in the form passed to the executor.
  std::string path(const std::string& rel) const { return (dir_.path / rel).string(); }
  void write_file(const std::string& rel, const std::string& content) const { dir_.write(rel, content); }
  // A missing file reads as an empty string.
  std::string read_file(const std::string& rel) const {
    std::ifstream in(dir_.path / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_{"vesk-executor"};
};

// ---------------------------------------------------------------------------
// Arguments

TEST(ParseExecutorArgs, RejectsBadArguments) {
  // One malformed argument list, with the error kind and message it must produce.
  struct Case {
    Args args;
    ExecutorArgError::Kind kind;
    std::string message;
  };
  using K = ExecutorArgError::Kind;
  // Every numeric rejection reports MissingValue with the path wording, even for --keep-fd and
  // --net-gate-port. That covers 2 (a standard descriptor), 1025, a negative, empty, hex, a
  // leading space, 70000, and a lone sign. A word that is not a flag is reported as unknown even
  // when no separator follows.
  const std::vector<Case> cases = {
      {{}, K::MissingSeparator, "missing `--` separator"},
      {{"--ro", "/usr", "--net-restricted"}, K::MissingSeparator, "missing `--` separator"},
      {{"--"}, K::NoCommand, "no command after `--`"},
      {{"--rw", "/tmp", "--"}, K::NoCommand, "no command after `--`"},
      {{"--ro"}, K::MissingValue, "flag `--ro` expects a path argument"},
      {{"--rw"}, K::MissingValue, "flag `--rw` expects a path argument"},
      {{"--net-gate"}, K::MissingValue, "flag `--net-gate` expects a path argument"},
      {{"--keep-fd"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", "2", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", "1025", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", "-5", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", "", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", "0x5", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--keep-fd", " 5", "--", "p"}, K::MissingValue, "flag `--keep-fd` expects a path argument"},
      {{"--net-gate-port", "70000", "--", "p"}, K::MissingValue, "flag `--net-gate-port` expects a path argument"},
      {{"--net-gate-port", "-1", "--", "p"}, K::MissingValue, "flag `--net-gate-port` expects a path argument"},
      {{"--net-gate-port", "+", "--", "p"}, K::MissingValue, "flag `--net-gate-port` expects a path argument"},
      {{"--net-gate-port"}, K::MissingValue, "flag `--net-gate-port` expects a path argument"},
      {{"", "--", "p"}, K::UnknownFlag, "unknown sandbox flag ``"},
      {{"--RO", "/usr", "--", "p"}, K::UnknownFlag, "unknown sandbox flag `--RO`"},
      {{"--ro=/usr", "--", "p"}, K::UnknownFlag, "unknown sandbox flag `--ro=/usr`"},
      {{"/bin/sh"}, K::UnknownFlag, "unknown sandbox flag `/bin/sh`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_executor_args(c.args);
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().kind(), c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().message(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseExecutorArgs, AcceptsNumbersAtTheirLimits) {
  struct Case {
    Args args;
    std::vector<int> keep_fds;
    std::optional<std::uint16_t> port;
  };
  // Descriptors from 3 to 1024 and ports from 0 to 65535 are accepted, with an optional plus sign
  // and leading zeros. A repeated descriptor is listed twice.
  const std::vector<Case> cases = {
      {{"--keep-fd", "3", "--", "p"}, {3}, std::nullopt},
      {{"--keep-fd", "+1024", "--", "p"}, {1024}, std::nullopt},
      {{"--keep-fd", "007", "--keep-fd", "7", "--", "p"}, {7, 7}, std::nullopt},
      {{"--net-gate-port", "65535", "--", "p"}, {}, 65535},
      {{"--net-gate-port", "+0", "--", "p"}, {}, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_executor_args(c.args);
    ASSERT_TRUE(parsed.has_value()) << ::testing::PrintToString(c.args) << ": " << parsed.error().message();
    EXPECT_EQ(parsed->keep_fds, c.keep_fds) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->net_gate_port, c.port) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseExecutorArgs, ReadsTheLaunchersFullArgumentList) {
  // A repeated --net-gate or --net-gate-port keeps the last value. --keep-fd values stay in their
  // given order, not sorted. An empty --ro path is kept. Every word after the first -- belongs to
  // the command, even when it looks like a flag.
  auto parsed = parse_executor_args({"--no-landlock",
                                     "--keep-fd",
                                     "17",
                                     "--keep-fd",
                                     "15",
                                     "--net-gate",
                                     "/old",
                                     "--net-gate-port",
                                     "1",
                                     "--net-gate",
                                     "/run/vesk/net/gate.sock",
                                     "--net-gate-port",
                                     "9050",
                                     "--ro",
                                     "/usr",
                                     "--rw",
                                     "/tmp",
                                     "--ro",
                                     "",
                                     "--net-restricted",
                                     "--",
                                     "/var/vesk-apps/a/bin/app",
                                     "--ro",
                                     "x",
                                     "--"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(parsed->no_landlock);
  EXPECT_TRUE(parsed->net_restricted);
  EXPECT_EQ(parsed->keep_fds, (std::vector<int>{17, 15}));
  EXPECT_EQ(parsed->net_gate, "/run/vesk/net/gate.sock");
  EXPECT_EQ(parsed->net_gate_port, 9050);
  // Gated needs both a gate path and a gate port.
  EXPECT_TRUE(parsed->gated());
  EXPECT_EQ(parsed->ro_paths, (Args{"/usr", ""}));
  EXPECT_EQ(parsed->rw_paths, (Args{"/tmp"}));
  EXPECT_EQ(parsed->command, (Args{"/var/vesk-apps/a/bin/app", "--ro", "x", "--"}));
}

TEST(ParseExecutorArgs, GatePathWithoutPortIsNotGated) {
  auto parsed = parse_executor_args({"--net-gate", "/run/vesk/net/gate.sock", "--", "p"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->gated());
}

// ---------------------------------------------------------------------------
// Descriptors

TEST(AmbientFdRanges, LeavesStandardAndKeptDescriptorsOpen) {
  struct Case {
    std::vector<int> kept;
    std::vector<FdRange> ranges;
  };
  // Ranges are inclusive and run up to UINT_MAX. Order and duplicates in the kept list do not
  // matter, 0 to 2 are ignored, and no empty range appears. For example, {7, 5, 5} gives 3-4, 6-6
  // and 8-max, and {4, 3} gives only 5-max.
  const std::vector<Case> cases = {
      {{}, {{3, UINT_MAX}}},        {{7, 5, 5}, {{3, 4}, {6, 6}, {8, UINT_MAX}}},
      {{3}, {{4, UINT_MAX}}},       {{4, 3}, {{5, UINT_MAX}}},
      {{0, 1, 2}, {{3, UINT_MAX}}}, {{1024}, {{3, 1023}, {1025, UINT_MAX}}},
  };
  for (const Case& c : cases) {
    auto ranges = ambient_fd_ranges(c.kept);
    ASSERT_TRUE(ranges.has_value()) << ::testing::PrintToString(c.kept);
    EXPECT_EQ(*ranges, c.ranges) << ::testing::PrintToString(c.kept);
  }
}

TEST(AmbientFdRanges, RejectsNegativeDescriptor) {
  // A negative kept descriptor fails the whole call instead of being skipped.
  auto ranges = ambient_fd_ranges({5, -1});
  ASSERT_FALSE(ranges.has_value());
  EXPECT_EQ(ranges.error().message(), "negative kept fd");
}

TEST(CloseAmbientDescriptors, KeepsOnlyStandardAndListed) {
  // Runs in a child because the sweep closes descriptors of the calling process, which would
  // include the runner's own.
  ChildRun run = run_in_child([] {
    int null_fd = ::open("/dev/null", O_RDONLY);
    // Each of these slots becomes a copy of /dev/null, replacing any pipe end that sat there.
    // null_fd and the inherited pipe ends lie above 2 and are not kept, so the expected result
    // does not depend on which slots they took.
    for (int fd : {3, 4, 5, 6, 7, 8, 9, 10, 40}) {
      ::dup2(null_fd, fd);
    }
    auto closed = close_ambient_descriptors({7, 5, 5});
    if (!closed) {
      put("error: " + closed.error().message());
      return;
    }
    std::string open_fds;
    for (int fd = 0; fd <= 64; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) {
        open_fds += std::to_string(fd) + " ";
      }
    }
    put(open_fds);
  });
  EXPECT_EQ(run.status, 0);
  // Up to 64, only the standard descriptors and the kept 5 and 7 remain open.
  EXPECT_EQ(run.out, "0 1 2 5 7 ");
}

// ---------------------------------------------------------------------------
// Landlock

TEST(LandlockSupportedAccess, DropsWhatOlderKernelsLack) {
  // ABI 1 gives 13 file-system bits (0x1fff), and ABIs 2 and 3 add one bit each. ABI 4 adds the
  // two TCP rights, and ABI 5 adds the sixteenth file-system bit. An ABI above 5 gets no more than
  // 5 does.
  const LandlockAccess wanted{LANDLOCK_FS_ALL_V5, LANDLOCK_NET_TCP};
  struct Case {
    int abi;
    LandlockAccess supported;
  };
  const std::vector<Case> cases = {
      {0, {0, 0}},        {1, {0x1fff, 0}},   {2, {0x3fff, 0}},   {3, {0x7fff, 0}},
      {4, {0x7fff, 0x3}}, {5, {0xffff, 0x3}}, {7, {0xffff, 0x3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(landlock_supported_access(wanted, c.abi), c.supported) << "ABI " << c.abi;
  }
  // Pins both constants, so a change to either value fails here.
  EXPECT_EQ(LANDLOCK_READ_SET, 0x000dU);
  EXPECT_EQ(LANDLOCK_FS_ALL_V5, 0xffffU);
}

class LandlockFs : public WithTempDir {};

TEST_F(LandlockFs, ReadOnlyAndReadWriteTreesAreEnforced) {
  if (landlock_abi() < 5) {
    GTEST_SKIP() << "kernel Landlock ABI below 5";
  }
  // Landlock restricts a process for good, so the rules are applied only inside the forked child.
  fs::create_directories(dir_.path / "ro");
  fs::create_directories(dir_.path / "rw");
  fs::create_directories(dir_.path / "out");
  write_file("ro/f", "r");
  write_file("rofile", "f");
  write_file("out/g", "g");

  enum class Op { Read, List, Create, WriteExisting, MakeDir };
  struct Case {
    const char* name;
    Op op;
    std::string rel;
    int expected_errno;
  };
  const std::vector<Case> cases = {
      {"read in ro", Op::Read, "ro/f", 0},
      {"list ro", Op::List, "ro", 0},
      {"create in ro", Op::Create, "ro/new", EACCES},
      {"write existing in ro", Op::WriteExisting, "ro/f", EACCES},
      {"read ro file rule", Op::Read, "rofile", 0},
      {"write ro file rule", Op::WriteExisting, "rofile", EACCES},
      {"create in rw", Op::Create, "rw/new", 0},
      {"mkdir in rw", Op::MakeDir, "rw/sub", 0},
      {"read outside", Op::Read, "out/g", EACCES},
      {"list outside", Op::List, "out", EACCES},
  };

  ExecutorArgs args;
  // The missing path is skipped with a message on standard error; the outcome must still read
  // fully enforced.
  args.ro_paths = {path("ro"), path("rofile"), path("missing")};
  args.rw_paths = {path("rw")};
  ChildRun run = run_in_child([&] {
    LandlockOutcome outcome = apply_landlock(args);
    put(std::string(landlock_outcome_text(outcome)) + "\n");
    for (const Case& c : cases) {
      std::string p = path(c.rel);
      int rc = -1;
      switch (c.op) {
        case Op::Read:
          rc = ::open(p.c_str(), O_RDONLY);
          break;
        case Op::List:
          rc = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
          break;
        case Op::Create:
          rc = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
          break;
        case Op::WriteExisting:
          rc = ::open(p.c_str(), O_WRONLY);
          break;
        case Op::MakeDir:
          rc = ::mkdir(p.c_str(), 0700);
          break;
      }
      // 0 on success, otherwise errno from the failing call. Descriptors opened here are left for
      // the child's exit to close.
      put(std::string(c.name) + "=" + std::to_string(rc < 0 ? errno : 0) + "\n");
    }
  });

  // Built from the table, so a mismatch names the operation that behaved differently.
  std::string expected = "landlock: fully enforced\n";
  for (const Case& c : cases) {
    expected += std::string(c.name) + "=" + std::to_string(c.expected_errno) + "\n";
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(run.err.find("vesk-sandbox-exec: skipping rule for " + path("missing") +
                         " (open failed: No such file or directory (os error 2))\n"),
            std::string::npos)
      << run.err;
  // The restriction status is written to standard error as well.
  EXPECT_NE(run.err.find("vesk-sandbox-exec: Landlock restriction status: "), std::string::npos) << run.err;
}

// A listening TCP socket on 127.0.0.1 at an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back. port stays 0 if
  // any step fails, which the test asserts against.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// Returns 0 or the errno of one bind or connect on the loopback address; errno is read before
// close can change it. A connect to a Listener succeeds without accept, because the listen backlog
// holds it.
int tcp_errno(bool do_bind, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int rc = do_bind ? ::bind(fd, sa, sizeof addr) : ::connect(fd, sa, sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(LandlockNet, TcpIsLimitedToTheGatePort) {
  if (landlock_abi() < 5) {
    GTEST_SKIP() << "kernel Landlock ABI below 5";
  }
  Listener other;
  Listener gate;
  ASSERT_NE(other.port, 0);
  ASSERT_NE(gate.port, 0);
  struct Case {
    const char* name;
    Args flags;
    int connect_other;
    int connect_gate;
    int bind_any;
  };
  const std::string gate_port = std::to_string(gate.port);
  // Gated allows a TCP connect only to the gate port and refuses binding. Restricted allows no TCP
  // at all. A gate path without a port is not gated, so TCP stays open, yet the outcome still
  // reads fully enforced.
  const std::vector<Case> cases = {
      {"gated", {"--net-gate", "/run/vesk/net/gate.sock", "--net-gate-port", gate_port}, EACCES, 0, EACCES},
      {"restricted", {"--net-restricted"}, EACCES, EACCES, EACCES},
      {"gate path only", {"--net-gate", "/run/vesk/net/gate.sock"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Args argv = c.flags;
    // Parsing requires a command after the separator, so a placeholder is appended; it is never
    // run here.
    argv.insert(argv.end(), {"--", "p"});
    auto parsed = parse_executor_args(argv);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    ChildRun run = run_in_child([&] {
      LandlockOutcome outcome = apply_landlock(*parsed);
      put(std::string(landlock_outcome_text(outcome)) + " " + std::to_string(tcp_errno(false, other.port)) + " " +
          std::to_string(tcp_errno(false, gate.port)) + " " + std::to_string(tcp_errno(true, 0)));
    });
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "landlock: fully enforced " + std::to_string(c.connect_other) + " " +
                           std::to_string(c.connect_gate) + " " + std::to_string(c.bind_any))
        << c.name << "\n"
        << run.err;
  }
}

// ---------------------------------------------------------------------------
// Whole executor runs

TEST(RunExecutor, ReportsAndExits) {
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string err;
  };
  // Argument errors exit 2 before any Landlock line. With --no-landlock the status line is printed
  // and the app still runs, its status 7 passing through the exec. Exec and NUL failures exit 2
  // after that line, and the program is printed with its quotes and tab escaped.
  const std::vector<Case> cases = {
      {"argument error", {"--ro", "/usr"}, 2, "vesk-sandbox-exec: missing `--` separator\n"},
      {"unknown flag", {"--bogus", "--", "/bin/true"}, 2, "vesk-sandbox-exec: unknown sandbox flag `--bogus`\n"},
      {"landlock off",
       {"--no-landlock", "--net-gate-port", "9050", "--", "/bin/sh", "-c", "exit 7"},
       7,
       "vesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (0 ro, 0 rw, net_restricted=false, "
       "gate_port=Some(9050))\n"},
      {"exec failure",
       {"--no-landlock", "--ro", "/x", "--net-restricted", "--", "/nonexistent/\"prog\"\t1"},
       2,
       "vesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (1 ro, 0 rw, net_restricted=true, "
       "gate_port=None)\n"
       "vesk-sandbox-exec: execvp \"/nonexistent/\\\"prog\\\"\\t1\" failed: No such file or directory (os error 2)\n"},
      {"NUL in argument",
       {"--no-landlock", "--", "/bin/true", std::string("a\0b", 3)},
       2,
       "vesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (0 ro, 0 rw, net_restricted=false, "
       "gate_port=None)\n"
       "vesk-sandbox-exec: argument contains an interior NUL\n"},
      {"NUL in program",
       {"--no-landlock", "--", std::string("/bin/t\0rue", 10)},
       2,
       "vesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (0 ro, 0 rw, net_restricted=false, "
       "gate_port=None)\n"
       "vesk-sandbox-exec: program path contains an interior NUL\n"},
  };
  for (const Case& c : cases) {
    // Runs in a child because run_executor ends the process, by exec or by exit, instead of
    // returning.
    ChildRun run = run_in_child([&] { run_executor(c.args); });
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

class RunExecutorConfined : public WithTempDir {};

// Loads a seccomp filter making Landlock call `nr` fail with `error`; when
// `flags_zero_only`, only calls whose third argument (the flags) is 0, so
// the ABI query still answers and the ruleset itself fails.
void break_landlock_call(int nr, int error, bool flags_zero_only) {
  // The default action allows every call. The single rule makes call nr fail with error, and it
  // carries the flags comparison only when flags_zero_only (one comparison instead of none).
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  scmp_arg_cmp flags_zero{2, SCMP_CMP_EQ, 0, 0};
  // On any failure the child exits 99, a status no case expects, instead of running the executor
  // without the filter.
  if (ctx == nullptr ||
      seccomp_rule_add_exact_array(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), nr, flags_zero_only ? 1 : 0,
                                   &flags_zero) != 0 ||
      seccomp_load(ctx) != 0) {
    ::_exit(99);
  }
  seccomp_release(ctx);
}

// The executor refuses with 126, and the app never starts, unless the whole
// policy is in force: without Landlock, when the ruleset cannot be made, and
// when it cannot be applied.
TEST_F(RunExecutorConfined, RefusesWhenThePolicyIsNotFullyEnforced) {
  if (landlock_abi() < 5) {
    GTEST_SKIP() << "kernel Landlock ABI below 5";
  }
  constexpr int CREATE_RULESET = 444;
  constexpr int RESTRICT_SELF = 446;
  // One ro and one rw path, matching the arguments built below.
  const std::string report = " (1 ro, 1 rw, net_restricted=false, gate_port=None)\n";
  const std::string refusal =
      "vesk-sandbox-exec: refusing vpkg launch because the complete Landlock v5 policy is "
      "not enforced\n";
  struct Case {
    const char* name;
    int nr;
    int error;
    bool flags_zero_only;
    std::string err;
  };
  // ENOSYS on ruleset creation looks like a kernel without Landlock and yields an exact message.
  // The EPERM cases carry an error text that is not compared, so only their start and end are
  // checked.
  const Case cases[] = {
      {"kernel without Landlock", CREATE_RULESET, ENOSYS, false,
       "vesk-sandbox-exec: Landlock restriction status: ruleset not enforced, no_new_privs set (kernel without "
       "Landlock)\nvesk-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock)" +
           report + refusal},
      {"ruleset cannot be created", CREATE_RULESET, EPERM, true, "vesk-sandbox-exec: failed to build/apply ruleset: "},
      {"ruleset cannot be applied", RESTRICT_SELF, EPERM, false, "vesk-sandbox-exec: failed to build/apply ruleset: "},
  };
  fs::create_directories(dir_.path / "rw");
  for (const Case& c : cases) {
    const std::string marker = path("rw/ran");
    // The shell writes the marker only if it starts; $0 is the marker path given after the script.
    Args args = {"--ro", "/usr", "--rw", path("rw"), "--", "/bin/sh", "-c", "echo ran > \"$0\"", marker};
    ChildRun run = run_in_child([&] {
      break_landlock_call(c.nr, c.error, c.flags_zero_only);
      run_executor(args);
    });
    EXPECT_EQ(run.status, 126) << c.name << "\n" << run.err;
    // Only the first case holds the whole expected text, ending in the refusal.
    if (c.err.ends_with(refusal)) {
      EXPECT_EQ(run.err, c.err) << c.name;
    } else {
      // rfind at position 0 returning 0 means run.err starts with c.err.
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << "\n" << run.err;
      EXPECT_TRUE(run.err.ends_with("vesk-sandbox-exec: landlock: ruleset construction failed" + report + refusal))
          << c.name << "\n"
          << run.err;
    }
    // An absent marker shows the app never started.
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the app ran";
  }
}

TEST_F(RunExecutorConfined, AppRunsUnderThePlanWithOnlyKeptDescriptors) {
  if (landlock_abi() < 5) {
    GTEST_SKIP() << "kernel Landlock ABI below 5";
  }
  fs::create_directories(dir_.path / "ro");
  fs::create_directories(dir_.path / "rw");
  fs::create_directories(dir_.path / "out");
  // out is covered by no rule, so the shell can reach it only through the kept descriptor.
  write_file("out/secret", "s");
  // Each check that fails exits with its own status; 42 means all passed.
  const std::string script =
      "echo written > \"$RW/file\" || exit 10\n"
      "read line < \"$RO/data\" && [ \"$line\" = data ] || exit 11\n"
      "(echo x > \"$RO/new\") 2>/dev/null && exit 12\n"
      "(read s < \"$OUT/secret\") 2>/dev/null && exit 13\n"
      "echo via-kept >&9 || exit 14\n"
      "(true >&8) 2>/dev/null && exit 15\n"
      "exit 42\n";
  write_file("ro/data", "data\n");
  // The shell needs the system trees read-only and /dev/null writable for its own redirections.
  // The report counts these five --ro and two --rw paths.
  Args args = {"--keep-fd", "9",        "--ro", "/usr",     "--ro", "/bin",      "--ro", "/lib",    "--ro", "/lib64",
               "--ro",      path("ro"), "--rw", path("rw"), "--rw", "/dev/null", "--",   "/bin/sh", "-c",   script};
  // Descriptors 8 and 9 both refer to out/kept, opened before Landlock applies. Only 9 is kept, so
  // the sweep must close 8. Writing through 9 still works, because Landlock checks access when a
  // file is opened, not on each write.
  ChildRun run = run_in_child([&] {
    ::setenv("RW", path("rw").c_str(), 1);
    ::setenv("RO", path("ro").c_str(), 1);
    ::setenv("OUT", path("out").c_str(), 1);
    // Opened before Landlock, outside the plan: usable only through the kept descriptor.
    int kept = ::open(path("out/kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(kept, 9);
    ::dup2(kept, 8);
    run_executor(args);
  });
  // 42 is the script's all-passed exit; 10 to 15 name the check that failed.
  EXPECT_EQ(run.status, 42) << run.err;
  EXPECT_NE(run.err.find("vesk-sandbox-exec: landlock: fully enforced (5 ro, 2 rw, net_restricted=false, "
                         "gate_port=None)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file("rw/file"), "written\n");
  // Shows the write through the kept descriptor reached a file outside the plan.
  EXPECT_EQ(read_file("out/kept"), "via-kept\n");
}

}  // namespace
}  // namespace vesk::sandbox
