// Spawning and owning child processes.
//
// Everything the child needs (argv, envp, the move plan) is built before the
// fork; between fork and exec the child makes only async-signal-safe calls
// and reports a failure by writing its errno value to the report pipe, whose
// write end is close-on-exec: end of input on the read end means the exec
// happened. The report pipe's write end sits above every source and target,
// so no move can overwrite it.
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
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Child side: reports `err` on the report pipe and exits.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

int clear_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// Child side: marks every descriptor from 3 up close-on-exec. `open_max` is
// the descriptor limit, read before the fork, for kernels without
// CLOSE_RANGE_CLOEXEC (before 5.11). Returns 0 or an errno value.
int mark_all_cloexec(int open_max) {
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
int relocate(FdMove* moves, std::size_t count, int floor) {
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
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(moves[i].source, moves[i].target) < 0) return errno;
    if (clear_cloexec(moves[i].target) < 0) return errno;
  }
  for (std::size_t i = 0; i < count; ++i) ::close(moves[i].source);
  return 0;
}

// Checks the plan before any fork; returns the highest target or source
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

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return UniqueFd();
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
  // The report pipe goes above every source and target: none may be INT_MAX.
  if (highest == INT_MAX) return std::unexpected(EINVAL);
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
  std::vector<FdMove> plan = options.moves;
  struct rlimit nofile = {1024, 1024};
  (void)::getrlimit(RLIMIT_NOFILE, &nofile);
  const int open_max = nofile.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(nofile.rlim_cur);

  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(raw[0]);
  UniqueFd report_write_low(raw[1]);
  UniqueFd report_write(::fcntl(raw[1], F_DUPFD_CLOEXEC, highest + 1));
  if (!report_write) return std::unexpected(errno);
  report_write_low.reset();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    const int report = report_write.get();
    if (options.new_session && ::setsid() < 0) child_fail(report, errno);
    if (options.close_others) {
      if (const int err = mark_all_cloexec(open_max); err != 0) child_fail(report, err);
    }
    if (const int err = relocate(plan.data(), plan.size(), floor); err != 0) child_fail(report, err);
    for (const ResourceLimit& l : options.limits) {
      const struct rlimit value = {l.soft, l.hard};
      if (::setrlimit(static_cast<__rlimit_resource_t>(l.resource), &value) != 0) child_fail(report, errno);
    }
    ::execve(options.program.c_str(), argv.data(), options.env ? envp.data() : environ);
    child_fail(report, errno);
  }

  ChildProcess child(pid, open_pidfd(pid));
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    (void)child.wait();
    return std::unexpected(child_errno);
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

// ---- find_program ---------------------------------------------------------------

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const std::size_t colon = search_path.find(':', start);
    const std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace vesk
