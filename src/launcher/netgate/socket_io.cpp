// Socket helpers of the egress gate and relay.
#include "launcher/netgate/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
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

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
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

bool SpareDescriptor::reserve() {
  if (!fd_) fd_.reset(::eventfd(0, EFD_CLOEXEC));
  return static_cast<bool>(fd_);
}

std::expected<UniqueFd, int> accept_or_shed(int listener, SpareDescriptor& spare) {
  spare.reserve();
  // Wait in poll, not in accept: a blocked accept holds a descriptor number
  // from before the wait, so running out would show only on the call after.
  pollfd ready{listener, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (client) return client;
  const int err = errno;
  if ((err != EMFILE && err != ENFILE) || !spare.held()) return std::unexpected(err);
  spare.release();
  UniqueFd shed(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const int shed_err = errno;
  if (shed) {
    // A reset rather than an orderly end: the client learns at once that
    // nothing will serve this connection.
    const linger reset{1, 0};
    (void)::setsockopt(shed.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shed.reset();
  }
  spare.reserve();
  if (!shed) return std::unexpected(shed_err);
  return UniqueFd();
}

std::chrono::milliseconds accept_error_pause(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      return std::chrono::milliseconds{0};
    default:
      return LASTING_ERROR_PAUSE;
  }
}

}  // namespace vesk::netgate
