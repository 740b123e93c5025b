// Two-way copy between sockets on one thread: both sockets non-blocking,
// one poll(2) over whatever each direction waits for (its source to become
// readable, or its destination writable while bytes are in flight).
//
// Descriptors are what runs out first under many open tunnels (the sandbox
// allows 1024 per process), so a connection holds only its two sockets. A
// direction borrows a pipe only while bytes are in flight through it
// (socket -> pipe -> socket with splice(2), the bytes never enter user
// space) and hands it back, empty, to the process's pool of pipes. When no pipe can
// be had (MAX_PIPES are lent), or the kernel refuses to splice a descriptor
// type, the direction reads and writes through a buffer of its own instead.
#include "launcher/netgate/splice.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/unique_fd.hpp"
#include "launcher/netgate/socket_io.hpp"

namespace vesk::netgate {
namespace {

constexpr std::size_t PIPE_BYTES = 256 * 1024;
constexpr std::size_t COPY_BUFFER = 64 * 1024;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Every pipe of the process: at most MAX_PIPES, lent or spare.
class PipePool {
 public:
  // An empty pipe: a spare one, or a new one; nothing when all are lent or
  // none can be made.
  std::optional<Pipe> take() {
    std::lock_guard lock(mutex_);
    forget_after_fork();
    if (!spare_.empty()) {
      Pipe p = std::move(spare_.back());
      spare_.pop_back();
      return p;
    }
    if (existing_ >= MAX_PIPES) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    ++existing_;
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    (void)::fcntl(p.write.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
    return p;
  }
  // Takes back an empty pipe.
  void give(Pipe p) {
    std::lock_guard lock(mutex_);
    if (forget_after_fork()) {
      (void)p.read.release();
      (void)p.write.release();
      return;
    }
    spare_.push_back(std::move(p));
  }
  // Closes a pipe that still holds bytes.
  void discard(Pipe p) {
    std::lock_guard lock(mutex_);
    if (forget_after_fork()) {
      (void)p.read.release();
      (void)p.write.release();
      return;
    }
    p.read.reset();
    p.write.reset();
    --existing_;
  }

 private:
  // A child forked from the process that made the pipes (the relay is one)
  // may have closed their numbers, and they may name other descriptors by
  // now: the child forgets them, never closing or using them. True when the
  // pool was forgotten just now.
  bool forget_after_fork() {
    const pid_t self = ::getpid();
    if (owner_ == self) return false;
    const bool had_pipes = owner_ != 0;
    for (Pipe& p : spare_) {
      (void)p.read.release();
      (void)p.write.release();
    }
    spare_.clear();
    existing_ = 0;
    owner_ = self;
    return had_pipes;
  }

  std::mutex mutex_;
  std::vector<Pipe> spare_;
  int existing_ = 0;
  pid_t owner_ = 0;  // the process the pipes belong to
};

// Never destroyed: copying threads of the relay may still run while the
// process exits.
PipePool& pipes() {
  static PipePool* pool = new PipePool;
  return *pool;
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// One direction of the copy: from -> to.
class Direction {
 public:
  Direction(int from, int to) : from_(from), to_(to) {}

  bool done() const { return done_; }
  // What to poll for: the source readable while nothing is in flight, the
  // destination writable while something is.
  pollfd wanted() const { return in_flight() ? pollfd{to_, POLLOUT, 0} : pollfd{from_, POLLIN, 0}; }

  // Moves what can be moved now without blocking.
  void step() {
    if (done_) return;
    if (!in_flight() && !fill()) return;
    drain();
  }

  // Ends the direction: the destination learns that nothing more comes.
  void finish() {
    if (done_) return;
    done_ = true;
    ::shutdown(to_, SHUT_WR);
    // A pipe with bytes still in it is closed, never lent again.
    if (pipe_ && pending_ > 0) pipes().discard(std::move(*pipe_));
    release_pipe();
  }

 private:
  bool in_flight() const { return pending_ > 0; }

  // Reads from the source into the pipe (or the buffer). False when there
  // was nothing to move (would block, or the direction ended).
  bool fill() {
    if (!buffered_) {
      if (!pipe_) pipe_ = pipes().take();
      if (pipe_) {
        for (;;) {
          const ssize_t n =
              ::splice(from_, nullptr, pipe_->write.get(), nullptr, PIPE_BYTES, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n > 0) {
            pending_ = static_cast<std::size_t>(n);
            moved_any_ = true;
            return true;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && would_block(errno)) {
            release_pipe();
            return false;
          }
          if (n < 0 && errno == EINVAL && !moved_any_) {
            buffered_ = true;
            release_pipe();
            break;
          }
          finish();  // end of stream, or an error
          return false;
        }
      }
    }
    // Without a pipe: through the buffer.
    if (!buffer_) buffer_ = std::make_unique<std::array<char, COPY_BUFFER>>();
    for (;;) {
      const ssize_t n = ::read(from_, buffer_->data(), buffer_->size());
      if (n > 0) {
        pending_ = static_cast<std::size_t>(n);
        offset_ = 0;
        moved_any_ = true;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) return false;
      finish();
      return false;
    }
  }

  // Writes what is in flight to the destination, as much as it takes now.
  void drain() {
    while (pending_ > 0) {
      ssize_t n;
      if (pipe_) {
        n = ::splice(pipe_->read.get(), nullptr, to_, nullptr, pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else {
        n = ::send(to_, buffer_->data() + offset_, pending_, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(to_, buffer_->data() + offset_, pending_);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) return;
      if (n <= 0) {
        finish();
        return;
      }
      pending_ -= static_cast<std::size_t>(n);
      offset_ += static_cast<std::size_t>(n);
    }
    release_pipe();
  }

  void release_pipe() {
    if (pipe_ && pending_ == 0) pipes().give(std::move(*pipe_));
    pipe_.reset();
  }

  int from_;
  int to_;
  bool done_ = false;
  bool buffered_ = false;   // the kernel refused to splice these descriptors
  bool moved_any_ = false;  // (a refusal after the first bytes is an error)
  std::optional<Pipe> pipe_;
  std::unique_ptr<std::array<char, COPY_BUFFER>> buffer_;
  std::size_t pending_ = 0;  // bytes read but not yet written
  std::size_t offset_ = 0;   // where they start in the buffer
};

}  // namespace

void splice(int a, int b, int cancel) {
  if (!set_nonblocking(a) || !set_nonblocking(b)) return;
  Direction forward(a, b);
  Direction backward(b, a);
  std::array<Direction*, 2> directions = {&forward, &backward};
  for (;;) {
    std::array<pollfd, 3> wait{};
    std::array<Direction*, 3> owner{};
    nfds_t count = 0;
    for (Direction* d : directions) {
      if (d->done()) continue;
      owner[count] = d;
      wait[count++] = d->wanted();
    }
    if (count == 0) return;
    const nfds_t watched = count;
    if (cancel >= 0) wait[count++] = pollfd{cancel, POLLIN, 0};
    const int ready = ::poll(wait.data(), count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (cancel >= 0 && wait[watched].revents != 0) return;
    for (nfds_t i = 0; i < watched; ++i) {
      if (wait[i].revents != 0) owner[i]->step();
    }
  }
}

}  // namespace vesk::netgate
