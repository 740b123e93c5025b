// Child processes: spawning a program with a descriptor plan (each planned
// descriptor of ours appears at a chosen number in the child, and nothing
// else of ours reaches it), an owner that waits for, stops and reaps the
// child, a readiness pipe through which a child says it is ready, and the
// program lookup on a search path. Errors are errno values.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace vesk {

// Our descriptor `source` to appear as `target` in the child. A source that
// is not also a target is closed in the child (the descriptor moves).
struct FdMove {
  int source = -1;
  int target = -1;
};

// A resource limit set in the child before the exec.
struct ResourceLimit {
  int resource = 0;  // RLIMIT_*
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// What to run and how.
struct SpawnOptions {
  std::string program;                          // the file executed (no search)
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nothing inherits ours
  std::vector<FdMove> moves;                    // applied together, crossing pairs included
  bool new_session = false;                     // setsid() in the child
  std::vector<ResourceLimit> limits;            // set in order, after the moves
  bool close_others = true;                     // descriptors from 3 up that are not targets do not reach the child
};

// A pidfd for `pid` (close-on-exec; invalid when the process is gone or the
// kernel has none).
UniqueFd open_pidfd(pid_t pid);

// Owner of a child process: it holds the pid and, where the kernel offers
// one, a pidfd. Until the child is reaped or released, destruction stops it
// (SIGTERM, 500 ms grace, SIGKILL) and reaps it, so no child outlives its
// owner unnoticed and none is left a zombie.
class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_GRACE{500};

  ChildProcess() = default;
  // Takes ownership of the child `pid` and its `pidfd` (invalid when there is none).
  ChildProcess(pid_t pid, UniqueFd pidfd) noexcept;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's pid; -1 when this owns none.
  pid_t pid() const noexcept { return pid_; }
  // The child's pidfd (readable once it exits); -1 when the kernel has none
  // or the child was reaped.
  int pidfd() const noexcept { return pidfd_.get(); }
  // True while this owns a child that has not been reaped.
  bool running() const noexcept { return pid_ > 0 && !status_; }

  // Blocks until the child exits and returns its wait status (the same status
  // again on later calls); ECHILD when this owns no child.
  std::expected<int, int> wait();

  // The wait status when the child has exited (reaping it), nothing while it runs.
  [[nodiscard]] std::expected<std::optional<int>, int> try_wait();

  // Sends SIGTERM, waits up to `grace` for the child to exit, then sends
  // SIGKILL and waits; returns the wait status (at once when already reaped).
  std::expected<int, int> terminate(std::chrono::milliseconds grace = DEFAULT_GRACE);

  // Gives up ownership without waiting or stopping; returns the pid (-1 when
  // there was none or it was already reaped).
  [[nodiscard]] pid_t release() noexcept;

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

// A wait status in words: "exit status N" or "killed by signal N".
std::string wait_status_text(int status);

// Starts `options.program` as a child. In the child, in this order: a new
// session when asked; every descriptor from 3 up marked close-on-exec when
// `close_others`; the moves applied (each target inheritable); the resource
// limits set; the exec. A failure at any of these steps in the child comes
// back as its errno value, and the child is reaped. Invalid plans fail before
// any fork: a negative number or a target used twice is EINVAL, and so is a
// target of INT_MAX (no room above it to park descriptors).
[[nodiscard]] std::expected<ChildProcess, int> spawn(const SpawnOptions& options);

// A pipe through which a child reports that it is ready: the write end goes
// into the child with an FdMove {write_fd(), N}; the child writes one byte
// when ready, or exits (closing it) when it cannot get there.
class ReadinessPipe {
 public:
  enum class Outcome {
    Ready,     // a byte arrived
    Closed,    // the write end was closed without a byte
    TimedOut,  // neither happened within the timeout
  };

  // A new pipe, both ends close-on-exec in this process.
  static std::expected<ReadinessPipe, int> create();

  // The write end, to be moved into the child; -1 once closed here.
  int write_fd() const noexcept { return write_.get(); }

  // Closes this process's copy of the write end (wait() does it too), so
  // that the child's exit reads as Closed.
  void close_write_end() noexcept { write_.reset(); }

  // Closes this process's write end, then waits up to `timeout` for a byte or
  // end of input.
  std::expected<Outcome, int> wait(std::chrono::milliseconds timeout);

 private:
  ReadinessPipe(UniqueFd read, UniqueFd write) noexcept : read_(std::move(read)), write_(std::move(write)) {}
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace vesk
