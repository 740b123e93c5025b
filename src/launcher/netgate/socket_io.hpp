// What the gate and relay need on sockets beyond common/unix_socket: SIGPIPE
// blocked, the handshake timeouts, reading without consuming, and accepting
// when the descriptors have run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace vesk::netgate {

// Blocks SIGPIPE on the calling thread (threads it starts inherit that): a
// write to a peer that went away is then EPIPE, not a signal that ends the
// process. A SIGPIPE left pending on a thread is dropped when it exits.
void block_sigpipe();

// How long an accepting loop rests after a failure that may last.
inline constexpr std::chrono::milliseconds LASTING_ERROR_PAUSE{100};

// The pause of the accepting loop after accept(2) failed with `err`: none for
// errors of one connection (interruption, an aborted connection, one taken
// by another acceptor), LASTING_ERROR_PAUSE for everything else (EMFILE,
// ENFILE, ENOBUFS, ENOMEM, ...), so a lasting failure cannot spin a core.
// Used by the gate and the in-sandbox relay (here, so that the executor
// image does not link the gate).
std::chrono::milliseconds accept_error_pause(int err);

// Sets the receive and send timeouts of the socket `fd`; zero removes them.
// Errors are errno values.
std::expected<void, int> set_io_timeouts(int fd, std::chrono::seconds timeout);

// Sets O_NONBLOCK on `fd`; false when that fails.
bool set_nonblocking(int fd);

// Receives one byte, retrying on interruption; nothing at end of stream.
std::expected<std::optional<std::uint8_t>, FdError> recv_byte(int fd);

// Waits for data and copies what has arrived (at most out.size() bytes)
// without taking it from the socket; 0 at end of stream.
std::expected<std::size_t, FdError> recv_peek(int fd, std::span<char> out);

// A descriptor held in reserve for the moment all others are in use.
class SpareDescriptor {
 public:
  SpareDescriptor() { reserve(); }
  // Takes a descriptor into reserve when none is held; false when none is free.
  bool reserve();
  // Gives the reserved descriptor back, so that one more can be opened.
  void release() { fd_.reset(); }
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// Waits for the next connection on the non-blocking listening socket
// `listener` and accepts it, close-on-exec. When the process has no descriptor left for it (EMFILE, ENFILE), the
// connection would wait in the backlog until one is free, its client hanging
// all that while; instead the spare descriptor is given up, the connection
// accepted with it and reset at once (the client gets an error now), and the
// spare taken back. Such a shed connection comes back as an empty
// descriptor. Errors are errno values (EAGAIN when another acceptor took
// the connection).
std::expected<UniqueFd, int> accept_or_shed(int listener, SpareDescriptor& spare);

}  // namespace vesk::netgate
