// `vesk-launcher doctor`: checks of the host that a user with a failing launch
// needs, each giving "ok", "warn" or "fail", what was found and, when not
// ok, a one-line hint. The checks look at the same places the launcher
// does, but every place is a parameter (search paths, directories, the
// kernel's answers), so tests can point them at fixtures; `from_process`
// fills them from this process and the fixed platform paths.
//
// A check fails when launches cannot work (no bubblewrap, no user
// namespaces, no seccomp, no runtime-bundle directory, a runtime directory
// owned by someone else, an unreadable registry); it warns when a launch
// goes on with less (no D-Bus proxy, no secret-tool, an older Landlock ABI).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/package/registry.hpp"

namespace vesk::doctor {

enum class CheckStatus { Ok, Warn, Fail };

// The word printed for `status`: "ok", "warn" or "fail".
const char* status_word(CheckStatus status);

struct CheckResult {
  std::string name;  // "bwrap", "user namespaces", ...
  CheckStatus status = CheckStatus::Ok;
  std::string detail;  // what was found
  std::string hint;    // what to do; empty when ok
};

// Everything the checks look at.
struct DoctorInputs {
  std::string runner_search_path;                           // where the launcher looks for bwrap
  std::optional<std::string> path;                          // PATH: secret-tool, xdg-dbus-proxy
  std::optional<std::string> dbus_proxy_bin;                // VESK_LAUNCHER_DBUS_PROXY_BIN (raw)
  std::vector<std::filesystem::path> dbus_proxy_fallbacks;  // tried after PATH
  std::optional<std::filesystem::path> secret_tool;         // as the identity code finds it on PATH
  std::filesystem::path proc_sys = "/proc/sys";             // sysctl files
  std::filesystem::path proc_status = "/proc/self/status";
  int landlock_abi = 0;                       // the kernel's answer; 0 without Landlock
  std::optional<std::string> landlock_error;  // when the kernel could not be asked
  std::filesystem::path runtime_bundle_dir = "/usr/lib/vesk-runtime";
  std::filesystem::path runtime_dir;  // where the gate and proxy sockets go: /run/user/<uid>
  uid_t uid = 0;                      // the invoking (effective) user
  package::RegistryEnv registry_env;

  // This process's environment and kernel, with `runner_search_path` as the
  // place of bwrap; `secret_tool` is left for the caller, who knows the
  // identity code's lookup.
  static DoctorInputs from_process(const std::string& runner_search_path);
};

// Runs every check, in the order printed. Starts `bwrap` twice (its version,
// and a user-namespace sandbox running `true`) when it is found.
std::vector<CheckResult> run_checks(const DoctorInputs& inputs);

// One line per result: the status word padded to four columns, the check's
// name, ": ", the detail and, when there is a hint, " — " and the hint.
std::string render(const std::vector<CheckResult>& results);

// 1 when any result failed, 0 otherwise.
int doctor_status(const std::vector<CheckResult>& results);

}  // namespace vesk::doctor
