// The in-sandbox egress relay: a gated app has no network interface, only
// the loopback device, and the executor forks this relay to accept TCP on
// 127.0.0.1 at the gate port and carry each connection, byte for byte, to
// the egress gate's Unix socket bound into the sandbox.
//
// The executor binds and listens before it forks, so the port already
// accepts when the app starts (its first connect needs no retry). The relay
// child is not under Landlock and lives as long as the sandbox, so it keeps
// only descriptors 0-2 and its listener: a service socket or the broker
// descriptor the app closes must not stay open in the relay.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vesk::sandbox {

// A TCP listener on 127.0.0.1 at `port` (close-on-exec, non-blocking: its
// accepting processes wait in poll); errors are errno values.
[[nodiscard]] std::expected<UniqueFd, int> listen_relay(std::uint16_t port);

// Relay processes that share the listener. One process has at most 1024
// descriptors (the sandbox's limit) and spends two per connection: two
// together carry about as many tunnels (some 1000) as one app process can
// open with its own 1024.
inline constexpr int RELAY_PROCESSES = 2;

// Accepts on `listener` forever and serves each connection on a thread of
// its own: connect to the Unix socket `gate_path`, then copy both ways. A
// connection costs the relay two descriptors (its socket and the gate's); a
// connection whose gate connect fails is reset. A relay process takes
// connections while its descriptor budget has room for them, leaves them to
// its sibling processes while it has none, and resets them at once when no
// process has room, so that no client waits in the backlog for a descriptor.
// Accept errors never end the loop; lasting ones pause it about 100 ms. This
// is the loop of one relay process on its own.
[[noreturn]] void run_egress_relay(UniqueFd listener, const std::string& gate_path);

// The executor's relay step: listen on `port`, fork a child that forks
// RELAY_PROCESSES relay processes (one process group) and exits (so the
// relay processes are children of the sandbox's init, never of the app; the
// child is reaped here), and in each relay process close every descriptor
// but 0-2 and the listener and run the relay loop. Prints
// "egress relay on 127.0.0.1:PORT → PATH" when the relay runs, "could not
// fork the egress relay: ..." or "egress relay stopped: ..." when it does
// not; the launch goes on either way. `say` writes one prefixed line.
// Returns the relay's process group id when it was forked.
[[nodiscard]] std::optional<pid_t> start_egress_relay(const std::string& gate_path, std::uint16_t port,
                                                      void (*say)(std::string_view));

}  // namespace vesk::sandbox
