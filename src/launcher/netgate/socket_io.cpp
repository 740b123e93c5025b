// Stream-socket helpers for the egress gate and relay.
#include "launcher/netgate/socket_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/sys_error.hpp"

namespace vesk::netgate {
namespace {

std::expected<sockaddr_un, int> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.empty() || native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos)
    return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  return addr;
}

}  // namespace

std::expected<UniqueFd, int> listen_unix(const std::filesystem::path& path, int backlog) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return fd;
}

std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, SocketError> recv_exact(int fd, std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SocketError{sys_error_text(errno)});
    }
    if (n == 0) return std::unexpected(SocketError{"failed to fill whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::optional<unsigned char>, SocketError> recv_byte(int fd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(SocketError{sys_error_text(errno)});
  }
}

std::expected<void, SocketError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SocketError{sys_error_text(errno)});
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vesk::netgate
