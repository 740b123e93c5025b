// Dispatch of a parsed command line: the pre-launch checks of the installed
// subcommands, the LaunchRequest each subcommand builds, and the mapping of
// the result to the process exit status.
#pragma once

#include <expected>
#include <string>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/run/cli.hpp"

namespace vesk::run {

// Exit status of a finished launch: the exit code, or 1 for a signal (also
// when the runner reports the signal as 128 + N), 70 for a missing required
// service, 1 for any other launch error (whose text is printed).
int exit_status_of(const std::expected<LaunchOutcome, LaunchError>& result);

// Runs the command and returns the process exit status. Diagnostics go to
// standard error with the program prefix.
int dispatch(const Command& command);

}  // namespace vesk::run
