// The egress gate: start and stop, the accepting loop, and the protocol of
// one client connection (SOCKS5 CONNECT subset, HTTP/1.1 proxy). Replies
// are written with MSG_NOSIGNAL and every gate thread blocks SIGPIPE, so an
// app that hangs up early cannot kill the launcher.
#include "launcher/netgate/egress_gate.hpp"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

#include "common/dir_check.hpp"
#include "common/log.hpp"
#include "common/private_dir.hpp"
#include "common/sys_error.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_policy.hpp"
#include "launcher/netgate/http_head.hpp"
#include "launcher/netgate/socket_io.hpp"
#include "launcher/netgate/splice.hpp"
#include "launcher/netgate/upstream.hpp"

namespace vesk::netgate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = log_target::NETGATE;
constexpr int LISTEN_BACKLOG = 128;
constexpr rlim_t GATE_DESCRIPTORS = 4096;

constexpr unsigned char SOCKS_VERSION = 5;
constexpr unsigned char SOCKS_CONNECT = 1;
constexpr unsigned char SOCKS_SUCCEEDED = 0x00;
constexpr unsigned char SOCKS_HOST_UNREACHABLE = 0x04;
constexpr unsigned char SOCKS_COMMAND_NOT_SUPPORTED = 0x07;
constexpr unsigned char SOCKS_ADDRESS_TYPE_NOT_SUPPORTED = 0x08;
constexpr unsigned char SOCKS_ATYP_IPV4 = 1;
constexpr unsigned char SOCKS_ATYP_DOMAIN = 3;
constexpr unsigned char SOCKS_ATYP_IPV6 = 4;

constexpr std::string_view HTTP_BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view HTTP_BAD_GATEWAY =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view HTTP_ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

using Result = std::expected<void, GateConnectionError>;

std::unexpected<GateConnectionError> fail(std::string text) {
  return std::unexpected(GateConnectionError{std::move(text)});
}
std::unexpected<GateConnectionError> fail(const FdError& e) {
  return fail(e.message());
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

Result send_text(int fd, std::string_view text) {
  if (auto sent = send_all(fd, text); !sent) return fail(sent.error());
  return {};
}

Result socks_reply(int fd, unsigned char code) {
  const std::array<char, 10> reply = {SOCKS_VERSION, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
  return send_text(fd, std::string_view(reply.data(), reply.size()));
}

void log_denied(const std::string& host, std::uint16_t port, std::span<const std::string> allow) {
  log::warn(LOG_TARGET, "egress DENIED: the app asked for a host it was not granted",
            {{"host", host}, {"port", std::to_string(port)}, {"allow", join_hosts(allow)}});
}

void log_upstream_failed(const std::string& host, const UpstreamError& error) {
  log::warn(LOG_TARGET, "egress allowed but upstream connect failed", {{"host", host}, {"error", error.text}});
}

// One client connection: its socket and what decides where it may go.
struct Client {
  int fd;
  std::span<const std::string> allow;
  std::span<const std::string> exact;
  int cancel;
};

// Hands the client over to the tunnel: handshake timeouts off, then copy.
Result open_tunnel(const Client& client, UniqueFd upstream) {
  if (auto cleared = set_io_timeouts(client.fd, std::chrono::seconds{0}); !cleared)
    return fail(sys_error_text(cleared.error()));
  splice(client.fd, upstream.get(), client.cancel);
  return {};
}

Result serve_socks5(const Client& client) {
  const int fd = client.fd;
  const auto allow = client.allow;
  std::array<std::uint8_t, 255> methods{};
  std::uint8_t count = 0;
  if (auto r = recv_exact(fd, {&count, 1}); !r) return fail(r.error());
  if (auto r = recv_exact(fd, {methods.data(), count}); !r) return fail(r.error());
  // "No authentication" whatever the client offered: the gate's peer check
  // is the socket itself.
  if (auto r = send_text(fd, std::string_view("\x05\x00", 2)); !r) return r;

  std::array<std::uint8_t, 4> request{};
  if (auto r = recv_exact(fd, request); !r) return fail(r.error());
  const auto [version, command, reserved, address_type] = request;
  (void)reserved;
  if (version != SOCKS_VERSION) return fail("bad SOCKS version");
  if (command != SOCKS_CONNECT) {
    if (auto r = socks_reply(fd, SOCKS_COMMAND_NOT_SUPPORTED); !r) return r;
    return fail("SOCKS5 command " + hex_byte(command) + " is not CONNECT");
  }

  std::string host;
  if (address_type == SOCKS_ATYP_IPV4 || address_type == SOCKS_ATYP_IPV6) {
    std::array<std::uint8_t, 16> raw{};
    const std::size_t size = address_type == SOCKS_ATYP_IPV4 ? 4 : 16;
    if (auto r = recv_exact(fd, {raw.data(), size}); !r) return fail(r.error());
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address_type == SOCKS_ATYP_IPV4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
    host = text;
  } else if (address_type == SOCKS_ATYP_DOMAIN) {
    std::uint8_t length = 0;
    if (auto r = recv_exact(fd, {&length, 1}); !r) return fail(r.error());
    host.resize(length);
    if (auto r = recv_exact(fd, {reinterpret_cast<std::uint8_t*>(host.data()), length}); !r) return fail(r.error());
    if (!is_valid_utf8(host)) return fail("domain is not UTF-8");
  } else {
    if (auto r = socks_reply(fd, SOCKS_ADDRESS_TYPE_NOT_SUPPORTED); !r) return r;
    return fail("unknown SOCKS5 address type " + hex_byte(address_type));
  }
  std::array<std::uint8_t, 2> port_bytes{};
  if (auto r = recv_exact(fd, port_bytes); !r) return fail(r.error());
  const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);

  if (!host_allowed(host, allow)) {
    log_denied(host, port, allow);
    return socks_reply(fd, SOCKS_HOST_UNREACHABLE);
  }
  auto upstream = connect_upstream(host, port, allow, client.exact, client.cancel);
  if (!upstream) {
    log_upstream_failed(host, upstream.error());
    return socks_reply(fd, SOCKS_HOST_UNREACHABLE);
  }
  log::info(LOG_TARGET, "egress allowed", {{"host", host}, {"port", std::to_string(port)}});
  if (auto r = socks_reply(fd, SOCKS_SUCCEEDED); !r) return r;
  return open_tunnel(client, std::move(*upstream));
}

Result serve_http(const Client& client, unsigned char first) {
  const int fd = client.fd;
  const auto allow = client.allow;
  // Nothing after the head is consumed here, so the tunnel starts exactly at
  // the first byte after it: each round peeks at what has arrived and takes
  // only the bytes up to the end of the head.
  std::string head(1, static_cast<char>(first));
  std::array<char, MAX_HTTP_HEAD> peeked;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= MAX_HTTP_HEAD) return fail("HTTP proxy request head too large");
    auto arrived = recv_peek(fd, {peeked.data(), MAX_HTTP_HEAD - head.size()});
    if (!arrived) return fail(arrived.error());
    if (*arrived == 0) break;
    const std::string_view fresh(peeked.data(), *arrived);
    const std::size_t tail = std::min<std::size_t>(head.size(), 3);
    const std::string window = head.substr(head.size() - tail) + std::string(fresh);
    const auto end = window.find("\r\n\r\n");
    const std::size_t take = end == std::string::npos ? fresh.size() : end + 4 - tail;
    if (auto r = recv_exact(fd, {reinterpret_cast<std::uint8_t*>(peeked.data()), take}); !r) return fail(r.error());
    head.append(peeked.data(), take);
  }
  if (!is_valid_utf8(head)) return fail("HTTP proxy request is not UTF-8");

  auto request = parse_proxy_head(head);
  if (!request) {
    if (auto r = send_text(fd, HTTP_BAD_REQUEST); !r) return r;
    return fail("HTTP proxy request could not be parsed");
  }
  const Authority& target = request->target;
  if (!host_allowed(target.host, allow)) {
    log_denied(target.host, target.port, allow);
    return send_text(fd, HTTP_BAD_GATEWAY);
  }
  auto upstream = connect_upstream(target.host, target.port, allow, client.exact, client.cancel);
  if (!upstream) {
    log_upstream_failed(target.host, upstream.error());
    return send_text(fd, HTTP_BAD_GATEWAY);
  }
  log::info(
      LOG_TARGET, "egress allowed",
      {{"host", target.host}, {"port", std::to_string(target.port)}, {"tunnel", request->tunnel ? "true" : "false"}});
  if (request->tunnel) {
    if (auto r = send_text(fd, HTTP_ESTABLISHED); !r) return r;
  } else if (auto sent = send_all(upstream->get(), request->upstream_head); !sent) {
    return fail(sent.error());
  }
  return open_tunnel(client, std::move(*upstream));
}

// Raises this process's soft limit of open descriptors towards
// GATE_DESCRIPTORS, as far as the hard limit allows. A tunnel costs the gate
// two descriptors, and a desktop session's usual soft limit (1024) would
// hold only some 500 of the tunnels the relay carries. The sandbox is
// spawned with limits of its own.
void raise_descriptor_limit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= GATE_DESCRIPTORS) return;
  nofile.rlim_cur = std::min<rlim_t>(GATE_DESCRIPTORS, nofile.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &nofile);
}

// True when the connected peer runs as this launcher's user.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid() || cred.uid == ::geteuid();
}

GateStartError socket_dir_error(const fs::path& dir, int err) {
  return GateStartError{"creating the gate socket directory " + display_path(dir) + ": " + sys_error_text(err)};
}

// Creates the missing directories above `socket`, private to the user.
std::expected<void, GateStartError> create_socket_dir(const fs::path& socket) {
  const fs::path dir = socket.parent_path();
  if (auto made = make_private_dir(dir, ParentDirs::Create); !made) {
    return std::unexpected(socket_dir_error(dir, made.error().err));
  }
  return {};
}

}  // namespace

namespace {

// The gate's connection threads, owned here and joined by stop(). A thread
// that finished a connection waits a while (IDLE_KEEP) for the next one,
// so that a burst of short connections does not start a thread for each:
// on a busy machine a new thread waits longer for a core than one that
// wakes up. Each worker owns the client socket it serves until it is done
// with it, so that stop() can shut the socket down without racing its
// close (a closed number may already name another descriptor).
class Connections {
 public:
  explicit Connections(std::function<void(int)> serve) : serve_(std::move(serve)) {}

  // Serves `client` on an idle worker, or on a new one; false when no
  // thread can be started.
  bool start(UniqueFd client) {
    std::lock_guard lock(mutex_);
    if (idle_ > waiting_.size()) {
      waiting_.push_back(std::move(client));
      wake_.notify_one();
      return true;
    }
    Worker& worker = workers_.emplace_back();
    worker.client = std::move(client);
    try {
      worker.thread = std::thread([this, &worker] { work(worker); });
    } catch (const std::system_error&) {
      workers_.pop_back();
      return false;
    }
    return true;
  }

  // Shuts every client socket down (its worker sees the end of its
  // connection), ends the idle workers and waits for every thread.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting_.clear();
      for (Worker& w : workers_) {
        if (w.client) ::shutdown(w.client.get(), SHUT_RDWR);
        threads.push_back(std::move(w.thread));
      }
      wake_.notify_all();
    }
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    workers_.clear();
  }

 private:
  static constexpr std::chrono::seconds IDLE_KEEP{10};

  struct Worker {
    UniqueFd client;  // the connection being served
    std::thread thread;
    bool done = false;
  };

  void work(Worker& self) {
    block_sigpipe();
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mutex_);
      while (self.client) {
        const int fd = self.client.get();
        lock.unlock();
        serve_(fd);
        lock.lock();
        // Closed now: the client sees the end at once.
        self.client.reset();
        if (stopping_) break;
        ++idle_;
        wake_.wait_for(lock, IDLE_KEEP, [&] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (!stopping_ && !waiting_.empty()) {
          self.client = std::move(waiting_.front());
          waiting_.pop_front();
        }
      }
      self.done = true;
      // Join the workers that ended before this one (stop() joins the rest).
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (&*it != &self && it->done && it->thread.joinable()) {
          ended.push_back(std::move(it->thread));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::thread& t : ended) t.join();
  }

  const std::function<void(int)> serve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UniqueFd> waiting_;  // accepted, for the next idle worker
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::list<Worker> workers_;  // stable addresses: each thread holds its entry
};

}  // namespace

struct GateHandle::Running {
  UniqueFd listener;
  std::atomic<bool> stop{false};
  UniqueFd cancel;  // an eventfd, readable once the gate stops
  std::vector<std::string> allow;
  std::vector<std::string> exact;
  Connections connections{[this](int client) {
    auto served = handle_gate_connection(client, allow, exact, cancel.get());
    if (!served) log::debug(LOG_TARGET, "egress gate connection ended", {{"error", served.error().text}});
  }};
  std::thread accepter;
};

namespace {

void accept_loop(GateHandle::Running& gate) {
  block_sigpipe();
  SpareDescriptor spare;
  for (;;) {
    auto accepted = accept_or_shed(gate.listener.get(), spare);
    if (!accepted) {
      if (gate.stop.load()) return;
      const auto pause = accept_error_pause(accepted.error());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (gate.stop.load()) return;
      continue;
    }
    UniqueFd client = std::move(*accepted);
    if (gate.stop.load()) return;
    if (!client) continue;  // shed: no descriptor to serve it with
    if (!peer_is_own_user(client.get())) {
      log::warn(LOG_TARGET, "egress gate refused a connection from another user");
      continue;
    }
    if (!gate.connections.start(std::move(client))) {
      log::error(LOG_TARGET, "failed to spawn thread");
      return;
    }
  }
}

}  // namespace

fs::path gate_socket_path() {
  return gate_socket_path(xdg::RuntimeDirs::from_process().launch_sockets, ::getpid());
}

fs::path gate_socket_path(const fs::path& launch_sockets, pid_t pid) {
  return launch_sockets / "vesk" / "net" / (std::to_string(pid) + ".sock");
}

GateHandle::GateHandle(fs::path socket, std::vector<std::string> hosts, std::unique_ptr<Running> running)
    : host_socket_(std::move(socket)), hosts_(std::move(hosts)), running_(std::move(running)) {}

GateHandle::GateHandle(GateHandle&&) noexcept = default;

GateHandle& GateHandle::operator=(GateHandle&& other) noexcept {
  if (this != &other) {
    stop();
    host_socket_ = std::move(other.host_socket_);
    hosts_ = std::move(other.hosts_);
    running_ = std::move(other.running_);
  }
  return *this;
}

GateHandle::~GateHandle() {
  stop();
}

void GateHandle::stop() noexcept {
  if (!running_) return;
  running_->stop.store(true);
  // Wake the accepting thread: one connection, and, should that fail (no
  // descriptor left, the file gone), a shutdown that fails its accept.
  (void)connect_unix(host_socket_.native());
  ::shutdown(running_->listener.get(), SHUT_RDWR);
  if (running_->accepter.joinable()) running_->accepter.join();
  // Then every connection: waits on the upstream and in tunnels watch the
  // eventfd, handshakes read the client socket that stop() shuts down.
  const std::uint64_t one = 1;
  (void)!::write(running_->cancel.get(), &one, sizeof one);
  running_->connections.stop();
  ::unlink(host_socket_.c_str());
  running_.reset();
}

std::expected<std::optional<GatePlan>, GateStartError> plan_gate(const NetPlan& plan, const fs::path& socket) {
  const auto* gated = std::get_if<Gated>(&plan);
  if (!gated) return std::nullopt;
  const fs::path dir = socket.parent_path();
  if (auto creatable = check_directories_creatable(dir); !creatable) {
    return std::unexpected(socket_dir_error(dir, creatable.error()));
  }
  return GatePlan{socket, gated->hosts, gated->exact_list()};
}

std::expected<GateHandle, GateStartError> start_gate(const GatePlan& plan) {
  const fs::path& socket = plan.socket;
  if (auto dir = create_socket_dir(socket); !dir) return std::unexpected(dir.error());
  raise_descriptor_limit();
  (void)::unlink(socket.c_str());
  auto listener = listen_unix(socket.native(), LISTEN_BACKLOG);
  std::string bind_error;
  if (!listener) {
    bind_error = listener.error().message();
  } else if (::chmod(socket.c_str(), 0600) != 0 || !set_nonblocking(listener->get())) {
    bind_error = sys_error_text(errno);
    (void)::unlink(socket.c_str());
  }
  if (!bind_error.empty())
    return std::unexpected(
        GateStartError{"binding the egress gate socket at " + display_path(socket) + ": " + bind_error});

  auto running = std::make_unique<GateHandle::Running>();
  running->listener = std::move(*listener);
  running->allow = plan.hosts;
  running->exact = plan.exact;
  running->cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!running->cancel) {
    const int err = errno;
    (void)::unlink(socket.c_str());
    return std::unexpected(GateStartError{"starting the egress gate: " + sys_error_text(err)});
  }
  try {
    running->accepter = std::thread(accept_loop, std::ref(*running));
  } catch (const std::system_error& e) {
    (void)::unlink(socket.c_str());
    return std::unexpected(GateStartError{"starting the egress gate thread: " + sys_error_text(e.code().value())});
  }
  log::info(LOG_TARGET, "egress gate listening; the sandbox netns stays empty and this socket is its only route out",
            {{"socket", display_path(socket)}, {"hosts", join_hosts(plan.hosts)}});
  return GateHandle(socket, plan.hosts, std::move(running));
}

std::expected<std::optional<GateHandle>, GateStartError> start_gate(const NetPlan& plan, const fs::path& socket) {
  auto planned = plan_gate(plan, socket);
  if (!planned) return std::unexpected(planned.error());
  if (!*planned) return std::nullopt;
  auto gate = start_gate(**planned);
  if (!gate) return std::unexpected(gate.error());
  return std::optional<GateHandle>(std::move(*gate));
}

std::expected<void, GateConnectionError> handle_gate_connection(int client, std::span<const std::string> allow,
                                                                std::span<const std::string> exact, int cancel) {
  if (auto timeouts = set_io_timeouts(client, HANDSHAKE_TIMEOUT); !timeouts)
    return fail(sys_error_text(timeouts.error()));
  auto first = recv_byte(client);
  if (!first) return fail(first.error());
  if (!*first) return fail("failed to fill whole buffer");
  const Client c{client, allow, exact, cancel};
  if (**first == SOCKS_VERSION) return serve_socks5(c);
  return serve_http(c, **first);
}

std::expected<void, LaunchError> add_gate_binds_and_proxy_env(bwrap::SandboxCommand& command, const GateHandle& gate) {
  return add_gate_binds_and_proxy_env(command, gate.host_socket());
}

std::expected<void, LaunchError> add_gate_binds_and_proxy_env(bwrap::SandboxCommand& command,
                                                              const std::filesystem::path& host_socket) {
  return command.splice([&](bwrap::SandboxCommand& c) {
    c.push_bind("--bind", host_socket, std::string(bwrap::GATE_SOCKET_IN_SANDBOX));
    const std::string http = "http://127.0.0.1:" + std::to_string(bwrap::GATE_RELAY_PORT);
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(bwrap::GATE_RELAY_PORT);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) c.push_setenv(name, http);
    for (const char* name : {"ALL_PROXY", "all_proxy"}) c.push_setenv(name, socks);
    c.push_setenv("VESK_NET_GATE", bwrap::GATE_SOCKET_IN_SANDBOX);
  });
}

}  // namespace vesk::netgate
