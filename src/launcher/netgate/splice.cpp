// Two-way copy between sockets. Each direction moves bytes socket -> pipe ->
// socket with splice(2), so they never enter user space; where the kernel
// refuses that (a descriptor type without splice support) the direction
// falls back to read and send. SIGPIPE is blocked on the copying threads, so
// a peer that went away is an EPIPE error, never a signal that kills the
// launcher.
#include "launcher/netgate/splice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>

#include "launcher/netgate/socket_io.hpp"
#include "launcher/netgate/worker_threads.hpp"

namespace vesk::netgate {
namespace {

constexpr std::size_t PIPE_BYTES = 256 * 1024;
constexpr std::size_t COPY_BUFFER = 64 * 1024;

// read/send until end of stream or an error.
void copy_buffered(int from, int to) {
  std::array<char, COPY_BUFFER> buffer;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
}

// Copies `from` to `to` until end of stream or an error.
void copy_direction(int from, int to) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return copy_buffered(from, to);
  const UniqueFd pipe_read(pipe_fds[0]);
  const UniqueFd pipe_write(pipe_fds[1]);
  (void)::fcntl(pipe_write.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
  bool moved_any = false;
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, pipe_write.get(), nullptr, PIPE_BYTES, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && !moved_any) return copy_buffered(from, to);
    if (n <= 0) return;
    moved_any = true;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t w = ::splice(pipe_read.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      left -= static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

bool splice(UniqueFd a, UniqueFd b) {
  block_sigpipe();
  const int a_fd = a.get();
  const int b_fd = b.get();
  std::promise<void> forward_done;
  std::future<void> forward = forward_done.get_future();
  const bool started = run_detached([a_fd, b_fd, done = std::move(forward_done)]() mutable {
    copy_direction(a_fd, b_fd);
    ::shutdown(b_fd, SHUT_WR);
    done.set_value();
  });
  if (!started) return false;
  copy_direction(b_fd, a_fd);
  ::shutdown(a_fd, SHUT_WR);
  forward.wait();
  return true;
}

}  // namespace vesk::netgate
