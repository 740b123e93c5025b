// Host launch: running an application the platform did not package (a
// desktop entry installed on the host, Flatpak or not) UNCONFINED, with no
// sandbox, room or per-room state. Resolving turns the entry into a plan
// (program, arguments, window identifiers and the child's whole
// environment); running starts the program detached in its own session
// (setsid) and waits for it; a dry run prints the plan instead.
//
// The child gets exactly the plan's environment: a short list of the
// session's variables, the display it is given, and nothing of the
// launcher's own (no workspace, identity, gate or token variables leak).
// The activation token is a credential of the compositor: it goes into the
// child's environment but is never printed.
#pragma once

#include <signal.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/host/desktop_entry.hpp"
#include "launcher/host/exec_line.hpp"

namespace vesk::host {

// The run-host arguments.
struct RunHostArgs {
  std::string desktop_id;
  std::optional<std::string> wayland_socket;
  std::optional<std::string> x11_display;
  std::optional<std::string> x11_authority;
  std::optional<std::string> open;
  std::optional<std::string> open_url;
  bool dry_run = false;
};

struct HostLaunchPlan {
  std::string id;
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> windows;
  std::optional<std::string> flatpak_app_id;
  std::map<std::string, std::string> env;
};

class HostLaunchError {
 public:
  enum class Kind { NotFound, NotApplication, NeedsTerminal, NoExec, BadExec, UnsafeValue, Spawn };

  static HostLaunchError not_found(const std::string& id);
  static HostLaunchError not_application(const std::string& id, EntryType type);
  static HostLaunchError needs_terminal(const std::string& id);
  static HostLaunchError no_exec(const std::string& id);
  static HostLaunchError bad_exec(const std::string& id, std::string_view reason);
  // A value that may not stand where field code `code` puts it.
  static HostLaunchError unsafe_value(const std::string& id, const FieldCodeRefusal& refusal);
  // `system_error` is the "... (os error N)" text.
  static HostLaunchError spawn(const std::string& program, const std::string& system_error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  HostLaunchError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The child's environment for `args`, copying the session variables from
// `env` and adding the activation token `token` when there is one.
std::map<std::string, std::string> host_environment(const RunHostArgs& args, const std::optional<std::string>& token,
                                                    const EnvLookup& env);

// The window identifiers of `entry` when it runs `program`: its startup WM
// class, its id, and its Flatpak app id or else the program's file name;
// trimmed, without empty ones and repeats.
std::vector<std::string> window_identifiers(const DesktopEntry& entry, std::string_view program);

// The plan for `entry` (nothing gives NotFound for `args.desktop_id`).
std::expected<HostLaunchPlan, HostLaunchError> plan_host_launch(const DesktopEntry* entry, const RunHostArgs& args,
                                                                const std::optional<std::string>& token,
                                                                const EnvLookup& env);

// Looks `args.desktop_id` up in the process's desktop index and plans its
// launch with the process environment.
std::expected<HostLaunchPlan, HostLaunchError> resolve_host_launch(const RunHostArgs& args,
                                                                   const std::optional<std::string>& token);

// The dry-run listing of `plan`, one line per field, without the token variables.
std::string dry_run_listing(const HostLaunchPlan& plan);

// The line announcing the unconfined run (without the program prefix).
std::string unconfined_notice(const HostLaunchPlan& plan);

// The file that runs for `program`: itself when it contains "/", else the
// first file of that name that may be executed (access X_OK) in an absolute
// directory of `path_var`; nothing when there is none.
std::optional<std::string> find_program(std::string_view program, const std::optional<std::string>& path_var);

// The signals passed on to a host app while it runs: the app is in a session
// of its own, so a terminal's SIGINT and SIGQUIT reach only the launcher.
inline constexpr int HOST_FORWARDED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
// How long the app may run on after a SIGTERM or SIGHUP was passed on before
// it is killed.
inline constexpr std::chrono::milliseconds HOST_STOP_GRACE{10'000};

// Writes the unconfined notice to standard error, starts the plan's program
// in a new session with exactly its environment and standard input from
// /dev/null, and waits, passing on HOST_FORWARDED_SIGNALS and killing the
// app when it still runs `grace` after a SIGTERM or SIGHUP: the child's wait
// status, or Spawn.
std::expected<int, HostLaunchError> run_host_launch(const HostLaunchPlan& plan,
                                                    std::chrono::milliseconds grace = HOST_STOP_GRACE);

// The launcher's exit status for the child's wait status: its exit code, or
// 1 when a signal ended it.
int host_exit_status(int wait_status);

}  // namespace vesk::host
