// Spawning bwrap: the program found on a fixed search path, an environment of
// PATH only, descriptors moved to the numbers the sandbox expects, resource
// limits, and the wait for its exit. A thin caller of the child-process
// helper, which does the descriptor relocation.
//
// While the sandbox runs the launcher ignores SIGINT and SIGQUIT: a terminal
// sends them to the whole foreground group, so the app gets them itself.
// bwrap, started with them ignored too, survives them (it would otherwise
// die and, by --die-with-parent, take the app down with SIGKILL); the
// executor puts them back to their default action before it runs the app.
// SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 are passed on to the app. bwrap
// forwards no signal itself, and the process it reports as the sandbox's
// child is the init of the sandbox's PID namespace, which ignores every
// signal sent from outside (it has no handlers); so the launcher signals the
// children of that init, the app, which it finds through /proc. An app still
// running 10 s after a SIGTERM or SIGHUP was passed on is stopped with the
// whole sandbox.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/signal_relay.hpp"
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

// The signals the launcher ignores while the sandbox runs, and those it
// passes on to the app.
inline constexpr int SANDBOX_IGNORED_SIGNALS[] = {SIGINT, SIGQUIT};
inline constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
// How long the app may run on after a SIGTERM or SIGHUP was passed on.
inline constexpr std::chrono::milliseconds STOP_GRACE{10'000};

// Installs the launch's signal handling: SANDBOX_IGNORED_SIGNALS ignored,
// FORWARDED_SIGNALS caught for wait_for; the I/O error when it cannot.
std::expected<SignalGuard, LaunchError> guard_launch_signals();

// Sends `signal` to every child of the init of the sandbox that `bwrap`
// runs, the app; false when there is none yet (or it is gone).
bool signal_sandbox_app(pid_t bwrap, int signal);

// Waits for `child` and returns its wait status; a wait failure is the I/O error.
std::expected<int, LaunchError> wait_for(ChildProcess& child);

// Waits for `child`, the sandbox, and returns its wait status, passing on the
// signals `guard` catches to the app; when the app still runs `grace` after
// a SIGTERM or SIGHUP, the sandbox is killed. A wait failure is the I/O error.
std::expected<int, LaunchError> wait_for(ChildProcess& child, SignalGuard& guard,
                                         std::chrono::milliseconds grace = STOP_GRACE);

}  // namespace vesk::run
