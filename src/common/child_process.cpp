// Spawning and owning child processes.
//
// The child is started with clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own: it shares our memory instead of getting a copy of it (no page tables
// copied, no copy-on-write faults afterwards in either process), and we are
// suspended until it has called execve or exited. Everything the child needs
// (argv, envp, the move plan) is built before the clone; the child makes only
// async-signal-safe calls, writes nothing of ours but its own stack, the move
// plan and the error slot, and reports a failure by storing its errno value
// in that slot before _exit: a slot still zero when we resume means the exec
// happened. All signals are blocked around the clone, and the child resets
// every caught signal to its default action before it unblocks them, so no
// handler of ours runs on the child's stack against our memory.
//
// The moves are applied so that crossing pairs (3->4 together with 4->3)
// work: every source is first copied above the highest target, then each copy
// is duplicated onto its target. Descriptors of ours that are not planned are
// kept from the child by marking everything from 3 up close-on-exec before
// the moves (close_range with CLOSE_RANGE_CLOEXEC, or one fcntl per number
// where the kernel lacks it).
#include "common/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

extern char** environ;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Stack of the cloned child: its frames, a /proc/self/status buffer and what
// the async-signal-safe calls need.
constexpr std::size_t CHILD_STACK_BYTES = 32 * 1024;

// The child's functions are not built with AddressSanitizer's checks
// (CHILD_SIDE). Their frames would poison the shadow of our own stack, which
// the child shares and borrows; a child that execs never unpoisons them, and
// our later frames at the same addresses would then be reported as overflows.
#define CHILD_SIDE [[gnu::no_sanitize_address]]

// Everything the child reads, prepared before the clone, and the slot in
// which it leaves its errno value when it cannot exec.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  FdMove* moves = nullptr;
  std::size_t move_count = 0;
  int floor = 0;
  int open_max = 0;
  bool new_session = false;
  bool close_others = true;
  const ResourceLimit* limits = nullptr;
  std::size_t limit_count = 0;
  const sigset_t* mask = nullptr;  // the signal mask to exec with
  int err = 0;                     // written by the child only
};

// Child side: leaves `err` in the plan and exits; we read it when we resume.
CHILD_SIDE [[noreturn]] void child_fail(ChildPlan& plan, int err) {
  plan.err = err;
  ::_exit(127);
}

// Child side: marks every descriptor from 3 up close-on-exec. `open_max` is
// the descriptor limit, read before the clone, for kernels without
// CLOSE_RANGE_CLOEXEC (before 5.11). Returns 0 or an errno value.
CHILD_SIDE int mark_all_cloexec(int open_max) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  for (int fd = 3; fd < open_max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
  }
  return 0;
}

// Child side: applies `moves` (modified in place) with every source first
// copied above `floor`, the highest target. Returns 0 or an errno value.
CHILD_SIDE int relocate(FdMove* moves, std::size_t count, int floor) {
  for (std::size_t i = 0; i < count; ++i) {
    const int copy = ::fcntl(moves[i].source, F_DUPFD_CLOEXEC, floor + 1);
    if (copy < 0) return errno;
    const int original = moves[i].source;
    moves[i].source = copy;
    // The original leaves unless some move puts a descriptor there; a source
    // listed twice is already copied for its earlier moves, so closing it
    // now cannot lose it.
    bool is_target = false;
    for (std::size_t j = 0; j < count; ++j) is_target = is_target || moves[j].target == original;
    bool later_source = false;
    for (std::size_t j = i + 1; j < count; ++j) later_source = later_source || moves[j].source == original;
    if (!is_target && !later_source) ::close(original);
  }
  // dup2 onto another number leaves the target without FD_CLOEXEC, so each
  // target is inheritable (every source is a parked copy by now).
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(moves[i].source, moves[i].target) < 0) return errno;
  }
  for (std::size_t i = 0; i < count; ++i) ::close(moves[i].source);
  return 0;
}

// Child side: puts every signal that has a handler of ours back to its
// default action, so that nothing of ours runs in the child once it unblocks
// signals. The child has its own copy of the handler table, which nothing can
// change any more; the SigCgt line of /proc/self/status lists what that copy
// catches, so only those signals are reset. Without /proc every signal is
// looked at.
CHILD_SIDE void reset_caught_signals() {
  std::uint64_t caught = 0;
  bool known = false;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[8192];
    std::size_t len = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
      if (n > 0) len += static_cast<std::size_t>(n);
      if (n == 0 || len == sizeof buf - 1 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
    buf[len] = '\0';
    constexpr char KEY[] = "\nSigCgt:";
    for (std::size_t i = 0; !known && i + sizeof KEY - 1 <= len; ++i) {
      std::size_t k = 0;
      while (k < sizeof KEY - 1 && buf[i + k] == KEY[k]) ++k;
      if (k != sizeof KEY - 1) continue;
      std::size_t j = i + k;
      while (buf[j] == ' ' || buf[j] == '\t') ++j;
      int digits = 0;
      for (;; ++j, ++digits) {
        const char c = buf[j];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) break;
        caught = (caught << 4) | static_cast<std::uint64_t>(v);
      }
      known = digits > 0 && digits <= 16 && buf[j] == '\n';
    }
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (known && (sig > 64 || (caught & (std::uint64_t{1} << (sig - 1))) == 0)) continue;
    struct sigaction action {};
    if (!known &&
        (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL)) {
      continue;
    }
    action = {};
    action.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &action, nullptr);  // glibc's own signals refuse, and keep their handlers
  }
}

// The child: new session, close-on-exec sweep, moves, limits, the signal
// mask we had, exec. Runs on its own stack in our memory while we wait.
CHILD_SIDE int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  reset_caught_signals();
  if (plan.new_session && ::setsid() < 0) child_fail(plan, errno);
  if (plan.close_others) {
    if (const int err = mark_all_cloexec(plan.open_max); err != 0) child_fail(plan, err);
  }
  if (const int err = relocate(plan.moves, plan.move_count, plan.floor); err != 0) child_fail(plan, err);
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    const ResourceLimit& l = plan.limits[i];
    const struct rlimit value = {l.soft, l.hard};
    if (::setrlimit(static_cast<__rlimit_resource_t>(l.resource), &value) != 0) child_fail(plan, errno);
  }
  if (::sigprocmask(SIG_SETMASK, plan.mask, nullptr) != 0) child_fail(plan, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// Checks the plan before the child is started; returns the highest target or source
// (at least 2), or an errno value as a negative number.
int check_plan(const std::vector<FdMove>& moves) {
  int highest = 2;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const FdMove& m = moves[i];
    if (m.source < 0 || m.target < 0 || m.target == INT_MAX) return -EINVAL;
    for (std::size_t j = 0; j < i; ++j) {
      if (moves[j].target == m.target) return -EINVAL;
    }
    highest = std::max({highest, m.source, m.target});
  }
  return highest;
}

pid_t wait_retrying(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits until `fd` is readable or `deadline` passes; true when readable.
std::expected<bool, int> poll_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return UniqueFd();
}

// ---- ChildProcess ---------------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(std::exchange(other.status_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) (void)terminate();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) (void)terminate();
}

std::expected<int, int> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  if (wait_retrying(pid_, &status, 0) < 0) return std::unexpected(errno);
  status_ = status;
  pidfd_.reset();
  return status;
}

std::expected<std::optional<int>, int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  const pid_t r = wait_retrying(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<int>();
  status_ = status;
  pidfd_.reset();
  return status_;
}

std::expected<int, int> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  // Until it is reaped the pid cannot name another process, so kill() is safe.
  if (::kill(pid_, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(errno);
  const auto deadline = Clock::now() + grace;
  if (pidfd_) {
    auto exited = poll_readable(pidfd_.get(), deadline);
    if (!exited) return std::unexpected(exited.error());
  } else {
    // Without a pidfd: look every 5 ms.
    for (;;) {
      auto done = try_wait();
      if (!done) return std::unexpected(done.error());
      if (*done || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto done = try_wait();
  if (!done) return std::unexpected(done.error());
  if (*done) return **done;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno);
  return wait();
}

pid_t ChildProcess::release() noexcept {
  const pid_t pid = running() ? pid_ : -1;
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
  return pid;
}

// ---- spawn ----------------------------------------------------------------------

std::expected<ChildProcess, int> spawn(const SpawnOptions& options) {
  const int highest = check_plan(options.moves);
  if (highest < 0) return std::unexpected(-highest);
  int floor = 0;
  for (const FdMove& m : options.moves) floor = std::max(floor, m.target);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<FdMove> moves = options.moves;  // the child parks its copies here
  struct rlimit nofile = {1024, 1024};
  (void)::getrlimit(RLIMIT_NOFILE, &nofile);

  ChildPlan plan;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.moves = moves.data();
  plan.move_count = moves.size();
  plan.floor = floor;
  plan.open_max = nofile.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(nofile.rlim_cur);
  plan.new_session = options.new_session;
  plan.close_others = options.close_others;
  plan.limits = options.limits.data();
  plan.limit_count = options.limits.size();

  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &all, &old); err != 0) return std::unexpected(err);
  plan.mask = &old;
  // The child's stack: part of this frame, which stays untouched while we
  // are suspended. Only the pages the child uses are ever touched.
  alignas(16) unsigned char stack[CHILD_STACK_BYTES];
  int pidfd = -1;
  pid_t pid = ::clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  if (pid < 0 && errno == EINVAL) {
    // A kernel without CLONE_PIDFD (before 5.2).
    pid = ::clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(clone_err);

  ChildProcess child(pid, pidfd >= 0 ? UniqueFd(pidfd) : open_pidfd(pid));
  if (plan.err != 0) {
    (void)child.wait();
    return std::unexpected(plan.err);
  }
  return child;
}

// ---- ReadinessPipe --------------------------------------------------------------

std::expected<ReadinessPipe, int> ReadinessPipe::create() {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return std::unexpected(errno);
  return ReadinessPipe(UniqueFd(raw[0]), UniqueFd(raw[1]));
}

std::expected<ReadinessPipe::Outcome, int> ReadinessPipe::wait(std::chrono::milliseconds timeout) {
  write_.reset();
  if (!read_) return std::unexpected(EBADF);
  auto readable = poll_readable(read_.get(), Clock::now() + timeout);
  if (!readable) return std::unexpected(readable.error());
  if (!*readable) return Outcome::TimedOut;
  char byte;
  for (;;) {
    const ssize_t n = ::read(read_.get(), &byte, 1);
    if (n == 1) return Outcome::Ready;
    if (n == 0) return Outcome::Closed;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace vesk
