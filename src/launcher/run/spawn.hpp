// Spawning bwrap: the program found on a fixed search path, an environment of
// PATH only, descriptors moved to the numbers the sandbox expects, resource
// limits, and the wait for its exit.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch_error.hpp"

namespace vesk::run {

inline constexpr const char* RUNNER_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// A descriptor of the launcher (`source`) to appear as `target` in the child.
struct FdMove {
  int source = -1;
  int target = -1;
};

// The first executable `name` in the ":"-separated `search_path`; nothing when none.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path);

// Spawns `program` with `args` (argv[0] is the program name), the environment
// PATH=RUNNER_SEARCH_PATH, `moves` applied and the resource limits set.
// Failures in the child come back as the spawn error with the system error text.
std::expected<pid_t, LaunchError> spawn_with_fds(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<FdMove>& moves);

// The runner, `bwrap`, found on RUNNER_SEARCH_PATH; the spawn error with the
// "not found" system error text when it is missing.
std::expected<std::string, LaunchError> find_runner();

// Logs the complete command line (debug) and spawns `runner` with `argv`
// and the descriptor plan `moves`.
std::expected<pid_t, LaunchError> spawn_sandbox(const std::string& runner, const std::vector<std::string>& argv,
                                                const std::vector<FdMove>& moves);

// Waits for `pid` and returns its wait status; a wait failure is the I/O error.
std::expected<int, LaunchError> wait_for(pid_t pid);

}  // namespace vesk::run
