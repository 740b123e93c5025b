// Spawning with a descriptor plan and owning the child. The children are
// /bin/sh scripts that report what they see (their open descriptors, what a
// descriptor holds) on a pipe read back here.
#include "common/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  explicit Pipe(int flags = O_CLOEXEC) {
    int fds[2];
    if (::pipe2(fds, flags) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", script};
  return o;
}

// Runs `options` with its standard output on a pipe; returns what it printed.
std::string run_and_capture(SpawnOptions options) {
  Pipe out;
  options.moves.push_back({out.write.get(), 1});
  auto child = spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? 0 : child.error());
  out.write.reset();
  auto text = read_all(out.read.get(), 1 << 20);
  if (child) {
    EXPECT_EQ(child->wait().value(), 0);
  }
  return text ? *text : "";
}

// The shell's own open descriptors from 3 up, each followed by a blank. The
// loop runs in the shell itself (no pipeline, no subshell); the glob reads
// /proc/$$/fd through a descriptor of its own, which is closed again by the
// time each entry is tested with -L.
const char* const LIST_FDS =
    "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -ge 3 ] && [ -L \"$f\" ] && printf '%s ' \"$n\"; done; true";

// `fd` moved to the number `n`, which must be free in this process.
UniqueFd at_number(UniqueFd fd, int n) {
  if (::fcntl(n, F_GETFD) >= 0 || errno != EBADF) return UniqueFd();
  return UniqueFd(::dup3(fd.get(), n, O_CLOEXEC));
}

TEST(Spawn, CrossingMovesSwapTheDescriptors) {
  // Two free numbers x < y below 10 (the shell's redirections take one digit).
  std::vector<int> free;
  for (int n = 3; n < 10 && free.size() < 2; ++n) {
    if (::fcntl(n, F_GETFD) < 0 && errno == EBADF) free.push_back(n);
  }
  ASSERT_EQ(free.size(), 2u);
  const int x = free[0], y = free[1];
  Pipe a, b;
  ASSERT_TRUE(write_all(a.write.get(), "from-a\n"));
  ASSERT_TRUE(write_all(b.write.get(), "from-b\n"));
  a.write.reset();
  b.write.reset();
  // The read ends parked high first, so that x and y are free to take.
  UniqueFd high_a(::fcntl(a.read.get(), F_DUPFD_CLOEXEC, 100));
  UniqueFd high_b(::fcntl(b.read.get(), F_DUPFD_CLOEXEC, 100));
  a.read.reset();
  b.read.reset();
  UniqueFd at_x = at_number(std::move(high_a), x);
  UniqueFd at_y = at_number(std::move(high_b), y);
  ASSERT_TRUE(at_x && at_y);

  // x -> y and y -> x: the child reads b's pipe at x and a's at y.
  const std::string script =
      "read p <&" + std::to_string(x) + "; read q <&" + std::to_string(y) + "; printf '%s %s' \"$p\" \"$q\"";
  SpawnOptions o = shell(script);
  o.moves = {{x, y}, {y, x}};
  EXPECT_EQ(run_and_capture(o), "from-b from-a");
}

TEST(Spawn, OnlyPlannedDescriptorsReachTheChild) {
  // A descriptor NOT marked close-on-exec and not in the plan: only the
  // sweep keeps it from the child.
  Pipe leaked(0);
  ASSERT_TRUE(leaked.read);
  ASSERT_EQ(::fcntl(leaked.read.get(), F_GETFD) & FD_CLOEXEC, 0);
  Pipe planned;
  SpawnOptions o = shell(LIST_FDS);
  o.moves = {{planned.read.get(), 7}};
  EXPECT_EQ(run_and_capture(o), "7 ");

  // Without the sweep it does arrive, which shows the check above is real.
  SpawnOptions kept = shell(LIST_FDS);
  kept.close_others = false;
  const std::string seen = run_and_capture(kept);
  EXPECT_NE(seen.find(std::to_string(leaked.read.get()) + " "), std::string::npos) << seen;
}

TEST(Spawn, ExecFailureIsItsErrno) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  missing.argv = {"program"};
  EXPECT_EQ(spawn(missing).error(), ENOENT);

  SpawnOptions not_exec;
  not_exec.program = "/dev/null";
  not_exec.argv = {"null"};
  EXPECT_EQ(spawn(not_exec).error(), EACCES);
}

// One frame over the stack below the caller, every byte written. Under
// AddressSanitizer the write is checked against the shadow of those bytes.
[[gnu::noinline]] void write_a_large_frame(int value) {
  char frame[64 * 1024];
  std::memset(frame, value, sizeof frame);
  asm volatile("" : : "r"(frame) : "memory");
}

// The child runs on part of our stack: once spawn has returned, a frame of
// ours on those addresses is ours to use, whether the child exec'd or failed.
TEST(Spawn, LeavesTheStackItRanOnUsable) {
  for (const char* program : {"/bin/true", "/nonexistent/program"}) {
    SpawnOptions options;
    options.program = program;
    options.argv = {"program"};
    auto child = spawn(options);
    if (child) {
      EXPECT_EQ(child->wait().value(), 0);
    }
    write_a_large_frame(1);
  }
}

TEST(Spawn, InvalidPlansFail) {
  constexpr int NOT_OPEN = 200;
  ASSERT_LT(::fcntl(NOT_OPEN, F_GETFD), 0);
  Pipe p;
  struct Case {
    std::vector<FdMove> moves;
    int err;
  };
  const Case cases[] = {
      {{{p.read.get(), INT_MAX}}, EINVAL},                // no room to park above the target
      {{{p.read.get(), 5}, {p.write.get(), 5}}, EINVAL},  // one target twice
      {{{-1, 5}}, EINVAL},
      {{{p.read.get(), -2}}, EINVAL},
      {{{NOT_OPEN, 5}}, EBADF},  // the copy fails in the child, and that fails the spawn
  };
  for (const Case& c : cases) {
    SpawnOptions o = shell("exit 0");
    o.moves = c.moves;
    auto child = spawn(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.err);
  }
}

TEST(Spawn, EnvironmentSessionAndLimits) {
  // Field 6 of /proc/PID/stat is the session id: the shell leads its own.
  SpawnOptions o = shell(
      "printf '%s|%s|' \"$ONLY\" \"${HOME-unset}\"; ulimit -n; "
      "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leader || echo member");
  o.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.new_session = true;
  o.limits = {{RLIMIT_NOFILE, 64, 64}};
  EXPECT_EQ(run_and_capture(o), "this|unset|64\nleader\n");

  SpawnOptions inherit = shell("set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leader || echo member");
  EXPECT_EQ(run_and_capture(inherit), "member\n");
}

// The signal mask and the ignored signals of the caller reach the program
// (everything is blocked only while the child is being set up), and a signal
// we catch arrives there at its default action.
TEST(Spawn, TheProgramGetsOurSignalMaskAndDispositions) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction catcher {};
  catcher.sa_handler = [](int) {};
  struct sigaction old_usr1 {};
  struct sigaction old_usr2 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &catcher, &old_usr2), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // grep prints its own status lines; the masks are hexadecimal bit sets.
  const std::string status = run_and_capture(shell("exec grep -E '^Sig(Blk|Ign|Cgt):' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);

  auto mask_of = [&](const std::string& key) -> unsigned long long {
    const auto at = status.find(key + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  sigset_t own;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &own);
  unsigned long long expected_blocked = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&own, sig) == 1) expected_blocked |= bit(sig);
  }
  EXPECT_EQ(mask_of("SigBlk"), expected_blocked | bit(SIGHUP)) << status;
  EXPECT_NE(mask_of("SigIgn") & bit(SIGUSR1), 0u) << status;
  EXPECT_EQ(mask_of("SigIgn") & bit(SIGUSR2), 0u) << status;
  EXPECT_EQ(mask_of("SigCgt") & (bit(SIGUSR1) | bit(SIGUSR2)), 0u) << status;
}

TEST(ChildProcess, TerminateEscalatesToSigkillAfterTheGrace) {
  // The child ignores SIGTERM and says so before the test starts the clock.
  auto ready = ReadinessPipe::create();
  ASSERT_TRUE(ready.has_value());
  SpawnOptions o = shell("trap '' TERM; echo >&5; while :; do sleep 1; done");
  o.moves = {{ready->write_fd(), 5}};
  auto child = spawn(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(ready->wait(5s).value(), ReadinessPipe::Outcome::Ready);

  const auto start = std::chrono::steady_clock::now();
  auto status = child->terminate(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, TerminateOfACooperativeChildIsQuick) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto status = child->terminate(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(ChildProcess, DestructorStopsAndReaps) {
  pid_t pid = -1;
  {
    auto child = spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_GE(child->pidfd(), 0);
  }
  // Reaped: not even a zombie is left to wait for.
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, WaitTryWaitAndRelease) {
  auto child = spawn(shell("exit 3"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(child->try_wait().value(), *status);  // the same status again

  auto running = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->try_wait().value(), std::nullopt);
  const pid_t pid = running->release();
  EXPECT_FALSE(running->running());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  int raw_status;
  EXPECT_EQ(::waitpid(pid, &raw_status, 0), pid);
}

TEST(WaitStatusText, ExitAndSignalFromRealChildren) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -9 $$", "killed by signal 9"},
      {"kill -TERM $$", "killed by signal 15"},
  };
  for (const Case& c : cases) {
    auto child = spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(wait_status_text(child->wait().value()), c.text) << c.script;
  }
}

TEST(ReadinessPipe, ClosedWhenTheChildExitsWithoutAByteAndTimesOut) {
  auto closed = ReadinessPipe::create();
  ASSERT_TRUE(closed.has_value());
  SpawnOptions quits = shell("exit 0");
  quits.moves = {{closed->write_fd(), 5}};
  auto a = spawn(quits);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(closed->wait(5s).value(), ReadinessPipe::Outcome::Closed);

  auto silent = ReadinessPipe::create();
  ASSERT_TRUE(silent.has_value());
  SpawnOptions sleeps = shell("exec sleep 30");
  sleeps.moves = {{silent->write_fd(), 5}};
  auto b = spawn(sleeps);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(silent->wait(100ms).value(), ReadinessPipe::Outcome::TimedOut);
}

}  // namespace
}  // namespace vesk
