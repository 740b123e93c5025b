// Portal proxy start-up: policy, bus address, program lookup, socket place,
// spawn, and the wait for a listener that answers.
#include "launcher/services/portal_proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/dir_check.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/private_dir.hpp"
#include "common/program_path.hpp"
#include "common/sys_error.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::services {

namespace {

// Every log line in this file goes to the launcher::run target.
constexpr std::string_view LOG_TARGET = log_target::RUN;
using Clock = std::chrono::steady_clock;

bool names_regular_file(const std::filesystem::path& p) {
  // Links are followed, so a symlink to a regular file also qualifies.
  return passes_program_test(p.native(), ProgramTest::RegularFile);
}

void warn_not_started(const PortalProxyError& e) {
  log::warn(LOG_TARGET, "xdg-dbus-proxy failed to spawn; portal access stays unavailable", {{"error", e.message()}});
}

std::string compact_duration(std::chrono::milliseconds d) {
  // A whole number of seconds prints in seconds, anything else in milliseconds. 2000 ms gives "2s"
  // and 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

std::string PortalProxyError::message() const {
  switch (kind) {
    case Kind::CreateSocketDir:
      return "creating proxy socket directory " + path + ": " + detail;
    case Kind::SpawnFailed:
      return "spawning xdg-dbus-proxy: " + detail;
    case Kind::ListenerTimeout:
      return "xdg-dbus-proxy did not create its listener socket at " + path + " within " +
             compact_duration(PROXY_LISTENER_WAIT) +
             ". The proxy binary may have exited before setting up the socket — check its stderr.";
    case Kind::ExitedEarly:
      return "xdg-dbus-proxy exited before creating its listener socket at " + path + " (" + detail +
             ") — check its stderr.";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

ProxyProcess& ProxyProcess::operator=(ProxyProcess&& other) noexcept {
  if (this != &other) {
    // The proxy this object already owns is stopped first, so it is not left running once it is
    // overwritten.
    stop();
    child_ = std::move(other.child_);
    socket_ = std::move(other.socket_);
    // Emptying the source's path keeps its later stop() from unlinking the socket file this object
    // now owns.
    other.socket_.clear();
  }
  return *this;
}

void ProxyProcess::stop() noexcept {
  // The child is signalled only while it still runs, so a proxy that was already reaped is not
  // signalled again.
  if (child_.running()) (void)child_.terminate(PROXY_STOP_GRACE);
  if (!socket_.empty()) {
    ::unlink(socket_.c_str());
    // Clearing the path makes a second stop(), for example from the destructor after an explicit
    // stop, skip the unlink.
    socket_.clear();
  }
}

ProxyEnv ProxyEnv::from_process() {
  ProxyEnv e;
  e.bus_address = env::raw("DBUS_SESSION_BUS_ADDRESS");
  e.proxy_bin = env::raw("VESK_LAUNCHER_DBUS_PROXY_BIN");
  e.path = env::raw("PATH");
  e.uid = ::getuid();
  e.pid = ::getpid();
  // The socket directory is derived from the runtime directories, below "vesk/dbus-proxy".
  e.socket_dir = xdg::RuntimeDirs::from_process().launch_sockets / "vesk" / "dbus-proxy";
  e.fixed_paths = {"/usr/libexec/flatpak-xdg-utils/xdg-dbus-proxy", "/usr/lib/flatpak-xdg-utils/xdg-dbus-proxy"};
  return e;
}

std::optional<std::filesystem::path> find_proxy_binary(const ProxyEnv& env) {
  // An override that does not name a regular file is passed over silently, and the search falls
  // through to PATH.
  if (env.proxy_bin && names_regular_file(*env.proxy_bin)) return std::filesystem::path(*env.proxy_bin);
  // An empty or relative entry would name a program in whatever the current
  // directory is, and the app's session bus would run through it.
  if (env.path) {
    if (auto found = find_in_path("xdg-dbus-proxy", *env.path, ProgramTest::RegularFile)) {
      return std::filesystem::path(*found);
    }
  }
  // The fixed places are tried in list order, and the first regular file found wins.
  for (const auto& p : env.fixed_paths) {
    if (names_regular_file(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> proxy_arguments(const std::string& bus_address, const std::filesystem::path& socket) {
  // The bus address and the socket path come first as positional arguments, followed by the filter
  // options.
  return {bus_address,
          socket.native(),
          "--filter",
          "--see=org.freedesktop.DBus",
          "--talk=org.freedesktop.portal.*",
          "--talk=org.freedesktop.Notifications",
          "--talk=org.mpris.MediaPlayer2.*"};
}

std::expected<ProxyProcess, PortalProxyError> spawn_proxy(const std::filesystem::path& program,
                                                          const std::string& bus_address,
                                                          const std::filesystem::path& socket) {
  SpawnOptions options;
  options.program = program.native();
  options.argv.push_back(program.native());
  for (auto& a : proxy_arguments(bus_address, socket)) options.argv.push_back(std::move(a));
  // The proxy inherits our environment, working directory and standard
  // descriptors; nothing else of ours.
  auto child = spawn(options);
  if (!child)
    return std::unexpected(PortalProxyError{PortalProxyError::Kind::SpawnFailed, {}, sys_error_text(child.error())});
  // The deadline starts after the spawn, so the 2 s budget covers only the wait for the listener,
  // about 100 polls of 20 ms.
  const auto deadline = Clock::now() + PROXY_LISTENER_WAIT;
  // The child is owned by a ProxyProcess from here on, so every return below either hands it over
  // or stops it and unlinks the socket.
  ProxyProcess process(std::move(*child), socket);

  // Ready means listening: a connect() succeeds. The probe connection is
  // closed at once.
  for (;;) {
    // The deadline is checked before each probe, so a listener that appears only after 2 s is
    // never seen.
    if (Clock::now() >= deadline) {
      process.stop();
      return std::unexpected(PortalProxyError{PortalProxyError::Kind::ListenerTimeout, display_path(socket), {}});
    }
    if (connect_unix(socket.native())) return process;
    // A proxy that has already exited will never listen: say how it ended
    // instead of waiting out the deadline.
    if (auto exited = process.try_wait(); exited && *exited) {
      process.stop();
      return std::unexpected(
          PortalProxyError{PortalProxyError::Kind::ExitedEarly, display_path(socket), wait_status_text(**exited)});
    }
    std::this_thread::sleep_for(PROXY_POLL_INTERVAL);
  }
}

std::optional<ProxyPlan> plan_portal_proxy(const std::map<std::string, package::PortalPolicy>& portals,
                                           const ProxyEnv& env) {
  bool via_host = false;
  // A single via-host portal is enough to plan a proxy.
  for (const auto& [name, policy] : portals) via_host = via_host || policy == package::PortalPolicy::ViaHost;
  if (!via_host) return std::nullopt;

  // A bus address that is not valid UTF-8 is treated like an unset one and gets the same warning.
  if (!env.bus_address || !is_valid_utf8(*env.bus_address)) {
    log::warn(LOG_TARGET,
              "manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will be unavailable "
              "to the sandboxed app");
    return std::nullopt;
  }
  // An empty address ends the step without a log line.
  if (env.bus_address->empty()) return std::nullopt;

  auto program = find_proxy_binary(env);
  if (!program) {
    log::warn(LOG_TARGET,
              "xdg-dbus-proxy not found on PATH; portal access stays unavailable. Install `flatpak-xdg-utils` to "
              "enable filtered portal traffic.");
    return std::nullopt;
  }
  // The directory is only checked here; start_portal_proxy creates it.
  if (auto dir = check_directories_creatable(env.socket_dir); !dir) {
    warn_not_started(PortalProxyError{PortalProxyError::Kind::CreateSocketDir, display_path(env.socket_dir),
                                      sys_error_text(dir.error())});
    return std::nullopt;
  }
  // With pid 4321 the host socket is "<socket_dir>/4321.sock", while the sandbox sees the proxy at
  // the user's run directory plus "/bus".
  return ProxyPlan{*program, *env.bus_address, env.socket_dir, env.socket_dir / (std::to_string(env.pid) + ".sock"),
                   (xdg::user_run_dir(env.uid) / "bus").native()};
}

std::optional<PortalProxy> start_portal_proxy(const ProxyPlan& plan) {
  // Both failure kinds end up in the single warning below.
  auto started = [&]() -> std::expected<ProxyProcess, PortalProxyError> {
    if (auto made = make_private_dir(plan.socket_dir, ParentDirs::Create); !made) {
      return std::unexpected(PortalProxyError{PortalProxyError::Kind::CreateSocketDir, display_path(plan.socket_dir),
                                              sys_error_text(made.error().err)});
    }
    // A leftover of an earlier launcher with the same process id.
    ::unlink(plan.host_socket.c_str());
    // The leftover is removed first, because binding to an existing path fails.
    return spawn_proxy(plan.program, plan.bus_address, plan.host_socket);
  }();
  if (!started) {
    warn_not_started(started.error());
    return std::nullopt;
  }
  log::info(LOG_TARGET, "xdg-dbus-proxy spawned for portal access",
            {{"proxy_binary", display_path(plan.program)}, {"socket", display_path(plan.host_socket)}});
  return PortalProxy{plan.host_socket, plan.sandbox_socket, std::move(*started)};
}

std::optional<PortalProxy> start_portal_proxy(const std::map<std::string, package::PortalPolicy>& portals,
                                              const ProxyEnv& env) {
  auto plan = plan_portal_proxy(portals, env);
  if (!plan) return std::nullopt;
  return start_portal_proxy(*plan);
}

}  // namespace vesk::services
