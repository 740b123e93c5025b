// Unix-domain sockets. Every descriptor is created with SOCK_CLOEXEC in the
// same call, so no child spawned meanwhile by another thread inherits it.
// Paths are copied into sun_path with room for its terminating NUL.
#include "common/unix_socket.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys_error.hpp"

namespace vesk {

namespace {

// Builds the address `listen_unix` and `connect_unix` bind or connect to. An empty path, or one
// holding a NUL byte, is refused with EINVAL. Because `addr` starts zeroed and the longest
// accepted path is one byte shorter than sun_path, the byte after the copied path is always a
// terminating zero.
std::expected<sockaddr_un, SocketError> address_of(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(SocketError::system(EINVAL));
  if (path.size() > max_socket_path_length()) return std::unexpected(SocketError::path_too_long(path.size()));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The UniqueFd closes the socket on every later error return of its callers, so a failed bind or
// connect leaves no open descriptor.
std::expected<UniqueFd, SocketError> stream_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(SocketError::system(errno));
  return fd;
}

}  // namespace

// For Kind::PathTooLong the text is built from `length`; any other kind is formatted from `err`.
std::string SocketError::message() const {
  if (kind == Kind::PathTooLong) {
    return "socket path is " + std::to_string(length) + " bytes long, more than the " +
           std::to_string(max_socket_path_length()) + " a Unix socket address holds";
  }
  return sys_error_text(err);
}

std::size_t max_socket_path_length() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

// The path is checked before a socket exists, so a bad path never creates one. The address is
// passed with the full struct size, not the path length.
std::expected<UniqueFd, SocketError> listen_unix(std::string_view path, int backlog) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = stream_socket();
  // Passes the socket error up unchanged, because the result types are the same.
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(SocketError::system(errno));
  }
  if (::listen(fd->get(), backlog) != 0) return std::unexpected(SocketError::system(errno));
  return fd;
}

std::expected<UniqueFd, SocketError> connect_unix(std::string_view path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = stream_socket();
  if (!fd) return fd;
  // A Unix-domain connect interrupted by a signal has not connected, so it
  // can simply be made again.
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINTR) return std::unexpected(SocketError::system(errno));
  }
  return fd;
}

// The peer's address is not asked for. An interrupted accept4 is retried; any other failure is
// returned.
std::expected<UniqueFd, SocketError> accept_cloexec(int fd) {
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return UniqueFd(conn);
    if (errno != EINTR) return std::unexpected(SocketError::system(errno));
  }
}

std::expected<std::pair<UniqueFd, UniqueFd>, SocketError> socket_pair(int type) {
  int fds[2];
  // The close-on-exec flag is added to whatever `type` the caller asks for, in the same call.
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(SocketError::system(errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// A short send moves the view past what was sent and loops. For example, 10 bytes with a first
// send of 4 leave 6 for the next call. EINTR retries without skipping any bytes.
std::expected<void, FdError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A return of 0 means the peer closed before `out` was full. That is EndOfStream, even though the
// bytes already received stay at the front of `out`.
std::expected<void, FdError> recv_exact(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    if (n == 0) return std::unexpected(FdError::end_of_stream());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vesk
