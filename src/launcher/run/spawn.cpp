// Between fork and exec the child makes only async-signal-safe calls: every
// allocation (argv, envp, the move list) happens before the fork.
#include "launcher/run/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace vesk::run {

namespace {

// Child-side failure report: the errno value, written to the report pipe.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

int clear_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// Moves every source to its target without overwriting a source that is still
// needed: first every source goes above the highest target, then each is
// duplicated onto its target, then the sources that are not targets are closed.
// Async-signal-safe; `moves` is modified in place. Returns 0 or an errno value.
int relocate(FdMove* moves, std::size_t count) {
  if (count == 0) return 0;
  int floor = 0;
  for (std::size_t i = 0; i < count; ++i) floor = std::max(floor, moves[i].target);
  if (floor == INT_MAX) return EINVAL;
  for (std::size_t i = 0; i < count; ++i) {
    int moved = ::fcntl(moves[i].source, F_DUPFD_CLOEXEC, floor + 1);
    if (moved >= 0) {
      ::close(moves[i].source);
      moves[i].source = moved;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(moves[i].source, moves[i].target) < 0) return errno;
    if (clear_cloexec(moves[i].target) < 0) return errno;
  }
  for (std::size_t i = 0; i < count; ++i) {
    bool is_target = false;
    for (std::size_t j = 0; j < count; ++j) is_target = is_target || moves[j].target == moves[i].source;
    if (!is_target) ::close(moves[i].source);
  }
  return 0;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    std::string dir = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::expected<pid_t, LaunchError> spawn_with_fds(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<FdMove>& moves) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string path_env = std::string("PATH=") + RUNNER_SEARCH_PATH;
  char* envp[] = {path_env.data(), nullptr};
  std::vector<FdMove> plan = moves;

  // The report pipe's write end must sit above every target so that no move
  // overwrites it in the child.
  int floor = 2;
  for (const auto& m : moves) floor = std::max({floor, m.target, m.source});
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return std::unexpected(LaunchError::spawn(sys_error_text(errno)));
  UniqueFd report_read(raw[0]);
  UniqueFd report_write_low(raw[1]);
  UniqueFd report_write(::fcntl(raw[1], F_DUPFD_CLOEXEC, floor + 1));
  if (!report_write) return std::unexpected(LaunchError::spawn(sys_error_text(errno)));
  report_write_low.reset();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(LaunchError::spawn(sys_error_text(errno)));
  if (pid == 0) {
    const int report = report_write.get();
    // Descriptors the launcher inherited without close-on-exec must not reach
    // the sandbox: only the planned targets survive the exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(report, errno);
    if (int err = relocate(plan.data(), plan.size()); err != 0) child_fail(report, err);
    struct rlimit core = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &core) != 0) child_fail(report, errno);
    struct rlimit files = {1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) child_fail(report, errno);
    ::execve(program.c_str(), argv.data(), envp);
    child_fail(report, errno);
  }

  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(LaunchError::spawn(sys_error_text(child_errno)));
  }
  return pid;
}

std::expected<std::string, LaunchError> find_runner() {
  auto runner = find_program("bwrap", RUNNER_SEARCH_PATH);
  if (!runner) return std::unexpected(LaunchError::spawn(sys_error_text(ENOENT)));
  return *runner;
}

std::expected<pid_t, LaunchError> spawn_sandbox(const std::string& runner, const std::vector<std::string>& argv,
                                                const std::vector<FdMove>& moves) {
  log::debug("launcher::run", "spawning sandbox", {{"program", runner}, {"argv", join_args(argv)}});
  return spawn_with_fds(runner, argv, moves);
}

std::expected<int, LaunchError> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return std::unexpected(LaunchError::io(sys_error_text(errno)));
  }
  return status;
}

}  // namespace vesk::run
