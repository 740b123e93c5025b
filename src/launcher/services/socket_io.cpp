/*
 * Unix stream socket helpers for the service connections. connect_unix checks that the path fits
 * in a zeroed sockaddr_un, opens a close-on-exec socket and connects. send_all and recv_exact loop
 * until every byte has moved. All three return errno values and retry calls cut short by a signal.
 */
#include "launcher/services/socket_io.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace vesk::services {

std::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path must leave at least one zero byte of the zeroed sun_path after it, so it stays
  // terminated. An empty path or one with an embedded NUL gets the same ENAMETOOLONG.
  if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    return std::unexpected(ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on in the background; asking again
    // reports it as in progress or done.
    if (errno == EISCONN) break;
    if (errno != EINTR && errno != EALREADY) return std::unexpected(errno);
  }
  return fd;
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A short send only
    // advances the view, and the rest goes out on the next pass.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> recv_exact(int fd, void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Zero from recv means the peer closed. It becomes ENODATA even after a partial read, because
    // the bytes already stored do not make the full count.
    if (n == 0) return std::unexpected(ENODATA);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vesk::services
