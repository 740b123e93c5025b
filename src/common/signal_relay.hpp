// Signals while a child runs. A program that starts another one and waits
// for it must not die of the signals meant for the program it runs: a
// terminal sends SIGINT and SIGQUIT to the whole foreground group, a session
// manager sends SIGTERM or SIGHUP to the process it knows. Dying would leave
// the child without its owner (a child bound to our life is then killed
// outright, and its own handler never runs) and leave our sockets and helper
// processes behind.
//
// SignalGuard catches the signals to pass on through a self-pipe (the
// handler only writes the signal's number; everything else happens in the
// wait loop) and ignores the ones to drop. wait_forwarding waits for the
// child, hands every caught signal to a delivery function, and stops the
// child by force when it still runs some time after a signal that asks it to
// end. Caught signals return to their default action in every child we spawn
// (child_process resets them); ignored ones stay ignored there.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"

namespace vesk {

// Owner of the process's signal dispositions for the time a child runs. One
// guard at a time; destroying it puts back the dispositions it replaced
// (signals caught and not yet taken are dropped).
class SignalGuard {
 public:
  // Catches every signal of `caught` (except one that is ignored already:
  // it stays ignored) and ignores every one of `ignored`. EBUSY when another
  // guard is installed; other errors are errno values.
  static std::expected<SignalGuard, int> install(std::span<const int> caught, std::span<const int> ignored);

  SignalGuard(SignalGuard&& other) noexcept;
  SignalGuard& operator=(SignalGuard&&) = delete;
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard();

  // Readable while a caught signal waits to be taken.
  int fd() const noexcept;
  // The caught signals not taken yet, oldest first (never blocks).
  std::vector<int> take();

 private:
  struct Saved {
    int signal;
    struct sigaction action;
  };
  explicit SignalGuard(std::vector<Saved> saved) noexcept : saved_(std::move(saved)), active_(true) {}
  std::vector<Saved> saved_;
  bool active_ = false;
};

// What wait_forwarding does with the signals the guard catches.
struct ForwardRules {
  // Hands `signal` to the program; false when it cannot be reached yet (it
  // is tried again shortly, in the order the signals came).
  std::function<bool(int signal)> deliver;
  // Signals that ask the program to end: when it still runs `grace` after
  // the first of them arrived, `stop` is called and the child reaped.
  std::vector<int> ending;
  std::chrono::milliseconds grace{10'000};
  std::function<void()> stop;
};

// Waits for `child` to exit while passing on what `guard` catches by `rules`;
// returns the child's wait status, or an errno value when waiting fails.
std::expected<int, int> wait_forwarding(ChildProcess& child, SignalGuard& guard, const ForwardRules& rules);

// The pids of the children of `pid` (its main thread's), read from /proc; an
// empty list when there are none or `pid` is gone.
std::vector<pid_t> child_pids(pid_t pid);

// The parent pid of `pid` from /proc, nothing when it is gone.
std::optional<pid_t> parent_pid(pid_t pid);

// Sends `signal` to the process that `pidfd` names; an errno value on failure
// (ESRCH once it has exited).
std::expected<void, int> pidfd_signal(int pidfd, int signal);

// True while the process that `pidfd` names has not exited.
bool pidfd_alive(int pidfd);

// The signal's name ("SIGTERM"), or its number as text.
std::string signal_name(int signal);

}  // namespace vesk
