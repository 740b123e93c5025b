// Upstream connections of the egress gate: literal address or resolver,
// the device-local drop, and a non-blocking connect bounded by poll(2).
#include "launcher/netgate/upstream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_policy.hpp"

namespace vesk::netgate {
namespace {

// Every warning this file logs goes to the gate's log target.
constexpr std::string_view LOG_TARGET = log_target::NETGATE;

// An IPv4 or IPv6 socket address. `length` is the number of bytes actually filled in (the size of
// sockaddr_in or sockaddr_in6, or the resolver's ai_addrlen), and it is what connect(2) is given.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  std::string text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
      ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
};

// Tries dotted IPv4 first, then IPv6 text. Nothing comes back when `host` is neither, and the
// caller then treats it as a name for the resolver. Fields other than family, port and address
// stay zero.
std::optional<Address> literal_address(const std::string& host, std::uint16_t port) {
  Address a;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
    return a;
  }
  return std::nullopt;
}

// Asks for stream addresses of any family and keeps them in resolver order. The result may be
// empty when every entry is skipped; that is not an error here.
std::expected<std::vector<Address>, UpstreamError> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno rather than in the resolver's own code.
    return std::unexpected(UpstreamError{rc == EAI_SYSTEM ? sys_error_text(errno) : ::gai_strerror(rc)});
  }
  std::vector<Address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Skips families other than IPv4 and IPv6, and any entry too long to fit in the storage.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

// Connects a new TCP socket to `addr`, giving up after `timeout`; the socket
// is returned blocking. A readable `cancel` ends the wait.
std::expected<UniqueFd, UpstreamError> connect_with_timeout(const Address& addr, std::chrono::milliseconds timeout,
                                                            int cancel) {
  // Non-blocking, so connect returns EINPROGRESS instead of waiting; the wait is then bounded by
  // the poll below.
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(UpstreamError{sys_error_text(errno)});
  if (::connect(fd.get(), addr.get(), addr.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(UpstreamError{sys_error_text(errno)});
    // poll watches the cancel entry only when `cancel` >= 0. Otherwise p[1].revents stays at its
    // initial 0, so the cancel check below never fires.
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
    // The deadline is fixed once, so restarts after EINTR do not lengthen the wait. The time left
    // is clamped at 0, because a negative timeout would make poll wait forever.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(p, cancel >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      // Cancellation wins even when the connection completed in the same poll.
      if (n > 0 && p[1].revents != 0) return std::unexpected(UpstreamError{sys_error_text(ECANCELED)});
      if (n > 0) break;
      if (n == 0) return std::unexpected(UpstreamError{sys_error_text(ETIMEDOUT)});
      if (errno != EINTR) return std::unexpected(UpstreamError{sys_error_text(errno)});
    }
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded (for example
    // ECONNREFUSED).
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(UpstreamError{sys_error_text(err)});
  }
  // The socket is returned blocking, as promised above.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(UpstreamError{sys_error_text(errno)});
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::expected<UniqueFd, UpstreamError> connect_upstream(std::string_view host_text, std::uint16_t port,
                                                        std::span<const std::string> allow,
                                                        std::span<const std::string> exact, int cancel) {
  // The resolver reads a C string: a NUL would cut the name short.
  if (host_text.find('\0') != std::string_view::npos) return std::unexpected(UpstreamError{"host contains a NUL byte"});
  // Copied into a std::string because the C calls below need NUL-terminated text.
  const std::string host(host_text);

  std::vector<Address> addresses;
  if (auto literal = literal_address(host, port)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = resolve(host, port);
    if (!resolved) return std::unexpected(resolved.error());
    addresses = std::move(*resolved);
  }

  // Decided once per host, so the check covers every address it resolves to.
  const bool named = named_exactly(host, exact);
  std::optional<UpstreamError> last;
  for (const Address& addr : addresses) {
    if (!named && is_device_local(addr.get(), addr.length)) {
      log::warn(LOG_TARGET,
                "egress DROPPED: the host resolves to this device, and the grant does not name it exactly. "
                "Device-local services are behind the same decision as the rest of the network.",
                {{"host", host}, {"addr", addr.text()}, {"allow", join_hosts(allow)}});
      // Recording the drop means a host whose every address is dropped fails with "network
      // unreachable".
      last = UpstreamError{"network unreachable"};
      continue;
    }
    // Each address gets its own full timeout, so three unreachable addresses can take up to 45 s.
    auto connected = connect_with_timeout(addr, UPSTREAM_CONNECT_TIMEOUT, cancel);
    if (connected) return connected;
    // Each failure overwrites the one before, so the error returned is that of the last address
    // tried.
    last = connected.error();
  }
  if (last) return std::unexpected(*last);
  // Reached only when the resolver gave no usable IPv4 or IPv6 address.
  return std::unexpected(UpstreamError{"name resolved to no addresses"});
}

}  // namespace vesk::netgate
