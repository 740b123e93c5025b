// Socket helpers of the egress gate and relay.
#include "launcher/netgate/socket_io.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace vesk::netgate {

void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::optional<std::uint8_t>, FdError> recv_byte(int fd) {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(FdError::system(errno));
  }
}

std::expected<std::size_t, FdError> recv_peek(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_PEEK);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(FdError::system(errno));
  }
}

std::chrono::milliseconds accept_error_pause(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return std::chrono::milliseconds{0};
    default:
      return std::chrono::milliseconds{100};
  }
}

}  // namespace vesk::netgate
