// One client connection of the egress gate, SOCKS5 or HTTP: the input is
// everything the client sends before it shuts its side down. The allow
// list is empty, so no request ever leads to an upstream connection.
#include <sys/socket.h>

#include "common/unique_fd.hpp"
#include "fuzz/fuzz_support.hpp"
#include "launcher/netgate/egress_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  // All of it must fit in the socket buffer: nobody reads while we write.
  if (size > 65536) return 0;
  int pair[2];
  VESK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  UniqueFd client(pair[0]);
  UniqueFd gate(pair[1]);
  const int buffer = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const auto n = ::send(client.get(), data + sent, size - sent, MSG_NOSIGNAL);
    VESK_FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);
  if (auto served = netgate::handle_gate_connection(gate.get(), {}, {}); !served) (void)served.error().message();
  return 0;
}
