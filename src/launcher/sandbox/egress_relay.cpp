// The in-sandbox egress relay: listener, double fork into relay processes
// that share the listener, descriptor sweep, and the accept loop of each
// process with one thread per connection and a budget of descriptors. The
// executor is single-threaded when it forks, so the relay may start threads
// freely.
#include "launcher/sandbox/egress_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/sys_error.hpp"
#include "common/unix_socket.hpp"
#include "launcher/netgate/socket_io.hpp"
#include "launcher/netgate/splice.hpp"
#include "launcher/netgate/worker_threads.hpp"

namespace vesk::sandbox {

namespace {

// Room for a burst of connects (an app opening many at once): a SYN that
// finds the queue full is dropped and retried only a second later.
constexpr int RELAY_BACKLOG = 4096;

// Closes every descriptor above 2 except `keep`.
bool close_all_but(int keep) {
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) return false;
  return ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) == 0;
}

void relay_connection(UniqueFd client, const std::string& gate_path) {
  // Small writes (a reply head, then its body) go out at once, not after an ACK.
  const int one = 1;
  (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto gate = connect_unix(gate_path);
  if (!gate) {
    // (No descriptor for the gate, or no gate: the client gets a reset.)
    const linger reset{1, 0};
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  netgate::splice(client.get(), gate->get());
}

}  // namespace

std::expected<UniqueFd, int> listen_relay(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), RELAY_BACKLOG) != 0) return std::unexpected(errno);
  return fd;
}

namespace {

// What the relay processes share (in memory mapped before they are forked):
// how many there are and how many of them have no room for one more
// connection.
struct Shared {
  std::atomic<int> processes{0};
  std::atomic<int> full{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");

// The connections of this relay process, against its descriptor budget.
class Budget {
 public:
  Budget(Shared& shared, int capacity) : shared_(shared), capacity_(capacity) {}

  bool has_room() {
    std::lock_guard lock(mutex_);
    return open_ < capacity_;
  }
  void opened() {
    std::lock_guard lock(mutex_);
    if (++open_ == capacity_) shared_.full.fetch_add(1);
  }
  void closed() {
    {
      std::lock_guard lock(mutex_);
      if (open_-- == capacity_) shared_.full.fetch_sub(1);
    }
    room_.notify_one();
  }
  // Waits up to `timeout` for room in this process.
  void wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    room_.wait_for(lock, timeout, [&] { return open_ < capacity_; });
  }

 private:
  Shared& shared_;
  const int capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  int open_ = 0;
};

// How often a full relay process looks again whether a sibling has room.
constexpr std::chrono::milliseconds FULL_RECHECK{50};

// Descriptors a relay process keeps besides its connections: 0-2, the
// listener, the spare, the pipes of splice, and a few for the moment.
constexpr int RESERVED_DESCRIPTORS = 3 + 1 + 1 + 2 * netgate::MAX_PIPES + 4;

// Connections one relay process takes (two descriptors each).
int relay_capacity() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) nofile.rlim_cur = 1024;
  const long usable = std::min<long>(static_cast<long>(nofile.rlim_cur), 1 << 20) - RESERVED_DESCRIPTORS;
  return static_cast<int>(std::max<long>(usable / 2, 1));
}

// Accepts the next connection and resets it at once (every relay process is full).
void shed_next(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(FULL_RECHECK.count())) != 1) return;
  UniqueFd shed(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!shed) return;
  const linger reset{1, 0};
  (void)::setsockopt(shed.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// One relay process: accepts while it has room, leaves the connections to
// its siblings while it has none, and resets them when no process has room.
[[noreturn]] void run_relay_process(UniqueFd listener, const std::string& gate_path, Shared& shared) {
  netgate::block_sigpipe();
  netgate::SpareDescriptor spare;
  // Never destroyed: connection threads use it until the process ends.
  Budget& budget = *new Budget(shared, relay_capacity());
  for (;;) {
    if (!budget.has_room()) {
      if (shared.full.load() >= shared.processes.load()) {
        shed_next(listener.get());
      } else {
        budget.wait_for_room(FULL_RECHECK);
      }
      continue;
    }
    auto accepted = netgate::accept_or_shed(listener.get(), spare);
    if (!accepted) {
      const auto pause = netgate::accept_error_pause(accepted.error());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      continue;
    }
    UniqueFd client = std::move(*accepted);
    if (!client) continue;  // shed: every descriptor is in use
    budget.opened();
    const bool started = netgate::run_detached([client = std::move(client), &gate_path, &budget]() mutable {
      relay_connection(std::move(client), gate_path);
      budget.closed();
    });
    if (!started) {
      // No thread for this one: it was dropped; give the system a moment.
      budget.closed();
      std::this_thread::sleep_for(netgate::LASTING_ERROR_PAUSE);
    }
  }
}

}  // namespace

void run_egress_relay(UniqueFd listener, const std::string& gate_path) {
  static Shared alone;
  alone.processes.store(1);
  run_relay_process(std::move(listener), gate_path, alone);
}

std::optional<pid_t> start_egress_relay(const std::string& gate_path, std::uint16_t port,
                                        void (*say)(std::string_view)) {
  auto listener = listen_relay(port);
  if (!listener) {
    say("egress relay stopped: " + sys_error_text(listener.error()));
    return std::nullopt;
  }
  void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    say("could not fork the egress relay: " + sys_error_text(errno));
    return std::nullopt;
  }
  Shared* shared = new (page) Shared;
  // The relay's process group travels back through this pipe from the first child.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    say("could not fork the egress relay: " + sys_error_text(errno));
    ::munmap(page, sizeof(Shared));
    return std::nullopt;
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t first = ::fork();
  if (first < 0) {
    say("could not fork the egress relay: " + sys_error_text(errno));
    ::munmap(page, sizeof(Shared));
    return std::nullopt;
  }
  if (first == 0) {
    // Forked twice: this child exits once the relay processes are forked,
    // so they become children of the sandbox's init, not of the app this
    // process is about to become (an app waiting for any child of its own
    // must not find the relay). They form one process group.
    pid_t group = 0;
    for (int i = 0; i < RELAY_PROCESSES; ++i) {
      shared->processes.fetch_add(1);
      const pid_t relay = ::fork();
      if (relay < 0) {
        shared->processes.fetch_sub(1);
        if (i == 0) {
          say("could not fork the egress relay: " + sys_error_text(errno));
          std::_Exit(1);
        }
        break;
      }
      if (relay == 0) {
        (void)::setpgid(0, group);
        // The launcher passes the signals it gets on to every child of the
        // sandbox's init, and the relay is one of them: it must not end
        // while the app goes on (SIGUSR1's default is to end the process).
        // It ends with the sandbox, when the init does.
        for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
        if (!close_all_but(listener->get())) {
          say("egress relay stopped: " + sys_error_text(errno));
          shared->processes.fetch_sub(1);
          std::_Exit(0);
        }
        run_relay_process(std::move(*listener), gate_path, *shared);
      }
      (void)::setpgid(relay, group);  // (both sides: whichever runs first)
      if (group == 0) group = relay;
    }
    (void)!::write(report_write.get(), &group, sizeof group);
    std::_Exit(0);
  }
  report_write.reset();
  ::munmap(page, sizeof(Shared));
  pid_t relay = -1;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &relay, sizeof relay);
  } while (got < 0 && errno == EINTR);
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof relay)) return std::nullopt;
  say("egress relay on 127.0.0.1:" + std::to_string(port) + " → " + gate_path);
  return relay;
}

}  // namespace vesk::sandbox
