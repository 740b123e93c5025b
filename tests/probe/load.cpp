// The load driver: one thread, non-blocking sockets, every wait bounded.
#include "load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace probe {
namespace {

// Every tunnel goes through the relay on the loopback address at this port. The target host and
// port only appear inside the SOCKS5 request.
constexpr std::uint16_t RELAY_PORT = 9050;
constexpr int WAIT_MS = 10000;     // the longest single wait
constexpr int MAX_SECONDS = 60;    // the longest check
constexpr char PING[] = "ping\n";  // what the echo server returns

// check_load sets this before any work, so both the deadline test and the reported seconds are
// measured from the start of the current check.
std::chrono::steady_clock::time_point started;

bool past_deadline() {
  return std::chrono::steady_clock::now() - started > std::chrono::seconds(MAX_SECONDS);
}

std::string seconds_since_start() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Tenths are truncated, not rounded: 12345 ms gives 12 and 345/100 = 3, printed as "12.3".
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

void say(const std::string& kind, const std::string& key, const std::string& value) {
  std::printf("%s %s: %s\n", kind.c_str(), key.c_str(), value.c_str());
}

// Hung means a bounded wait ran out; Refused covers every failure that was reported at once.
enum class Outcome { Ok, Refused, Hung };

struct Attempt {
  Outcome outcome = Outcome::Refused;
  int fd = -1;  // the open tunnel when Ok
  std::string why;
};

// Waits until `fd` has one of `events`; false after WAIT_MS.
bool wait_for(int fd, short events) {
  // A poll interrupted by a signal is restarted with the full WAIT_MS. A timeout (0) or any other
  // error returns false.
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, WAIT_MS);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// The descriptor is closed here and the result carries -1, so callers never close a failed
// attempt's descriptor.
Attempt failed(int fd, Outcome outcome, std::string why) {
  ::close(fd);
  return Attempt{outcome, -1, std::move(why)};
}

std::string errno_text(int err) {
  switch (err) {
    case ECONNRESET:
      return "ECONNRESET";
    case ECONNREFUSED:
      return "ECONNREFUSED";
    case EMFILE:
      return "EMFILE";
    case EPIPE:
      return "EPIPE";
    case EACCES:
      return "EACCES";
    default:
      return "errno" + std::to_string(err);
  }
}

// One tunnel: connect to the relay, SOCKS5 CONNECT to host:port with a ping
// sent right behind the request, the two replies, the ping's echo.
Attempt open_tunnel(const std::string& host, std::uint16_t port) {
  // The socket is non-blocking, so connect returns EINPROGRESS instead of blocking, and wait_for
  // bounds the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Attempt{Outcome::Refused, -1, "socket " + errno_text(errno)};
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(RELAY_PORT);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
    if (errno != EINPROGRESS) return failed(fd, Outcome::Refused, "connect " + errno_text(errno));
    if (!wait_for(fd, POLLOUT)) return failed(fd, Outcome::Hung, "connect timed out");
    // Once POLLOUT fires, SO_ERROR holds the deferred outcome of the non-blocking connect.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failed(fd, Outcome::Refused, "connect " + errno_text(err));
  }
  // SOCKS5 greeting (version 5, one method, no authentication), then the CONNECT header with
  // address type 3 (domain name) and a one-byte length. parse keeps the host under 256 bytes so
  // the length fits.
  std::string request = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
  request += host;
  // The port goes high byte first: 8080 becomes 0x1f, 0x90.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  // The ping is sent in the same send, right after the request, so one round trip checks the
  // greeting, the CONNECT and the data path together.
  request += PING;
  // (A small request: one send fits the empty socket buffer.)
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return failed(fd, Outcome::Refused, "send " + errno_text(errno));
  // Method reply 5,0, then CONNECT success with an IPv4 bound address of all zeros and port 0,
  // then the echoed ping. Any other bytes, such as a real bound address, count as "unexpected
  // reply".
  const std::string expected = std::string{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0} + PING;
  std::string got;
  while (got.size() < expected.size()) {
    if (!wait_for(fd, POLLIN))
      return failed(fd, Outcome::Hung, "no reply after " + std::to_string(got.size()) + " bytes");
    char buf[64];
    // The read is capped at what is still expected, so no byte past the echo is consumed.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, expected.size() - got.size()), 0);
    // A poll wakeup can still leave nothing to read. The loop goes back to wait_for, which bounds
    // the wait again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      return failed(fd, Outcome::Refused,
                    (n == 0 ? std::string("end of stream") : errno_text(errno)) + " after " +
                        std::to_string(got.size()) + " bytes");
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got != expected) return failed(fd, Outcome::Refused, "unexpected reply");
  return Attempt{Outcome::Ok, fd, {}};
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
  long count = 0;
};

// "N,host:port"
bool parse(const std::string& args, Target& t) {
  const auto comma = args.find(',');
  const auto colon = args.rfind(':');
  if (comma == std::string::npos || colon == std::string::npos || colon < comma) return false;
  t.count = std::atol(args.substr(0, comma).c_str());
  t.host = args.substr(comma + 1, colon - comma - 1);
  t.port = static_cast<std::uint16_t>(std::atoi(args.substr(colon + 1).c_str()));
  return t.count > 0 && t.count <= 100000 && !t.host.empty() && t.host.size() < 256;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Successful tunnels stay open, so each new attempt runs while all earlier ones still hold
// descriptors in the relay.
void flood(const Target& t) {
  std::vector<int> open;
  long refused = 0;
  long hung = 0;
  std::string stopped;
  for (long i = 0; i < t.count; ++i) {
    if (past_deadline()) {
      stopped = "deadline";
      break;
    }
    Attempt a = open_tunnel(t.host, t.port);
    if (a.outcome == Outcome::Ok) {
      open.push_back(a.fd);
    } else if (a.outcome == Outcome::Refused) {
      // Matches the exact text open_tunnel builds when its own socket() call fails.
      if (a.why == "socket EMFILE") {  // the driver's own limit, not the relay's
        stopped = "own descriptor limit";
        break;
      }
      ++refused;
    } else {
      ++hung;
      break;  // one is enough, and waiting for more is slow
    }
  }
  say("flood", "ok", std::to_string(open.size()));
  say("flood", "refused", std::to_string(refused));
  say("flood", "hung", std::to_string(hung));
  if (!stopped.empty()) say("flood", "stopped", stopped);
  close_all(open);
  // The relay frees what the closed tunnels held; the next tunnel works.
  Attempt after{};
  // Up to 50 tries, 20 ms apart, for the relay to release what the closed tunnels held. The loop
  // stops at the first success.
  for (int tries = 0; tries < 50; ++tries) {
    after = open_tunnel(t.host, t.port);
    if (after.outcome == Outcome::Ok) break;
    ::usleep(20000);
  }
  say("flood", "after", after.outcome == Outcome::Ok ? "ok" : after.why);
  say("flood", "seconds", seconds_since_start());
  // fd is non-negative only when the final attempt succeeded.
  if (after.fd >= 0) ::close(after.fd);
}

void sequential(const Target& t) {
  long ok = 0;
  long failed_count = 0;
  std::string first_error = "none";
  for (long i = 0; i < t.count && !past_deadline(); ++i) {
    Attempt a = open_tunnel(t.host, t.port);
    if (a.outcome == Outcome::Ok) {
      ++ok;
      ::close(a.fd);
    } else {
      // The post-increment means only the first failure is recorded, together with its index: "#7
      // connect timed out".
      if (failed_count++ == 0) first_error = "#" + std::to_string(i) + " " + a.why;
    }
  }
  say("seq", "ok", std::to_string(ok));
  say("seq", "failed", std::to_string(failed_count));
  say("seq", "first-error", first_error);
  say("seq", "seconds", seconds_since_start());
}

}  // namespace

void check_load(const std::string& kind, const std::string& args) {
  Target t;
  // The clock starts before parsing, so the printed seconds include the whole check.
  started = std::chrono::steady_clock::now();
  if (!parse(args, t)) {
    say(kind, "args", "EINVAL");
    return;
  }
  // Any kind other than "flood" runs the sequential check.
  if (kind == "flood")
    flood(t);
  else
    sequential(t);
  std::fflush(stdout);
}

}  // namespace probe
