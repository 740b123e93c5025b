// Host launch: the checks of the entry in their order, the Exec expansion,
// the environment built from an empty map, the dry-run listing, and the run
// through the shared spawn helper (a new session, /dev/null moved onto
// standard input, no other descriptor of ours passed on) followed by a wait.
#include "launcher/host/host_launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>

#include "common/child_process.hpp"
#include "common/program_path.hpp"
#include "common/quote.hpp"
#include "common/signal_relay.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/host/desktop_index.hpp"
#include "launcher/host/exec_line.hpp"

namespace vesk::host {

namespace {

// The only variables host_environment takes from the launcher's environment, and each is copied
// only when it is set and not empty, so an empty LANG leaves no LANG entry at all. Nothing else is
// inherited, because the map starts empty.
constexpr std::array<const char*, 26> COPIED_VARIABLES = {
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "PATH",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_CTYPE",
    "LC_MESSAGES",
    "LC_NUMERIC",
    "LC_TIME",
    "TZ",
    "TERM",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "DBUS_SESSION_BUS_ADDRESS",
    "XMODIFIERS",
    "GTK_IM_MODULE",
    "QT_IM_MODULE",
    "QT_IM_MODULES",
    "SDL_IM_MODULE",
};

// Erased after the copied list and the fixed settings are in place, so none of these can reach the
// child by those routes; DISPLAY and XAUTHORITY come back only through the X11 arguments, which
// are written after the erase.
constexpr std::array<const char*, 9> REMOVED_VARIABLES = {
    "DISPLAY",          "XAUTHORITY",         "VESK_WORKSPACE_ID",
    "VESK_APP_DIR",     "VESK_USER_IDENTITY", "VESK_IDENTITY_BROKER_FD",
    "VESK_CLI_COMMAND", "VESK_NET_GATE",      "VESK_HOST_ACTIVATION_TOKEN",
};

// Variables that carry the activation token; never printed.
constexpr std::array<std::string_view, 2> TOKEN_VARIABLES = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

// Written to both XDG_CURRENT_DESKTOP and XDG_SESSION_DESKTOP; neither is in COPIED_VARIABLES, so
// the session's own values never reach the child.
constexpr std::string_view DESKTOP_NAME = "maredo";

// The last component and the parent of a path, the way the path's own
// components give them: "/run/user/1000/wayland-1" is ("wayland-1",
// "/run/user/1000"); "/" has neither, "wayland-1" no parent.
struct PathParts {
  // Absent when the last component is empty, "." or "..": "/tmp/.." gives no name but the parent
  // "/tmp".
  std::optional<std::string> name;
  // Absent only when the path holds no slash; a name right under the root, as "/wayland-1", gets
  // the parent "/".
  std::optional<std::string> parent;
};

// Trailing slashes are cut first, so "/run/user/1000/" gives ("1000", "/run/user"); a path made
// only of slashes shrinks to "/" and gives neither part.
PathParts path_parts(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return {};
  PathParts out;
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!name.empty() && name != "." && name != "..") out.name = std::string(name);
  if (slash != std::string_view::npos) {
    // Slashes between the parent and the name are trimmed too: "/a//b" gives the parent "/a".
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // An empty parent means the last slash was the first byte, so the parent is the root.
    out.parent = parent.empty() ? std::string("/") : std::string(parent);
  }
  return out;
}

// `text` for one line of output: valid UTF-8, with control characters
// written as escapes so that text from a desktop file cannot start a line
// of its own or drive the terminal.
std::string one_line(std::string_view text) {
  const std::string quoted = quote_escaped(text);
  std::string out;
  out.reserve(quoted.size());
  // quote_escaped escapes `"` and `\` too; keep those as they were.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) ++i;
    out.push_back(quoted[i]);
  }
  return out;
}

}  // namespace

HostLaunchError HostLaunchError::not_found(const std::string& id) {
  return {Kind::NotFound, "no application on this system has the desktop-file id " + id};
}

HostLaunchError HostLaunchError::not_application(const std::string& id, EntryType type) {
  return {Kind::NotApplication, id + " is a " + std::string(entry_type_name(type)) +
                                    " entry, not an application, so there is nothing to run"};
}

HostLaunchError HostLaunchError::needs_terminal(const std::string& id) {
  return {Kind::NeedsTerminal,
          id + " asks to be run inside a terminal window (Terminal=true). Vesk does not yet host a terminal for "
               "applications it did not package — run it from the Vesk terminal instead."};
}

HostLaunchError HostLaunchError::no_exec(const std::string& id) {
  return {Kind::NoExec, id + " declares no Exec=, so there is nothing to run"};
}

HostLaunchError HostLaunchError::bad_exec(const std::string& id, std::string_view reason) {
  return {Kind::BadExec, id + " has an unusable Exec= line: " + std::string(reason)};
}

// The code text is "%" and the letter, so a refusal for 'u' reads "%u"; every kind but
// OptionLikeUrl gets the quoted-argument message.
HostLaunchError HostLaunchError::unsafe_value(const std::string& id, const FieldCodeRefusal& refusal) {
  const std::string code = std::string("%") + refusal.code;
  if (refusal.kind == FieldCodeRefusal::Kind::OptionLikeUrl) {
    return {Kind::UnsafeValue, id + " was given a URL for " + code +
                                   " that begins with \"-\", which the application would read as an option"};
  }
  return {Kind::UnsafeValue, id + " has " + code +
                                 " inside a quoted argument of its Exec= line, where a shell could run the value as "
                                 "code; a value there may hold only letters, digits, spaces and / . _ - + , : @ = % ~"};
}

HostLaunchError HostLaunchError::spawn(const std::string& program, const std::string& system_error) {
  return {Kind::Spawn, "spawning " + program + ": " + system_error};
}

// The order of steps matters: copied variables, display settings and fixed values go in before the
// erase, while the token and the X11 values are written after it and so survive.
std::map<std::string, std::string> host_environment(const RunHostArgs& args, const std::optional<std::string>& token,
                                                    const EnvLookup& env) {
  std::map<std::string, std::string> out;
  for (const char* name : COPIED_VARIABLES) {
    auto v = env(name);
    if (v && !v->empty()) out[name] = std::move(*v);
  }
  // A socket path is split into WAYLAND_DISPLAY and XDG_RUNTIME_DIR: "/run/user/1000/wayland-1"
  // gives "wayland-1" and "/run/user/1000". A part path_parts cannot give is left out, and
  // XDG_RUNTIME_DIR is then not taken from env either.
  if (args.wayland_socket) {
    PathParts parts = path_parts(*args.wayland_socket);
    if (parts.name) out["WAYLAND_DISPLAY"] = std::move(*parts.name);
    if (parts.parent) out["XDG_RUNTIME_DIR"] = std::move(*parts.parent);
  } else if (auto runtime_dir = env("XDG_RUNTIME_DIR")) {
    out["XDG_RUNTIME_DIR"] = std::move(*runtime_dir);
  }
  out["XDG_CURRENT_DESKTOP"] = DESKTOP_NAME;
  out["XDG_SESSION_DESKTOP"] = DESKTOP_NAME;
  out["XDG_SESSION_TYPE"] = "wayland";
  out["ELECTRON_OZONE_PLATFORM_HINT"] = "auto";
  out["VESK_HOST_APP"] = "1";
  for (const char* name : REMOVED_VARIABLES) out.erase(name);
  // An empty token counts as none, so neither token variable is set.
  const bool has_token = token && !token->empty();
  if (has_token) out["XDG_ACTIVATION_TOKEN"] = *token;
  // Both display and authority are needed; either alone sets no X11 variable. DESKTOP_STARTUP_ID
  // gets the token only in this case.
  if (args.x11_display && args.x11_authority) {
    out["DISPLAY"] = *args.x11_display;
    out["XAUTHORITY"] = *args.x11_authority;
    out["_JAVA_AWT_WM_NONREPARENTING"] = "1";
    if (has_token) out["DESKTOP_STARTUP_ID"] = *token;
  }
  return out;
}

// add trims each candidate, then skips empty ones and exact repeats of the trimmed text, keeping
// the order: WM class, id, then the Flatpak id or the program's name.
std::vector<std::string> window_identifiers(const DesktopEntry& entry, std::string_view program) {
  std::vector<std::string> out;
  auto add = [&](std::string_view candidate) {
    const std::string_view t = trim_unicode_whitespace(candidate);
    if (t.empty()) return;
    for (const auto& existing : out) {
      if (existing == t) return;
    }
    out.emplace_back(t);
  };
  if (entry.startup_wm_class) add(*entry.startup_wm_class);
  add(entry.id);
  if (entry.flatpak_app_id) {
    add(*entry.flatpak_app_id);
  } else if (auto name = path_parts(program).name; name && is_valid_utf8(*name)) {
    add(*name);
  }
  return out;
}

std::expected<HostLaunchPlan, HostLaunchError> plan_host_launch(const DesktopEntry* entry, const RunHostArgs& args,
                                                                const std::optional<std::string>& token,
                                                                const EnvLookup& env) {
  // The checks run in this order and the first that fails is the error, so an entry that is both a
  // Link and Terminal=true reports NotApplication.
  if (entry == nullptr) return std::unexpected(HostLaunchError::not_found(args.desktop_id));
  const DesktopEntry& e = *entry;
  if (e.type != EntryType::Application) return std::unexpected(HostLaunchError::not_application(e.id, e.type));
  if (e.terminal) return std::unexpected(HostLaunchError::needs_terminal(e.id));
  if (!e.exec) return std::unexpected(HostLaunchError::no_exec(e.id));

  auto split = split_exec(*e.exec);
  if (!split) return std::unexpected(HostLaunchError::bad_exec(e.id, exec_split_reason(split.error())));
  FieldValues values = field_values(args.open, args.open_url);
  // An empty Icon= counts as none, so %i is dropped rather than giving "--icon" with an empty
  // value.
  if (e.icon && !e.icon->empty()) values.icon = e.icon;
  values.name = e.name.value_or("");
  values.desktop_file = e.path;
  auto expanded = expand_field_codes(*split, values);
  if (!expanded) return std::unexpected(HostLaunchError::unsafe_value(e.id, expanded.error()));
  std::vector<std::string>& argv = *expanded;
  // Expansion can remove every argument, as with Exec=%f and no file to open; that is reported as
  // NoExec.
  if (argv.empty()) return std::unexpected(HostLaunchError::no_exec(e.id));

  HostLaunchPlan plan;
  plan.id = e.id;
  plan.name = e.name.value_or("");
  // The first expanded argument is both the name searched for on PATH and, in run_host_launch,
  // argv[0].
  plan.program = std::move(argv.front());
  plan.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  plan.windows = window_identifiers(e, plan.program);
  plan.flatpak_app_id = e.flatpak_app_id;
  plan.env = host_environment(args, token, env);
  return plan;
}

std::expected<HostLaunchPlan, HostLaunchError> resolve_host_launch(const RunHostArgs& args,
                                                                   const std::optional<std::string>& token) {
  const auto index = build_desktop_index();
  // A null result from find is reported as NotFound by plan_host_launch.
  return plan_host_launch(index->find(args.desktop_id), args, token, process_env());
}

// The labels are padded to one width; id, name, program and environment go through one_line, the
// argument and window lists through quote_list.
std::string dry_run_listing(const HostLaunchPlan& plan) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    out += label;
    out += ": ";
    out += value;
    out += '\n';
  };
  line("desktop-id ", one_line(plan.id));
  line("name       ", one_line(plan.name));
  line("source     ", plan.flatpak_app_id ? "Flatpak" : "System");
  line("confined   ", "false");
  line("program    ", one_line(plan.program));
  line("args       ", quote_list(plan.args));
  line("windows    ", quote_list(plan.windows));
  for (const auto& [name, value] : plan.env) {
    // Token variables are skipped by name, so the token never shows although it is in plan.env.
    if (std::find(TOKEN_VARIABLES.begin(), TOKEN_VARIABLES.end(), name) != TOKEN_VARIABLES.end()) continue;
    line("env        ", one_line(name) + "=" + one_line(value));
  }
  return out;
}

std::string unconfined_notice(const HostLaunchPlan& plan) {
  std::string joined;
  // The arguments are joined with single spaces, unquoted, and passed through one_line as one
  // text, so the boundaries between them do not show: "a b" and "c" read as "a b c".
  for (std::size_t i = 0; i < plan.args.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += plan.args[i];
  }
  return "running host application " + one_line(plan.id) + " (" + (plan.flatpak_app_id ? "Flatpak" : "System") +
         ") UNCONFINED — no Vesk sandbox, no workspace room, no per-room state. " + one_line(plan.program) + " " +
         one_line(joined);
}

std::optional<std::string> find_program(std::string_view program, const std::optional<std::string>& path_var) {
  if (program.empty()) return std::nullopt;
  // Any slash makes the program a path, returned as it is, relative or not, with no check that it
  // exists or may run.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (!path_var) return std::nullopt;
  return vesk::find_program(std::string(program), *path_var);
}

std::expected<int, HostLaunchError> run_host_launch(const HostLaunchPlan& plan, std::chrono::milliseconds grace) {
  // Written and flushed before any check, so the notice appears even when the launch then fails.
  std::cerr << "vesk-launcher: " << unconfined_notice(plan) << '\n';
  std::cerr.flush();

  auto fail = [&](int err) { return std::unexpected(HostLaunchError::spawn(plan.program, sys_error_text(err))); };
  // execve ends every string at its first NUL: such an argument would not be what the plan shows.
  if (plan.program.find('\0') != std::string::npos) return fail(EINVAL);
  for (const auto& a : plan.args) {
    if (a.find('\0') != std::string::npos) return fail(EINVAL);
  }
  // PATH is taken from the plan's environment, the one the child gets, not from the launcher's.
  const auto path_var = plan.env.contains("PATH") ? std::optional(plan.env.at("PATH")) : std::nullopt;
  const auto file = find_program(plan.program, path_var);
  if (!file) return fail(ENOENT);

  // O_CLOEXEC keeps this descriptor from reaching the child other than through the move onto
  // standard input.
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input) return fail(errno);
  SpawnOptions options;
  options.program = *file;
  // argv[0] is the program as the Exec line wrote it, while options.program is the file found for
  // it.
  options.argv.push_back(plan.program);
  options.argv.insert(options.argv.end(), plan.args.begin(), plan.args.end());
  // Engaging env gives the child exactly these entries, each "NAME=value", in the map's sorted
  // order.
  options.env.emplace();
  for (const auto& [name, value] : plan.env) options.env->push_back(name + "=" + value);
  options.moves.push_back(FdMove{null_input.get(), STDIN_FILENO});
  options.new_session = true;
  options.close_others = true;

  // The app runs in a session of its own, out of reach of the terminal's
  // signals: every signal the launcher is sent for it is passed on.
  auto guard = SignalGuard::install(HOST_FORWARDED_SIGNALS, {});
  // The guard is installed before the spawn, so forwarding is already in place when the child
  // exists.
  if (!guard) return fail(guard.error());
  auto child = spawn(options);
  if (!child) return fail(child.error());
  // The launcher's copy of /dev/null is closed once the child has its own.
  null_input.reset();
  // Not reaped until the wait returns, so the pid stays the app's.
  const pid_t pid = child->pid();
  ForwardRules rules;
  // ESRCH counts as delivered: the app has already ended, so there is nobody left to reach.
  rules.deliver = [pid](int sig) { return ::kill(pid, sig) == 0 || errno == ESRCH; };
  // Only a passed-on SIGTERM or SIGHUP starts the grace period, after which stop sends SIGKILL.
  rules.ending = {SIGTERM, SIGHUP};
  rules.grace = grace;
  rules.stop = [pid] { (void)::kill(pid, SIGKILL); };
  auto status = wait_forwarding(*child, *guard, rules);
  if (!status) return fail(status.error());
  return *status;
}

int host_exit_status(int wait_status) {
  // Only a normal exit passes its code on; a child ended by a signal gives
  // exit_status::LAUNCH_FAILED.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return exit_status::LAUNCH_FAILED;
}

}  // namespace vesk::host
