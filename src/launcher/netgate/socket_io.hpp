// What the gate needs on a client socket beyond common/unix_socket: the
// handshake timeouts, and reading without consuming.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/fd_io.hpp"

namespace vesk::netgate {

// Sets the receive and send timeouts of the socket `fd`; zero removes them.
// Errors are errno values.
std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout);

// Receives one byte, retrying on interruption; nothing at end of stream.
std::expected<std::optional<std::uint8_t>, FdError> recv_byte(int fd);

// Waits for data and copies what has arrived (at most out.size() bytes)
// without taking it from the socket; 0 at end of stream.
std::expected<std::size_t, FdError> recv_peek(int fd, std::span<char> out);

}  // namespace vesk::netgate
