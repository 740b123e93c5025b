// What the gate and relay need on sockets beyond common/unix_socket: SIGPIPE
// blocked, the handshake timeouts, and reading without consuming.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/fd_io.hpp"

namespace vesk::netgate {

// Blocks SIGPIPE on the calling thread (threads it starts inherit that): a
// write to a peer that went away is then EPIPE, not a signal that ends the
// process. A SIGPIPE left pending on a thread is dropped when it exits.
void block_sigpipe();

// The pause of the accepting loop after accept(2) failed with `err`: none for
// errors of one connection (interruption, an aborted connection), about
// 100 ms for everything else (EMFILE, ENFILE, ENOBUFS, ENOMEM, ...), so a
// lasting failure cannot spin a core. Used by the gate and the in-sandbox
// relay (here, so that the executor image does not link the gate).
std::chrono::milliseconds accept_error_pause(int err);

// Sets the receive and send timeouts of the socket `fd`; zero removes them.
// Errors are errno values.
std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout);

// Receives one byte, retrying on interruption; nothing at end of stream.
std::expected<std::optional<std::uint8_t>, FdError> recv_byte(int fd);

// Waits for data and copies what has arrived (at most out.size() bytes)
// without taking it from the socket; 0 at end of stream.
std::expected<std::size_t, FdError> recv_peek(int fd, std::span<char> out);

}  // namespace vesk::netgate
