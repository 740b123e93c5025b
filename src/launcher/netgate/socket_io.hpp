// Blocking stream-socket helpers of the egress gate and relay: Unix socket
// listen and connect, accept, whole-buffer send and receive, and the
// handshake timeouts. Every descriptor is close-on-exec; sends never raise
// SIGPIPE. (To be folded into common/unix_socket once that exists.)
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vesk::netgate {

// A failed socket operation: the text of the system error, or of the early
// end of stream.
struct SocketError {
  std::string text;
  const std::string& message() const { return text; }
};

// A Unix stream listener bound at `path` (which must not exist).
std::expected<UniqueFd, int> listen_unix(const std::filesystem::path& path, int backlog);

// A Unix stream socket connected to `path`.
std::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path);

// Sets the receive and send timeouts of `fd`; zero removes them.
std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout);

// Receives exactly out.size() bytes, retrying on interruption. End of stream
// first is the error "failed to fill whole buffer".
std::expected<void, SocketError> recv_exact(int fd, std::span<unsigned char> out);

// Receives one byte; nothing at end of stream.
std::expected<std::optional<unsigned char>, SocketError> recv_byte(int fd);

// Sends all of `data` with MSG_NOSIGNAL, retrying on interruption.
std::expected<void, SocketError> send_all(int fd, std::string_view data);

}  // namespace vesk::netgate
