// The egress gate on a real socket: curl as the client (SOCKS5, plain HTTP
// proxying, CONNECT) through socat to the gate, python's HTTP server as the
// granted upstream; raw protocol bytes for the replies curl cannot show;
// the handle's start, stop and socket file; accept-error pauses.
#include "launcher/netgate/egress_gate.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gate_test_support.hpp"
#include "launcher/netgate/socket_io.hpp"

namespace vesk::netgate {
namespace {

using namespace std::string_literals;
using testing_support::Child;
using testing_support::HttpServer;
using testing_support::SharedLogCapture;
using testing_support::TcpToUnixBridge;
using testing_support::TempDir;

namespace fs = std::filesystem;

// The tests match log lines with starting_with, so these constants hold only the fixed head of a
// line, and the tests append the host, port and grant fields where they check them.
constexpr std::string_view DENIED =
    "WARN launcher::netgate: egress DENIED: the app asked for a host it was not granted";
constexpr std::string_view DROPPED = "WARN launcher::netgate: egress DROPPED: the host resolves to this device";
// This is the reply to a denied or unreachable HTTP request. Connection: close means the gate ends
// the connection after sending it, which is why the tests read it with recv_all.
constexpr std::string_view BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Builds a 10-byte SOCKS5 reply: version 5, the reply code, a reserved zero, address type 1
// (IPv4), four zero address bytes and a zero port. The s suffix keeps the embedded NULs, which
// would end a plain char literal.
std::string socks_reply(unsigned char code) {
  return "\x05"s + static_cast<char>(code) + "\x00\x01\0\0\0\0\0\0"s;
}

// One gate on a scratch socket, with the given host list.
class Gate {
 public:
  // start_gate yields an expected that holds an optional handle. Both an error and an empty
  // optional (a plan that starts nothing) count as failure here. The socket goes two levels below
  // the scratch directory, so start_gate must create the net directory itself.
  explicit Gate(std::vector<std::string> hosts) {
    auto started = start_gate(Gated{std::move(hosts)}, dir_.path / "net" / "gate.sock");
    if (!started || !*started) throw std::runtime_error("gate did not start");
    handle_.emplace(std::move(**started));
  }
  const fs::path& socket() const { return handle_->host_socket(); }
  GateHandle& handle() { return *handle_; }

 private:
  // Declared before handle_, so it is destroyed after it: the gate stops and removes its socket
  // before the scratch directory is deleted.
  TempDir dir_;
  std::optional<GateHandle> handle_;
};

// Every proxy mode run in one test shares this one log capture and this one HTTP server serving
// files_.
class GateWithCurl : public ::testing::Test {
 protected:
  // The granted-host test expects exactly this text back through each proxy mode.
  void SetUp() override { std::ofstream(files_.path / "hello.txt") << "hello through the gate\n"; }
  // curl's body and exit status for `url` with the proxy options `proxy`.
  std::pair<std::string, int> curl(const std::vector<std::string>& proxy, const std::string& url) {
    // -sS hides the progress meter but keeps error messages. --max-time 30 bounds each run, so a
    // stalled gate fails the test instead of hanging it.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--noproxy", ""};
    argv.insert(argv.end(), proxy.begin(), proxy.end());
    argv.push_back(url);
    return testing_support::run(argv);
  }

  SharedLogCapture log_;
  TempDir files_;
  // Built after files_ because members are initialized in declaration order, so the directory
  // exists when the server starts.
  HttpServer server_{files_.path};
};

struct ProxyMode {
  std::string name;
  // Turns the TCP port of the bridge in front of the gate's Unix socket into curl's proxy
  // arguments.
  std::vector<std::string> (*options)(std::uint16_t bridge_port);
  int denied_status;  // curl's exit status for a denied host
};

const std::vector<ProxyMode> PROXY_MODES = {
    {"socks5-hostname",
     [](std::uint16_t p) {
       // --socks5-hostname makes curl send the name unresolved, so the gate sees and judges the
       // host name itself.
       return std::vector<std::string>{"--socks5-hostname", "127.0.0.1:" + std::to_string(p)};
     },
     97},
    {"http plain GET",
     [](std::uint16_t p) {
       // A plain absolute-form GET through an HTTP proxy. -f turns the gate's 502 into a failing
       // exit status instead of an empty success.
       return std::vector<std::string>{"-f", "-x", "http://127.0.0.1:" + std::to_string(p)};
     },
     22},
    {"http CONNECT",
     [](std::uint16_t p) {
       // -p makes curl open a CONNECT tunnel even for an http URL, so the same URL exercises the
       // tunnel path.
       return std::vector<std::string>{"-p", "-x", "http://127.0.0.1:" + std::to_string(p)};
     },
     56},
};

TEST_F(GateWithCurl, GrantedHostByExactNameIsReachedAndOthersAreDenied) {
  // The grant is the exact name localhost, so for each mode that name is reached and
  // denied.example is refused.
  Gate gate({"localhost"});
  // curl speaks TCP while the gate listens on a Unix socket, so the bridge forwards a local TCP
  // port to it.
  TcpToUnixBridge bridge(gate.socket());
  const std::string port = std::to_string(server_.port());
  for (const auto& mode : PROXY_MODES) {
    SCOPED_TRACE(mode.name);
    // The capture is shared by all three modes, so each iteration compares against the count taken
    // before its own request, not an absolute number.
    const auto before_denied = log_.starting_with(DENIED).size();
    const auto [body, status] = curl(mode.options(bridge.port()), "http://localhost:" + port + "/hello.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello through the gate\n");

    const auto [denied_body, denied_status] = curl(mode.options(bridge.port()), "http://denied.example:" + port + "/");
    EXPECT_EQ(denied_status, mode.denied_status);
    const auto denied = log_.starting_with(DENIED);
    ASSERT_EQ(denied.size(), before_denied + 1);
    // The denial line carries the host, the port from the URL and the grant list, e.g.
    // host=denied.example port=<server port> allow=localhost.
    EXPECT_EQ(denied.back(), std::string(DENIED) + " host=denied.example port=" + port + " allow=localhost");
  }
  // One allowed line per mode: three modes give three successful fetches.
  const auto allowed = log_.starting_with("INFO launcher::netgate: egress allowed host=localhost port=" + port);
  EXPECT_EQ(allowed.size(), 3u);
}

TEST_F(GateWithCurl, PatternGrantResolvingToThisDeviceIsDropped) {
  Gate gate({".localhost"});
  TcpToUnixBridge bridge(gate.socket());
  const std::string port = std::to_string(server_.port());
  for (const auto& mode : PROXY_MODES) {
    SCOPED_TRACE(mode.name);
    const auto [body, status] = curl(mode.options(bridge.port()), "http://localhost:" + port + "/hello.txt");
    EXPECT_EQ(status, mode.denied_status);
    EXPECT_EQ(body, "");
  }
  // There is one dropped line per mode, and each names the resolved address and port as well as
  // the host and grant.
  const auto dropped = log_.starting_with(DROPPED);
  ASSERT_EQ(dropped.size(), PROXY_MODES.size());
  EXPECT_NE(dropped.front().find(" host=localhost addr=127.0.0.1:" + port + " allow=.localhost"), std::string::npos)
      << dropped.front();
  // After the drop the gate logs the connect as failed with network unreachable, once per mode.
  EXPECT_EQ(log_.starting_with("WARN launcher::netgate: egress allowed but upstream connect failed host=localhost "
                               "error=\"network unreachable\"")
                .size(),
            PROXY_MODES.size());
}

// Raw exchanges on the gate's socket: what is sent, what comes back before
// the gate closes the connection, and the log line it leaves.
struct RawCase {
  std::string name;
  std::vector<std::string> allow;
  // All the bytes are sent in one write. The cases build them with the s suffix, so NULs and high
  // bytes survive.
  std::string request;
  // This is everything read until the gate closes; an empty value means the gate closed without
  // answering.
  std::string response;
  std::string log_prefix;  // empty: nothing to check
};

std::string http_head_of(std::size_t size) {
  // "GET http://denied.example/ HTTP/1.1\r\nX: aaaa...\r\n\r\n" of exactly `size` bytes.
  std::string head = "GET http://denied.example/ HTTP/1.1\r\nX: ";
  head += std::string(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

TEST(GateProtocol, RawExchanges) {
  // The s suffix keeps the embedded NUL, making the name 29 bytes. Read past the NUL it ends in a
  // granted suffix, so the gate must judge the whole name, deny it and log the NUL escaped.
  const std::string nul_name = "evil.example\0.allowed.example"s;
  // The cases cover these SOCKS5 outcomes. Commands other than CONNECT get code 7 after the
  // greeting reply, an unknown address type gets code 8, and a denied name gets code 4. Method 0
  // is chosen even when the client did not offer it. A bad request version or a non-UTF-8 name
  // gets only the greeting reply. For HTTP, a head of exactly 16384 bytes is still parsed and
  // denied. One byte more, or a head that is not UTF-8, closes with no response.
  const std::vector<RawCase> cases = {
      {"SOCKS5 BIND is not CONNECT",
       {"*.example"},
       "\x05\x01\x00\x05\x02\x00\x03\x01x\x00\x50"s,
       "\x05\x00"s + socks_reply(0x07),
       ""},
      {"SOCKS5 UDP ASSOCIATE is not CONNECT",
       {"*.example"},
       "\x05\x01\x00\x05\x03\x00\x01\x7f\0\0\x01\x00\x50"s,
       "\x05\x00"s + socks_reply(0x07),
       ""},
      {"SOCKS5 methods without 'no authentication' still get it",
       {"allowed.example"},
       "\x05\x02\x01\x02\x05\x01\x00\x03\x0e"s + "denied.example" + "\x00\x50"s,
       "\x05\x00"s + socks_reply(0x04),
       std::string(DENIED) + " host=denied.example port=80"},
      {"SOCKS5 bad version in the request",
       {"x"},
       "\x05\x01\x00\x04\x01\x00\x01\x7f\0\0\x01\x00\x50"s,
       "\x05\x00"s,
       ""},
      {"SOCKS5 unknown address type", {"x"}, "\x05\x01\x00\x05\x01\x00\x05"s, "\x05\x00"s + socks_reply(0x08), ""},
      {"SOCKS5 name that is not UTF-8", {"*"}, "\x05\x01\x00\x05\x01\x00\x03\x02\xff\xfe\x00\x50"s, "\x05\x00"s, ""},
      {"SOCKS5 name with a NUL",
       {".allowed.example"},
       "\x05\x01\x00\x05\x01\x00\x03"s + static_cast<char>(nul_name.size()) + nul_name + "\x01\xbb"s,
       "\x05\x00"s + socks_reply(0x04),
       std::string(DENIED) + " host=\"evil.example\\0.allowed.example\" port=443"},
      {"SOCKS5 literal address not granted",
       {"localhost"},
       "\x05\x01\x00\x05\x01\x00\x01\x7f\0\0\x01\x00\x50"s,
       "\x05\x00"s + socks_reply(0x04),
       std::string(DENIED) + " host=127.0.0.1 port=80 allow=localhost"},
      {"HTTP CONNECT with a NUL in the host",
       {".allowed.example"},
       "CONNECT "s + nul_name + ":443 HTTP/1.1\r\n\r\n",
       std::string(BAD_GATEWAY),
       std::string(DENIED) + " host=\"evil.example\\0.allowed.example\" port=443"},
      {"HTTP CONNECT with a no-break space in the host",
       {".allowed.example"},
       "CONNECT evil.example\u00a0.allowed.example:443 HTTP/1.1\r\n\r\n",
       std::string(BAD_GATEWAY),
       std::string(DENIED)},
      {"HTTP GET to a denied host",
       {"allowed.example"},
       "GET http://denied.example:8080/ HTTP/1.1\r\n\r\n",
       std::string(BAD_GATEWAY),
       std::string(DENIED) + " host=denied.example port=8080 allow=allowed.example"},
      {"HTTP origin-form target",
       {"*"},
       "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\n",
       ""},
      {"HTTP head of exactly 16384 bytes is read",
       {"allowed.example"},
       http_head_of(16384),
       std::string(BAD_GATEWAY),
       std::string(DENIED)},
      {"HTTP head of 16385 bytes gets no response", {"allowed.example"}, http_head_of(16385), "", ""},
      {"HTTP head that is not UTF-8 gets no response", {"*"}, "GET http://\xff/ HTTP/1.1\r\n\r\n", "", ""},
  };
  // Each case gets a fresh gate and log capture, so log counts never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    Gate gate(c.allow);
    auto client = testing_support::connect_unix_path(gate.socket());
    ASSERT_TRUE(client);
    testing_support::send_bytes(client.get(), c.request);
    // recv_all reads until the gate closes, so any byte beyond the expected response fails the
    // case.
    EXPECT_EQ(testing_support::recv_all(client.get()), c.response);
    if (!c.log_prefix.empty()) {
      const auto lines = log.starting_with(c.log_prefix);
      // The count must be exactly one, so a case that logged its denial twice fails too.
      EXPECT_EQ(lines.size(), 1u) << c.log_prefix;
    }
  }
}

// A TCP listener of the test on `ip`, standing in for a granted upstream server.
class Upstream {
 public:
  // The zeroed storage leaves port 0, so the kernel picks a free port and getsockname reads it
  // back. A colon in the text selects IPv6, as in "::1".
  explicit Upstream(const std::string& ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // A failed bind or listen throws, so the test stops here instead of later waiting on a
    // listener that cannot accept.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_.get(), 8) != 0)
      throw std::runtime_error("upstream listen");
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // The port comes back in network byte order, and ntohs converts it for building requests.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  std::uint16_t port() const { return port_; }
  // Blocks until the gate opens its upstream connection.
  UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The gate must rewrite the absolute-form target into origin form (/p?q=1) and keep the other
// headers as they are. It must also pass bytes sent after the head straight through, here the 10
// bytes of "body bytes".
TEST(GateProtocol, PlainGetIsRewrittenAndTheTunnelStartsRightAfterTheHead) {
  SharedLogCapture log;
  Upstream upstream("127.0.0.1");
  Gate gate({"127.0.0.1"});
  const std::string authority = "127.0.0.1:" + std::to_string(upstream.port());
  auto client = testing_support::connect_unix_path(gate.socket());
  const std::string forwarded =
      "GET /p?q=1 HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  testing_support::send_bytes(client.get(), "GET http://" + authority + "/p?q=1 HTTP/1.1\r\nHost: " + authority +
                                                "\r\nProxy-Connection: keep-alive\r\n\r\nbody bytes");
  auto server = upstream.accept();
  // Reads exactly the rewritten head plus the 10 trailing bytes. Any difference in head or order
  // shows here.
  EXPECT_EQ(testing_support::recv_n(server.get(), forwarded.size() + 10), forwarded + "body bytes");
  testing_support::send_bytes(server.get(), "HTTP/1.0 200 OK\r\n\r\npong");
  // Closing the upstream ends the exchange, so recv_all on the client returns once the gate has
  // forwarded the reply and closed.
  server.reset();
  EXPECT_EQ(testing_support::recv_all(client.get()), "HTTP/1.0 200 OK\r\n\r\npong");
  // tunnel=false marks a forwarded plain request, as opposed to a CONNECT or SOCKS tunnel.
  EXPECT_EQ(log.starting_with("INFO launcher::netgate: egress allowed host=127.0.0.1 port=" +
                              std::to_string(upstream.port()) + " tunnel=false")
                .size(),
            1u);
}

TEST(GateProtocol, TunnelsCarryBytesBothWays) {
  struct Case {
    std::string name;
    std::string ip;
    // Builds the handshake for the given address and port, with five bytes of "early" data in the
    // same write. The test then checks that the gate forwards what it read past the handshake.
    std::string (*request)(const std::string& ip, std::uint16_t port);
    std::string reply;
  };
  // Covers HTTP CONNECT and SOCKS5, each for IPv4 and IPv6. The IPv6 CONNECT target needs brackets
  // so the port colon is not read as part of the address.
  const std::vector<Case> cases = {
      {"HTTP CONNECT", "127.0.0.1",
       [](const std::string& ip, std::uint16_t port) {
         return "CONNECT " + ip + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\nearly";
       },
       "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {"HTTP CONNECT to IPv6", "::1",
       [](const std::string& ip, std::uint16_t port) {
         return "CONNECT [" + ip + "]:" + std::to_string(port) + " HTTP/1.1\r\n\r\nearly";
       },
       "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {"SOCKS5 IPv4", "127.0.0.1",
       [](const std::string&, std::uint16_t port) {
         // The port is big-endian: port 50000 (0xC350) is sent as 0xC3 then 0x50.
         return "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) +
                static_cast<char>(port & 0xff) + "early";
       },
       "\x05\x00"s + socks_reply(0)},
      {"SOCKS5 IPv6", "::1",
       [](const std::string&, std::uint16_t port) {
         // Address type 4 takes 16 bytes: fifteen zeros and a final 1 encode ::1.
         return "\x05\x01\x00\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01"s + static_cast<char>(port >> 8) +
                static_cast<char>(port & 0xff) + "early";
       },
       "\x05\x00"s + socks_reply(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream upstream(c.ip);
    auto gate = std::make_unique<Gate>(std::vector<std::string>{c.ip});
    auto client = testing_support::connect_unix_path(gate->socket());
    testing_support::send_bytes(client.get(), c.request(c.ip, upstream.port()));
    // The reply must arrive whole before any tunnel data. recv_n reads exactly its size, so no
    // upstream bytes are consumed with it.
    EXPECT_EQ(testing_support::recv_n(client.get(), c.reply.size()), c.reply);
    auto server = upstream.accept();
    // The early bytes reach the upstream first, proving the gate kept what came in the same read
    // as the handshake.
    EXPECT_EQ(testing_support::recv_n(server.get(), 5), "early");
    testing_support::send_bytes(server.get(), "from upstream");
    EXPECT_EQ(testing_support::recv_n(client.get(), 13), "from upstream");
    testing_support::send_bytes(client.get(), "from client");
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(testing_support::recv_n(server.get(), 11), "from client");
    // One side has ended; the other still carries bytes.
    testing_support::send_bytes(server.get(), "after the client's end");
    EXPECT_EQ(testing_support::recv_n(client.get(), 22), "after the client's end");
    server.reset();
    // Once the upstream closes, the client sees end of stream with nothing more.
    EXPECT_EQ(testing_support::recv_all(client.get()), "");
  }
}

TEST(GateProtocol, BothDirectionsAtOnceMoreThanTheBuffersHold) {
  // Each side writes megabytes before it reads anything: a copy that
  // served one direction at a time would stall with both buffers full.
  constexpr std::size_t SIZE = 6 << 20;
  auto pattern = [](char seed) {
    std::string data(SIZE, '\0');
    // Each byte depends on its position: for seed 'u', byte 1 is 'u' plus 7. The i/4096 term
    // shifts each 4096-byte block against the one before, so a lost, repeated or swapped block
    // breaks equality.
    for (std::size_t i = 0; i < SIZE; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return data;
  };
  const std::string up = pattern('u');
  const std::string down = pattern('d');
  Upstream upstream("127.0.0.1");
  Gate gate({"127.0.0.1"});
  auto client = testing_support::connect_unix_path(gate.socket());
  testing_support::send_bytes(client.get(),
                              "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
  // 39 is the length of the established reply. Reading exactly that leaves the stream at the first
  // tunnel byte.
  ASSERT_EQ(testing_support::recv_n(client.get(), 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto server = upstream.accept();
  // Both sides write and read at once. Each writer half-closes when done, so the opposite reader's
  // recv_all can end.
  std::thread client_writes([&] {
    testing_support::send_bytes(client.get(), up);
    ::shutdown(client.get(), SHUT_WR);
  });
  std::thread server_writes([&] {
    testing_support::send_bytes(server.get(), down);
    ::shutdown(server.get(), SHUT_WR);
  });
  std::string at_server;
  // The main thread reads the client side, so only the server side's reads need a thread.
  std::thread server_reads([&] { at_server = testing_support::recv_all(server.get(), SIZE + 1); });
  const std::string at_client = testing_support::recv_all(client.get(), SIZE + 1);
  server_reads.join();
  client_writes.join();
  server_writes.join();
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes. The message
  // gives only the size received.
  EXPECT_TRUE(at_client == down) << "the client got " << at_client.size() << " bytes";
  EXPECT_TRUE(at_server == up) << "the server got " << at_server.size() << " bytes";
}

TEST(GateProtocol, StoppingTheGateEndsItsTunnelsAndWaitsForThem) {
  Upstream upstream("127.0.0.1");
  auto gate = std::make_unique<Gate>(std::vector<std::string>{"127.0.0.1"});
  auto tunnel = testing_support::connect_unix_path(gate->socket());
  testing_support::send_bytes(tunnel.get(),
                              "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing_support::recv_n(tunnel.get(), 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto server = upstream.accept();
  // Two more connections, still in their handshake: one silent, one that
  // sent half a request.
  auto silent = testing_support::connect_unix_path(gate->socket());
  auto half = testing_support::connect_unix_path(gate->socket());
  testing_support::send_bytes(half.get(), "GET http://127.0.0.1/ HTTP/1.1\r\n");
  // Destroying the Gate destroys its handle. By the time this returns, every connection below must
  // already be ended.
  gate.reset();
  // Every connection has been ended by the time the handle is gone; none of
  // them waits for its peer (the tunnel would otherwise run until the
  // upstream ends it, the others for the 30 s handshake timeout).
  for (int fd : {tunnel.get(), silent.get(), half.get()}) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout: each descriptor must already be readable at end of stream when reset
    // returns, not later.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(testing_support::recv_all(fd), "");
  }
  pollfd p{server.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // The upstream end of the tunnel has been closed as well.
  EXPECT_EQ(testing_support::recv_all(server.get()), "");
}

TEST(GateProtocol, AClientThatHangsUpMidTunnelDoesNotKillTheLauncher) {
  Upstream upstream("127.0.0.1");
  Gate gate({"127.0.0.1"});
  auto client = testing_support::connect_unix_path(gate.socket());
  testing_support::send_bytes(client.get(),
                              "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing_support::recv_n(client.get(), 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto server = upstream.accept();
  // Closing the client mid-tunnel leaves the gate copying upstream bytes into a socket with no
  // reader.
  client.reset();
  // The gate keeps writing into a socket whose reader is gone: EPIPE on the
  // copying thread, never SIGPIPE for this process.
  const std::string chunk(1 << 20, 'x');
  // The gate copies these 8 MiB toward the closed client. recv_all then sees the gate close the
  // upstream side too.
  for (int i = 0; i < 8; ++i) testing_support::send_bytes(server.get(), chunk);
  EXPECT_EQ(testing_support::recv_all(server.get()), "");

  // A 400 to a relative target here shows the process and the gate's accepting both survived the
  // hang-up.
  auto again = testing_support::connect_unix_path(gate.socket());
  testing_support::send_bytes(again.get(), "GET /relative HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testing_support::recv_all(again.get()), "HTTP/1.1 400 Bad Request\r\n\r\n");
}

// The threads of this process, as the kernel counts them.
std::size_t thread_count() {
  std::size_t n = 0;
  // On Linux, /proc/self/task has one entry per thread of the process.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(GateHandleTest, NoThreadOfTheGateOutlivesIt) {
  // A gate thread still running when the process exits may log into the
  // logger's static state as it is destroyed.
  const std::size_t before = thread_count();
  {
    Upstream upstream("127.0.0.1");
    Gate gate({"127.0.0.1"});
    // A tunnel, a denied request that has ended, and a silent client.
    auto tunnel = testing_support::connect_unix_path(gate.socket());
    testing_support::send_bytes(tunnel.get(),
                                "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing_support::recv_n(tunnel.get(), 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    auto server = upstream.accept();
    auto denied = testing_support::connect_unix_path(gate.socket());
    testing_support::send_bytes(denied.get(), "GET http://denied.example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing_support::recv_all(denied.get()), BAD_GATEWAY);
    auto silent = testing_support::connect_unix_path(gate.socket());
    // Shows the gate did start threads, so the equality after the scope is not trivially true.
    EXPECT_GT(thread_count(), before);
  }
  // Once the gate, tunnel and clients are gone, the thread count is back where it started.
  EXPECT_EQ(thread_count(), before);
}

TEST(GateHandleTest, OtherPlansStartNothing) {
  TempDir dir;
  // Only the Gated plan starts a gate. These plans succeed with an empty optional.
  for (const NetPlan& plan : {NetPlan{NoNetwork{}}, NetPlan{HostNetwork{}}}) {
    auto started = start_gate(plan, dir.path / "gate.sock");
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->has_value());
  }
  EXPECT_FALSE(fs::exists(dir.path / "gate.sock"));
}

TEST(GateHandleTest, StartsOnAPrivateSocketAndStopsWhenDropped) {
  SharedLogCapture log;
  TempDir dir;
  const fs::path socket = dir.path / "user" / "vesk" / "net" / "4242.sock";
  fs::create_directories(socket.parent_path());
  // A stale regular file sits at the socket path. The S_ISSOCK check below shows the gate replaced
  // it with its socket.
  std::ofstream(socket) << "stale";
  {
    auto started = start_gate(Gated{{"a.example", ".b.example"}}, socket);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(started->has_value());
    GateHandle gate = std::move(**started);
    EXPECT_EQ(gate.host_socket(), socket);
    // The socket's path inside the sandbox, and 9050 is the port the sandbox's proxy variables
    // name.
    EXPECT_EQ(gate.sandbox_socket(), "/run/vesk/net/gate.sock");
    EXPECT_EQ(gate.port(), 9050);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(testing_support::connect_unix_path(socket));
    // Comparing against a one-element vector checks that exactly one such line was logged, with
    // the grants joined by commas.
    EXPECT_EQ(log.starting_with("INFO launcher::netgate: egress gate listening; the sandbox netns stays empty and "
                                "this socket is its only route out socket=" +
                                socket.string() + " hosts=a.example,.b.example"),
              std::vector<std::string>{"INFO launcher::netgate: egress gate listening; the sandbox netns stays empty "
                                       "and this socket is its only route out socket=" +
                                       socket.string() + " hosts=a.example,.b.example"});
  }
  // Dropping the handle unlinks the socket, and nothing accepts at the path any longer.
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(testing_support::connect_unix_path(socket));
}

TEST(GateHandleTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  SharedLogCapture log;
  Gate gate({"allowed.example"});
  // Even if the socket were reachable for others, their connections get nothing.
  ASSERT_EQ(::chmod(gate.socket().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(gate.socket().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(gate.socket().parent_path().parent_path().c_str(), 0711), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child switches to uid and gid 65534, sends a SOCKS5 greeting and reports through the pipe.
  // It writes n for no reply or an error, r for a reply, and x if it could not switch or connect.
  // _exit ends it without the test framework's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    char verdict = 'x';
    // setgid comes before setuid, because once it has given up root the child may no longer change
    // its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, gate.socket().c_str(), sizeof a.sun_path - 1);
      // MSG_NOSIGNAL on the send makes a closed peer give an error instead of SIGPIPE in the
      // child.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
        char reply[2];
        verdict = ::recv(fd, reply, sizeof reply, 0) <= 0 ? 'n' : 'r';  // nothing, or a reply
      }
    }
    (void)!::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char verdict = '?';
  EXPECT_EQ(::read(report[0], &verdict, 1), 1);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  // n means the gate accepted the connection and closed it without a reply.
  EXPECT_EQ(verdict, 'n');
  EXPECT_EQ(log.starting_with("WARN launcher::netgate: egress gate refused a connection from another user").size(), 1u);
  // The gate's own user is still served.
  auto own = testing_support::connect_unix_path(gate.socket());
  testing_support::send_bytes(own.get(), "\x05\x01\x00"s);
  // The own user gets the greeting reply that the other user never received.
  EXPECT_EQ(testing_support::recv_n(own.get(), 2), "\x05\x00"s);
}

TEST(GateHandleTest, CreatesMissingDirectoriesPrivately) {
  TempDir dir;
  const fs::path socket = dir.path / "run" / "user" / "1000" / "vesk" / "net" / "1.sock";
  auto started = start_gate(Gated{{"a.example"}}, socket);
  ASSERT_TRUE(started && started->has_value());
  // Walks from the socket's directory up to the scratch root. Each created level (net, vesk, 1000,
  // user, run) must be mode 0700.
  for (fs::path p = socket.parent_path(); p != dir.path; p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(GateHandleTest, StartErrors) {
  TempDir dir;
  // A regular file where a directory is needed makes creating net below it fail with ENOTDIR.
  std::ofstream(dir.path / "file") << "";
  const auto in_file = start_gate(Gated{{"a"}}, dir.path / "file" / "net" / "1.sock");
  ASSERT_FALSE(in_file);
  // The message carries the step, the path and the OS error text with its number, 20 on Linux.
  EXPECT_EQ(in_file.error().message(), "creating the gate socket directory " + (dir.path / "file" / "net").string() +
                                           ": Not a directory (os error 20)");

  // A directory already at the socket path makes the bind fail with EADDRINUSE, 98 on Linux.
  fs::create_directories(dir.path / "taken" / "1.sock");
  const auto on_directory = start_gate(Gated{{"a"}}, dir.path / "taken" / "1.sock");
  ASSERT_FALSE(on_directory);
  EXPECT_EQ(on_directory.error().message(), "binding the egress gate socket at " +
                                                (dir.path / "taken" / "1.sock").string() +
                                                ": Address already in use (os error 98)");
}

TEST(GateHandleTest, SocketPathIsPerUserAndPerLauncher) {
  // The default layout is /run/user/<uid>/vesk/net/<pid>.sock, so two launchers of one user get
  // distinct sockets.
  EXPECT_EQ(gate_socket_path(),
            fs::path("/run/user/" + std::to_string(::getuid()) + "/vesk/net/" + std::to_string(::getpid()) + ".sock"));
}

// A socket directory that is not the user's own private directory is
// refused, and nothing is created or changed through it.
TEST(GateHandleTest, RefusesASocketDirectoryThatIsALink) {
  TempDir dir;
  fs::create_directories(dir.path / "vesk" / "elsewhere");
  ::chmod((dir.path / "vesk" / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(dir.path / "vesk" / "elsewhere", dir.path / "vesk" / "net");
  const auto linked = start_gate(Gated{{"a"}}, dir.path / "vesk" / "net" / "1.sock");
  ASSERT_FALSE(linked);
  // A symlinked net directory is refused with ELOOP, 40 on Linux.
  EXPECT_EQ(linked.error().message(), "creating the gate socket directory " + (dir.path / "vesk" / "net").string() +
                                          ": Too many levels of symbolic links (os error 40)");
  // Nothing was created through the link, and its target's mode is unchanged.
  EXPECT_TRUE(fs::is_empty(dir.path / "vesk" / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "vesk" / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The two-argument form builds the same layout under a given base directory and id.
  EXPECT_EQ(gate_socket_path(dir.path, 77), dir.path / "vesk" / "net" / "77.sock");
}

TEST(GateAccept, PausesOnlyOnLastingErrors) {
  // Errors tied to one connection, or to a signal, retry at once. Running out of descriptors,
  // buffers or memory, and EINVAL, wait 100 units of the returned duration before the next accept.
  for (int err : {EINTR, ECONNABORTED, EPROTO, EPERM, EAGAIN}) EXPECT_EQ(accept_error_pause(err).count(), 0) << err;
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EINVAL}) EXPECT_EQ(accept_error_pause(err).count(), 100) << err;
}

// Lowers the soft descriptor limit to the lowest free number, so that the
// next accept fails with EMFILE; restores the limit when dropped.
class NoFreeDescriptors {
 public:
  // dup(0) returns the lowest free descriptor number. Setting the soft limit to that number leaves
  // every allowed number in use, so the next descriptor any thread asks for fails with EMFILE.
  // With 0 to 9 open, dup gives 10 and the limit becomes 10. Descriptor 0 must be open.
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Restores the limits saved at construction.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Connects a socket made beforehand, since no new descriptor can be made while the limit is
// lowered.
bool connect_to(int fd, const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A client the gate has answered (the SOCKS greeting), left open: its worker
// waits for the request, and the accepting thread has surely started, so
// that running out of descriptors meets the gate's accept, not the start of
// its thread.
UniqueFd answered_client(const fs::path& socket) {
  UniqueFd client = testing_support::connect_unix_path(socket);
  // The SOCKS5 greeting offering one method, no authentication, and the gate's choice of it comes
  // back.
  testing_support::send_bytes(client.get(), "\x05\x01\x00"s);
  EXPECT_EQ(testing_support::recv_n(client.get(), 2), "\x05\x00"s);
  return client;
}

TEST(GateAccept, ShedsWhatItHasNoDescriptorForAndServesAgainAfterwards) {
  Gate gate({"allowed.example"});
  const UniqueFd earlier = answered_client(gate.socket());
  // Created before the limit is lowered, because socket() would fail with EMFILE afterwards.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    NoFreeDescriptors exhausted;
    // The gate's accept meets EMFILE on this connection: it is closed at
    // once, not left waiting in the backlog until a descriptor is free.
    ASSERT_TRUE(connect_to(client.get(), gate.socket()));
    pollfd p{client.get(), POLLIN, 0};
    // The gate has up to 10 seconds to close the connection. A return of 0 means it sat unaccepted
    // in the backlog.
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the client was left hanging";
    EXPECT_EQ(testing_support::recv_all(client.get()), "");
  }
  // Once descriptors are free again a new client is served.
  const UniqueFd later = answered_client(gate.socket());
  // And the connection served before is still served.
  testing_support::send_bytes(earlier.get(), "\x05\x01\x00\x03\x01x\x00\x50"s);
  // The request names x, outside the grant, so the worker waiting since before the exhaustion
  // still replies with the denial code 4.
  EXPECT_EQ(testing_support::recv_n(earlier.get(), 10), socks_reply(0x04));
}

TEST(GateAccept, StopsWhileAcceptKeepsFailing) {
#ifdef __SANITIZE_ADDRESS__
  // (The sanitized build has UndefinedBehaviorSanitizer with it.)
  GTEST_SKIP() << "the accepting thread ends while no descriptor is free, and UndefinedBehaviorSanitizer's "
                  "vptr check on the end of a thread needs a pipe to look at the object: a false report";
#endif
  auto gate = std::make_unique<Gate>(std::vector<std::string>{"allowed.example"});
  const UniqueFd earlier = answered_client(gate->socket());
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Stays in force until the end of the test, so the gate is destroyed below while no descriptor
  // is free.
  NoFreeDescriptors exhausted;
  ASSERT_TRUE(connect_to(client.get(), gate->socket()));
  // Gives the accept loop time to meet EMFILE repeatedly before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // No descriptor for the wake-up connection: the stop flag is seen after a
  // failed accept. (A gate that did not look would never return from here.)
  gate.reset();
}

TEST(GateSandboxCommand, BindAndProxyVariablesGoBeforeTheEntrypoint) {
  Gate gate({"a.example"});
  bwrap::SandboxCommand command;
  command.push("--unshare-all");
  // The entrypoint is the last argument; the gate's bind and variables must be inserted before it.
  command.push("/var/vesk-apps/org.test/bin/app");
  ASSERT_TRUE(add_gate_binds_and_proxy_env(command, gate.handle()));
  const std::vector<std::string> expected = {"--unshare-all",
                                             "--bind",
                                             gate.socket().string(),
                                             "/run/vesk/net/gate.sock",
                                             "--setenv",
                                             "HTTP_PROXY",
                                             "http://127.0.0.1:9050",
                                             "--setenv",
                                             "http_proxy",
                                             "http://127.0.0.1:9050",
                                             "--setenv",
                                             "HTTPS_PROXY",
                                             "http://127.0.0.1:9050",
                                             "--setenv",
                                             "https_proxy",
                                             "http://127.0.0.1:9050",
                                             "--setenv",
                                             "ALL_PROXY",
                                             "socks5h://127.0.0.1:9050",
                                             "--setenv",
                                             "all_proxy",
                                             "socks5h://127.0.0.1:9050",
                                             "--setenv",
                                             "VESK_NET_GATE",
                                             "/run/vesk/net/gate.sock",
                                             "/var/vesk-apps/org.test/bin/app"};
  // The order shows the socket bind first, then each proxy variable in both cases, then the socket
  // path in the sandbox, all before the entrypoint.
  EXPECT_EQ(command.args(), expected);

  bwrap::SandboxCommand empty;
  // With no entrypoint to insert before, the call fails with LostEntrypointToken and adds nothing.
  const auto lost = add_gate_binds_and_proxy_env(empty, gate.handle());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), LaunchError::Kind::LostEntrypointToken);
}

}  // namespace
}  // namespace vesk::netgate
