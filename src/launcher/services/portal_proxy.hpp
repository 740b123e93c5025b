// The portal proxy: when a manifest asks for a desktop portal "via-host", the
// launcher starts `xdg-dbus-proxy` on the host, connected to the real session
// bus and listening on a per-launch socket, letting through only the portal,
// notification and media-player names. The launch binds that socket at the
// sandbox's session-bus path. Every problem on this road is a WARN line
// (target launcher::run) and no proxy: the app then has no portal access.
//
// The proxy counts as ready once a connect() to its socket succeeds: the
// socket file appears at the proxy's bind(), before it listens, and a
// leftover file would pass a mere existence check at once. The owner
// (ProxyProcess) stops the proxy (SIGTERM, 500 ms grace, SIGKILL; through its
// pidfd where there is one) and removes the socket on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::services {

inline constexpr std::chrono::milliseconds PROXY_LISTENER_WAIT{2000};
inline constexpr std::chrono::milliseconds PROXY_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds PROXY_STOP_GRACE{500};

// What start-up can fail with; message() is the display text.
struct PortalProxyError {
  enum class Kind { CreateSocketDir, SpawnFailed, ListenerTimeout, ExitedEarly };
  Kind kind = Kind::SpawnFailed;
  std::string path;    // the directory (CreateSocketDir) or the socket (ListenerTimeout, ExitedEarly)
  std::string detail;  // the I/O error text, or how the proxy ended (ExitedEarly)

  std::string message() const;
};

// The running proxy: its child process and its socket on the host. Dropping
// it stops the proxy and removes the socket file.
class ProxyProcess {
 public:
  ProxyProcess(ChildProcess child, std::filesystem::path socket) noexcept
      : child_(std::move(child)), socket_(std::move(socket)) {}
  ProxyProcess(ProxyProcess&& other) noexcept
      : child_(std::move(other.child_)), socket_(std::exchange(other.socket_, {})) {}
  ProxyProcess& operator=(ProxyProcess&& other) noexcept;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess() { stop(); }

  pid_t pid() const noexcept { return child_.pid(); }
  // The proxy's wait status once it has exited (reaping it), nothing while it runs.
  std::expected<std::optional<int>, int> try_wait() { return child_.try_wait(); }
  const std::filesystem::path& socket() const noexcept { return socket_; }

  // SIGTERM, up to 500 ms for the exit, SIGKILL and a blocking wait; then the
  // socket file is removed. Nothing happens a second time.
  void stop() noexcept;

 private:
  ChildProcess child_;
  std::filesystem::path socket_;
};

// A proxy serving one launch.
struct PortalProxy {
  std::filesystem::path host_socket;  // "/run/user/<uid>/vesk/dbus-proxy/<pid>.sock"
  std::string sandbox_socket;         // "/run/user/<uid>/bus"
  ProxyProcess process;
};

// The inputs of the start-up, raw as the environment holds them.
struct ProxyEnv {
  std::optional<std::string> bus_address;  // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> proxy_bin;    // VESK_LAUNCHER_DBUS_PROXY_BIN
  std::optional<std::string> path;         // PATH
  uid_t uid = 0;                           // the real user id
  pid_t pid = 0;                           // the launcher's process id
  // Where the host socket goes; "/run/user/<uid>/vesk/dbus-proxy" in production.
  std::filesystem::path socket_dir;
  // The places tried after PATH.
  std::vector<std::filesystem::path> fixed_paths;

  static ProxyEnv from_process();
};

// The proxy program: VESK_LAUNCHER_DBUS_PROXY_BIN, then each PATH element
// joined with "xdg-dbus-proxy" (empty and relative elements are skipped: they
// would name a program in the current directory), then the fixed places; the
// first that names a regular file (after following links) wins.
std::optional<std::filesystem::path> find_proxy_binary(const ProxyEnv& env);

// The proxy's arguments after the program: the bus address, the socket and the filter.
std::vector<std::string> proxy_arguments(const std::string& bus_address, const std::filesystem::path& socket);

// Starts `program` on `bus_address` listening at `socket` and waits up to
// 2 s (polling every 20 ms) until its socket accepts a connection. A proxy
// that exits meanwhile ends the wait at once with its wait status.
[[nodiscard]] std::expected<ProxyProcess, PortalProxyError> spawn_proxy(const std::filesystem::path& program,
                                                                        const std::string& bus_address,
                                                                        const std::filesystem::path& socket);

// What the proxy step would start: the program, the bus it filters, and the
// socket it would listen at (on the host, and where the sandbox sees it).
struct ProxyPlan {
  std::filesystem::path program;
  std::string bus_address;
  std::filesystem::path socket_dir;   // env.socket_dir, made when missing
  std::filesystem::path host_socket;  // <socket_dir>/<pid>.sock
  std::string sandbox_socket;         // "/run/user/<uid>/bus"
};

// Decides, without starting anything, whether the launch gets a proxy: none
// when no portal is "via-host", the session bus address is unset, not UTF-8
// or empty, no proxy program is found, or the socket directory cannot be
// created; each of these but the first and the empty address is logged
// (WARN) here, once.
std::optional<ProxyPlan> plan_portal_proxy(const std::map<std::string, package::PortalPolicy>& portals,
                                           const ProxyEnv& env);

// Starts the proxy of `plan`: the socket directory, a leftover socket
// removed, the spawn and the wait for its listener. A failure is logged
// (WARN) and gives no proxy.
[[nodiscard]] std::optional<PortalProxy> start_portal_proxy(const ProxyPlan& plan);

// The whole step: plan_portal_proxy, then start_portal_proxy. Never fails.
[[nodiscard]] std::optional<PortalProxy> start_portal_proxy(const std::map<std::string, package::PortalPolicy>& portals,
                                                            const ProxyEnv& env);

}  // namespace vesk::services
