// Spawning and waiting for bwrap; see spawn.hpp.
#include "launcher/run/spawn.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/program_path.hpp"
#include "common/quote.hpp"
#include "common/sys_error.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::run {

std::expected<std::string, LaunchError> find_runner() {
  auto runner = find_program("bwrap", RUNNER_SEARCH_PATH);
  if (!runner) return std::unexpected(LaunchError::runner_missing());
  return *runner;
}

std::expected<ChildProcess, LaunchError> spawn_with_fds(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<FdMove>& moves) {
  SpawnOptions options;
  options.program = program;
  options.argv = args;
  options.env = std::vector<std::string>{std::string("PATH=") + RUNNER_SEARCH_PATH};
  options.moves = moves;
  options.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, SANDBOX_OPEN_FILES, SANDBOX_OPEN_FILES}};
  auto child = spawn(options);
  if (!child) return std::unexpected(LaunchError::spawn(sys_error_text(child.error())));
  return std::move(*child);
}

std::expected<ChildProcess, LaunchError> spawn_sandbox(const std::string& runner, const std::vector<std::string>& argv,
                                                       const std::vector<FdMove>& moves) {
  // Quoting a few hundred words is not free: only when the line is written.
  if (log::enabled(log::Level::Debug, log_target::RUN)) {
    log::debug(log_target::RUN, "spawning sandbox", {{"program", runner}, {"argv", shell_join(argv)}});
  }
  return spawn_with_fds(runner, argv, moves);
}

std::expected<int, LaunchError> wait_for(ChildProcess& child) {
  auto status = child.wait();
  if (!status) return std::unexpected(LaunchError::io(sys_error_text(status.error())));
  return *status;
}

std::expected<SignalGuard, LaunchError> guard_launch_signals() {
  auto guard = SignalGuard::install(FORWARDED_SIGNALS, SANDBOX_IGNORED_SIGNALS);
  if (!guard) return std::unexpected(LaunchError::io(sys_error_text(guard.error())));
  return std::move(*guard);
}

namespace {

struct Process {
  pid_t pid;
  UniqueFd fd;
};

// The children of `parent` (named by `parent_fd`, or our own unreaped child
// when that is -1), each with a pidfd checked after it was opened: a pid read
// from /proc may name another process by the time it is opened, a pidfd
// cannot change its process.
std::vector<Process> verified_children(pid_t parent, int parent_fd) {
  std::vector<Process> out;
  for (pid_t pid : child_pids(parent)) {
    UniqueFd fd = open_pidfd(pid);
    if (!fd) continue;
    // While the parent runs its pid is its own, so a process holding `pid`
    // now as its child is the one opened above, or that one is gone.
    if (parent_pid(pid) != parent || (parent_fd >= 0 && !pidfd_alive(parent_fd))) continue;
    out.push_back({pid, std::move(fd)});
  }
  return out;
}

}  // namespace

bool signal_sandbox_app(pid_t bwrap, int signal) {
  bool sent = false;
  for (const Process& init : verified_children(bwrap, -1)) {
    for (const Process& app : verified_children(init.pid, init.fd.get())) {
      sent = pidfd_signal(app.fd.get(), signal).has_value() || sent;
    }
  }
  return sent;
}

std::expected<int, LaunchError> wait_for(ChildProcess& child, SignalGuard& guard, std::chrono::milliseconds grace) {
  const pid_t bwrap = child.pid();
  ForwardRules rules;
  rules.deliver = [bwrap](int sig) {
    const bool sent = signal_sandbox_app(bwrap, sig);
    if (sent) log::info(log_target::RUN, "passed a signal on to the app", {{"signal", signal_name(sig)}});
    return sent;
  };
  rules.ending = {SIGTERM, SIGHUP};
  rules.grace = grace;
  rules.stop = [&child, bwrap, grace] {
    log::warn(log_target::RUN, "the app did not end after the signal; stopping the sandbox",
              {{"grace_ms", std::to_string(grace.count())}});
    // The init first: its death ends every process of the sandbox.
    for (const Process& init : verified_children(bwrap, -1)) (void)pidfd_signal(init.fd.get(), SIGKILL);
    // Not reaped yet, so the pid is still bwrap's.
    if (child.running()) (void)::kill(bwrap, SIGKILL);
  };
  auto status = wait_forwarding(child, guard, rules);
  if (!status) return std::unexpected(LaunchError::io(sys_error_text(status.error())));
  return *status;
}

}  // namespace vesk::run
