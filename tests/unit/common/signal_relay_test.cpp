// Signals while a child runs: the guard keeps this process alive through the
// signals it takes over, the wait loop hands them to a real child (a shell
// whose trap writes what it got into a file) and stops a child that does
// not end. Signals are sent to this very process, as a terminal or a session
// manager sends them to the launcher.
#include "common/signal_relay.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../temp_dir.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (up to 10 s) until `p` exists: the child's trap is set by then.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

ChildProcess spawn_shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", script};
  auto child = spawn(o);
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : ChildProcess();
}

// The mask of signals in the line "KEY:" of /proc/PID/status.
unsigned long long status_mask(pid_t pid, const std::string& key) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

bool has(unsigned long long mask, int sig) {
  return (mask >> (sig - 1)) & 1U;
}

class SignalRelay : public testing::Test {
 protected:
  const testing_support::TempDir scratch_{"vesk-signals"};
  const fs::path got_ = scratch_.path / "got";
  const fs::path ready_ = scratch_.path / "ready";
};

// A child whose traps append the signal's name to `got_` and which then
// keeps running (SIGTERM ends it with status 7).
std::string trapping_child(const fs::path& got, const fs::path& ready) {
  return "trap 'echo USR1 >>" + got.string() + "' USR1; trap 'echo USR2 >>" + got.string() + "' USR2; " +
         "trap 'echo TERM >>" + got.string() + "; exit 7' TERM; : >" + ready.string() +
         "; while :; do sleep 0.05; done";
}

TEST_F(SignalRelay, CaughtSignalsReachTheChildInOrderAndIgnoredOnesAreDropped) {
  auto guard = SignalGuard::install(std::array{SIGTERM, SIGUSR1, SIGUSR2}, std::array{SIGINT});
  ASSERT_TRUE(guard.has_value()) << guard.error();
  // One guard at a time.
  EXPECT_EQ(SignalGuard::install(std::array{SIGHUP}, {}).error(), EBUSY);

  ChildProcess child = spawn_shell(trapping_child(got_, ready_));
  ASSERT_TRUE(wait_for_file(ready_));
  // Caught signals are back at their default action in a child, ignored ones
  // stay ignored: what bwrap and the app start with.
  EXPECT_FALSE(has(status_mask(child.pid(), "SigIgn"), SIGUSR1));
  EXPECT_TRUE(has(status_mask(child.pid(), "SigIgn"), SIGINT));

  // The first two deliveries find no one, as when the app is not started yet:
  // the signals wait and go out later, still in their order.
  std::vector<int> attempts;
  ForwardRules rules;
  rules.deliver = [&](int sig) {
    attempts.push_back(sig);
    if (attempts.size() <= 2) return false;
    return ::kill(child.pid(), sig) == 0;
  };
  rules.ending = {SIGTERM};
  rules.stop = [] { ADD_FAILURE() << "the child ended by itself"; };
  std::thread sender([] {
    ::kill(::getpid(), SIGINT);  // ignored: this process lives on
    ::kill(::getpid(), SIGUSR1);
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(300ms);  // the traps run between the sleeps of the child
    ::kill(::getpid(), SIGTERM);
  });
  auto status = wait_forwarding(child, *guard, rules);
  sender.join();
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(read_text(got_), "USR1\nUSR2\nTERM\n");
  EXPECT_EQ(attempts.front(), SIGUSR1);
  EXPECT_EQ(attempts.back(), SIGTERM);
}

TEST_F(SignalRelay, ChildThatDoesNotEndIsStoppedAfterTheGrace) {
  auto guard = SignalGuard::install(std::array{SIGTERM, SIGHUP, SIGUSR1}, {});
  ASSERT_TRUE(guard.has_value()) << guard.error();
  ChildProcess child = spawn_shell("trap '' TERM HUP USR1; : >" + ready_.string() + "; while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_for_file(ready_));
  const pid_t pid = child.pid();
  int stops = 0;
  std::vector<int> delivered;
  ForwardRules rules;
  rules.deliver = [&](int sig) {
    delivered.push_back(sig);
    return ::kill(pid, sig) == 0;
  };
  rules.ending = {SIGTERM, SIGHUP};
  rules.grace = 200ms;
  rules.stop = [&] {
    ++stops;
    ::kill(pid, SIGKILL);
  };
  // SIGUSR1 alone does not start the clock; SIGHUP does.
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGHUP);
  auto status = wait_forwarding(child, *guard, rules);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(delivered, (std::vector<int>{SIGUSR1, SIGHUP}));
}

// A signal the process was started with ignored (as nohup starts it) is not
// taken over: it stays ignored, here and in the children.
TEST_F(SignalRelay, GuardPutsBackTheDispositionsItReplaced) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &before), 0);
  ASSERT_EQ(::signal(SIGQUIT, SIG_IGN) == SIG_ERR, false);
  {
    auto guard = SignalGuard::install(std::array{SIGUSR2, SIGQUIT}, {});
    ASSERT_TRUE(guard.has_value());
    ::kill(::getpid(), SIGQUIT);
    ::kill(::getpid(), SIGUSR2);
    EXPECT_EQ(guard->take(), std::vector<int>{SIGUSR2});
    EXPECT_TRUE(guard->take().empty());
    ChildProcess child = spawn_shell("sleep 5");
    EXPECT_TRUE(has(status_mask(child.pid(), "SigIgn"), SIGQUIT));
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  ASSERT_EQ(::sigaction(SIGQUIT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::signal(SIGQUIT, SIG_DFL);
  // And a new guard may be installed, starting with nothing pending.
  auto next = SignalGuard::install(std::array{SIGUSR2}, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->take().empty());
}

// Parents and children as /proc tells them, also for a process whose name
// holds ") " and digits, as the command field of /proc/PID/stat may.
TEST_F(SignalRelay, ChildrenAndParentsFromProc) {
  const fs::path odd = scratch_.path / "a) S 1 (b";
  fs::copy_file("/bin/sleep", odd);
  fs::permissions(odd, fs::perms::owner_all);
  SpawnOptions o;
  o.program = odd.string();
  o.argv = {"sleep", "30"};
  auto child = spawn(o);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_EQ(parent_pid(pid), ::getpid());
  const auto children = child_pids(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  EXPECT_TRUE(child_pids(pid).empty());

  UniqueFd fd = open_pidfd(pid);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(pidfd_alive(fd.get()));
  ASSERT_TRUE(pidfd_signal(fd.get(), SIGKILL).has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_FALSE(pidfd_alive(fd.get()));
  EXPECT_EQ(pidfd_signal(fd.get(), SIGTERM).error(), ESRCH);
  EXPECT_FALSE(parent_pid(pid).has_value());
}

}  // namespace
}  // namespace vesk
