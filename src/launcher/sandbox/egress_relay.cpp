// The in-sandbox egress relay: listener, fork, descriptor sweep, and the
// accept loop with one thread per connection. The executor is
// single-threaded when it forks, so the child may start threads freely.
#include "launcher/sandbox/egress_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/sys_error.hpp"
#include "common/unix_socket.hpp"
#include "launcher/netgate/socket_io.hpp"
#include "launcher/netgate/splice.hpp"
#include "launcher/netgate/worker_threads.hpp"

namespace vesk::sandbox {

namespace {

constexpr int RELAY_BACKLOG = 128;

// Closes every descriptor above 2 except `keep`.
bool close_all_but(int keep) {
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) return false;
  return ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) == 0;
}

void relay_connection(UniqueFd client, const std::string& gate_path) {
  // Small writes (a reply head, then its body) go out at once, not after an ACK.
  const int one = 1;
  (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto gate = connect_unix(gate_path);
  if (!gate) return;
  (void)netgate::splice(std::move(client), std::move(*gate));
}

}  // namespace

std::expected<UniqueFd, int> listen_relay(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), RELAY_BACKLOG) != 0) return std::unexpected(errno);
  return fd;
}

void run_egress_relay(UniqueFd listener, const std::string& gate_path) {
  netgate::block_sigpipe();
  for (;;) {
    auto accepted = accept_cloexec(listener.get());
    if (!accepted) {
      const auto pause = netgate::accept_error_pause(accepted.error().err);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      continue;
    }
    UniqueFd client = std::move(*accepted);
    const bool started = netgate::run_detached(
        [client = std::move(client), gate_path]() mutable { relay_connection(std::move(client), gate_path); });
    // No thread for this one: it was dropped; give the system a moment.
    if (!started) std::this_thread::sleep_for(netgate::accept_error_pause(EAGAIN));
  }
}

std::optional<pid_t> start_egress_relay(const std::string& gate_path, std::uint16_t port,
                                        void (*say)(std::string_view)) {
  auto listener = listen_relay(port);
  if (!listener) {
    say("egress relay stopped: " + sys_error_text(listener.error()));
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    say("could not fork the egress relay: " + sys_error_text(errno));
    return std::nullopt;
  }
  if (pid == 0) {
    if (!close_all_but(listener->get())) {
      say("egress relay stopped: " + sys_error_text(errno));
      std::_Exit(0);
    }
    run_egress_relay(std::move(*listener), gate_path);
  }
  say("egress relay on 127.0.0.1:" + std::to_string(port) + " → " + gate_path);
  return pid;
}

}  // namespace vesk::sandbox
