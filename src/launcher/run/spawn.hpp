// Spawning bwrap: the program found on a fixed search path, an environment of
// PATH only, descriptors moved to the numbers the sandbox expects, resource
// limits, and the wait for its exit. A thin caller of the child-process
// helper, which does the descriptor relocation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::run {

inline constexpr const char* RUNNER_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// The runner, `bwrap`, found on RUNNER_SEARCH_PATH; the spawn error "bwrap
// not found on PATH; install bubblewrap" when it is missing.
std::expected<std::string, LaunchError> find_runner();

// Spawns `program` with `args` (argv[0] is the program name), the environment
// PATH=RUNNER_SEARCH_PATH, `moves` applied, every other descriptor of ours
// kept out, a core-dump limit of 0 and an open-file limit of 1024. Failures
// in the child come back as the spawn error with the system error text.
std::expected<ChildProcess, LaunchError> spawn_with_fds(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<FdMove>& moves);

// Logs the complete command line (debug) and spawns `runner` with `argv`
// and the descriptor plan `moves`.
std::expected<ChildProcess, LaunchError> spawn_sandbox(const std::string& runner, const std::vector<std::string>& argv,
                                                       const std::vector<FdMove>& moves);

// Waits for `child` and returns its wait status; a wait failure is the I/O error.
std::expected<int, LaunchError> wait_for(ChildProcess& child);

}  // namespace vesk::run
