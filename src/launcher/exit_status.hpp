// The exit statuses of vesk-launcher's own failures and of the in-sandbox
// executor. A launch that ran exits with the app's own status instead.
#pragma once

namespace vesk::exit_status {

// The launch failed, or the app was killed by a signal.
inline constexpr int LAUNCH_FAILED = 1;
// A usage error, or a refusal before any launch.
inline constexpr int USAGE = 2;
// A required platform service was not found.
inline constexpr int MISSING_SERVICE = 70;
// The launch-registration handoff failed.
inline constexpr int REGISTRATION_FAILED = 126;

// The executor: an argument or exec error.
inline constexpr int EXECUTOR_USAGE = 2;
// The executor refuses to run the app (the policy is not fully in force).
inline constexpr int EXECUTOR_REFUSED = 126;

}  // namespace vesk::exit_status
