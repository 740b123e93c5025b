// Unix-domain stream sockets: listening, connecting and accepting with
// close-on-exec descriptors, whole-buffer send and receive, and connected
// pairs. Sends never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace vesk {

// Why a socket could not be made, bound or connected.
struct SocketError {
  enum class Kind {
    System,       // a system call failed with `err`
    PathTooLong,  // the path of `length` bytes does not fit a socket address
  };
  Kind kind = Kind::System;
  int err = 0;
  std::size_t length = 0;

  static SocketError system(int err) { return {Kind::System, err, 0}; }
  static SocketError path_too_long(std::size_t length) { return {Kind::PathTooLong, 0, length}; }

  // System: "<strerror> (os error N)"; PathTooLong: "socket path is N bytes
  // long, more than the 107 a Unix socket address holds".
  std::string message() const;
};

// The longest path a Unix socket address holds (sun_path less its NUL).
std::size_t max_socket_path_length();

// A stream socket bound to the file `path` and listening with `backlog`
// pending connections; an existing file at `path` is EADDRINUSE (the caller
// decides whether to remove it).
[[nodiscard]] std::expected<UniqueFd, SocketError> listen_unix(std::string_view path, int backlog);

// A stream socket connected to the listening socket at `path`.
std::expected<UniqueFd, SocketError> connect_unix(std::string_view path);

// The next connection waiting on the listening socket `fd`, close-on-exec.
std::expected<UniqueFd, SocketError> accept_cloexec(int fd);

// Two connected sockets of `type` (SOCK_STREAM by default), both close-on-exec.
std::expected<std::pair<UniqueFd, UniqueFd>, SocketError> socket_pair(int type = SOCK_STREAM);

// Sends all of `data` on the socket `fd` (MSG_NOSIGNAL: a closed peer is
// EPIPE, not a signal).
[[nodiscard]] std::expected<void, FdError> send_all(int fd, std::string_view data);

// Fills all of `out` from the socket `fd`; EndOfStream when the peer closes first.
[[nodiscard]] std::expected<void, FdError> recv_exact(int fd, std::span<std::uint8_t> out);

}  // namespace vesk
