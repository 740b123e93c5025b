// The egress gate: the only route out of a gated sandbox. The sandbox has no
// network interface; its executor relays 127.0.0.1:9050 to a Unix socket
// bound in from the host, and behind that socket this gate, running in the
// launcher, speaks the SOCKS5 CONNECT subset and HTTP/1.1 proxying, checks
// each requested host against the app's list, and connects to the allowed
// ones from the host's network.
//
// Everything arriving on the socket is the app's (hostile) choice. The gate
// reads no further than the request it needs (the HTTP head by peeking at
// what has arrived and taking only the bytes up to its end, at most 16384
// bytes; 30 s per read and write until the tunnel is up),
// checks hosts with host_policy (control characters and blanks match no
// pattern; device-local addresses only for exactly named hosts), accepts
// only peers of its own user, and passes the tunnel bytes on unchanged.
//
// Threads: one accepting thread per gate and one thread per connection
// (which also copies its tunnel both ways; when done it waits a while for
// the next connection), all owned by the GateHandle: stopping the gate wakes
// every one of them (their client sockets shut down, their waits cancelled)
// and joins them, so none runs after the launch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text_error.hpp"
#include "common/unique_fd.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/netgate/net_plan.hpp"

namespace vesk::netgate {

inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};

// The host-side socket of this launcher: /run/user/<real uid>/vesk/net/<pid>.sock.
std::filesystem::path gate_socket_path();

// The host-side socket of the launcher `pid` below `launch_sockets` (the
// runtime directory of per-launch sockets): <launch_sockets>/vesk/net/<pid>.sock.
std::filesystem::path gate_socket_path(const std::filesystem::path& launch_sockets, pid_t pid);

struct GatePlan;

// Why the gate could not start; message() is the finished text.
using GateStartError = TextError<struct GateStartErrorTag>;

// Owns a running gate: the listening socket, its file, the accepting thread
// and the connection threads. Destroying it (or stop()) sets the stop flag,
// wakes the accepting thread with one connection and waits for it, ends
// every connection (handshakes, upstream connects and tunnels alike) and
// waits for its thread, and removes the socket file.
class GateHandle {
 public:
  GateHandle(GateHandle&&) noexcept;
  GateHandle& operator=(GateHandle&& other) noexcept;
  GateHandle(const GateHandle&) = delete;
  GateHandle& operator=(const GateHandle&) = delete;
  ~GateHandle();

  const std::filesystem::path& host_socket() const { return host_socket_; }
  std::string_view sandbox_socket() const { return bwrap::GATE_SOCKET_IN_SANDBOX; }
  std::uint16_t port() const { return bwrap::GATE_RELAY_PORT; }
  const std::vector<std::string>& hosts() const { return hosts_; }

  // Stops the gate now; later calls do nothing.
  void stop() noexcept;

  // What runs while the gate runs (listener, threads); private to the gate's code.
  struct Running;

 private:
  friend std::expected<GateHandle, GateStartError> start_gate(const GatePlan&);
  GateHandle(std::filesystem::path socket, std::vector<std::string> hosts, std::unique_ptr<Running> running);

  std::filesystem::path host_socket_;
  std::vector<std::string> hosts_;
  std::unique_ptr<Running> running_;
};

// The gate a launch would start: where it listens and what it admits.
struct GatePlan {
  std::filesystem::path socket;
  std::vector<std::string> hosts;
  // The entries that may name a host exactly (Gated::exact_list()).
  std::vector<std::string> exact;
};

// The gate for a Gated `plan` listening at `socket`, without starting it;
// nothing for the other plans. Refuses, with the text the start would give,
// when the missing directories above the socket cannot be created.
std::expected<std::optional<GatePlan>, GateStartError> plan_gate(const NetPlan& plan,
                                                                 const std::filesystem::path& socket);

// Starts the gate of `plan` (missing directories above the socket are
// created, private to the user; a stale file there is removed) and logs
// that it listens. Raises the process's soft limit of open descriptors to
// 4096 where the hard limit allows (two per tunnel).
[[nodiscard]] std::expected<GateHandle, GateStartError> start_gate(const GatePlan& plan);

// plan_gate, then start_gate: the gate for a Gated `plan` on `socket`;
// nothing for the other plans.
[[nodiscard]] std::expected<std::optional<GateHandle>, GateStartError> start_gate(
    const NetPlan& plan, const std::filesystem::path& socket = gate_socket_path());

// Why one client connection ended without a tunnel.
using GateConnectionError = TextError<struct GateConnectionErrorTag>;

// Serves one accepted client connection on the socket `client` (which the
// caller closes) with the host list `allow`: SOCKS5 when its first byte is
// 5, HTTP proxying otherwise; on success copies the tunnel until both sides
// end or `cancel` (a descriptor, -1 for none) becomes readable. A device-local
// address is reached only for a host that `exact` names exactly. The replies
// and log events are those of the gate protocol (SOCKS codes 00, 04, 07, 08;
// HTTP 200, 400, 502).
std::expected<void, GateConnectionError> handle_gate_connection(int client, std::span<const std::string> allow,
                                                                std::span<const std::string> exact, int cancel = -1);

// Appends, before the entrypoint token: the bind of the gate's host socket at
// /run/vesk/net/gate.sock; HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy
// ("http://127.0.0.1:9050"), ALL_PROXY, all_proxy ("socks5h://127.0.0.1:9050");
// VESK_NET_GATE. Fails with the lost-entrypoint-token error on an empty command.
std::expected<void, LaunchError> add_gate_binds_and_proxy_env(bwrap::SandboxCommand& command, const GateHandle& gate);

// The same for a gate that would listen at `host_socket`: what a dry run
// shows without starting one.
std::expected<void, LaunchError> add_gate_binds_and_proxy_env(bwrap::SandboxCommand& command,
                                                              const std::filesystem::path& host_socket);

}  // namespace vesk::netgate
