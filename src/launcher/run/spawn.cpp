// Spawning and waiting for bwrap; see spawn.hpp.
#include "launcher/run/spawn.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/program_path.hpp"
#include "common/quote.hpp"
#include "common/sys_error.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::run {

std::expected<std::string, LaunchError> find_runner() {
  auto runner = find_program("bwrap", RUNNER_SEARCH_PATH);
  if (!runner) return std::unexpected(LaunchError::spawn(sys_error_text(ENOENT)));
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
  options.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 1024, 1024}};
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

}  // namespace vesk::run
