// The in-sandbox egress relay, run on the host: it accepts as soon as the
// executor's relay step returns, keeps none of the executor's descriptors,
// and carries curl's SOCKS5 and HTTP proxy traffic to a real gate.
#include "launcher/sandbox/egress_relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "gate_test_support.hpp"
#include "launcher/netgate/egress_gate.hpp"

namespace vesk::sandbox {
namespace {

using testing_support::HttpServer;
using testing_support::SharedLogCapture;
using testing_support::TempDir;

void say_nothing(std::string_view) {}

// Runs the executor's relay step in a child process that stands in for the
// executor, with one extra inherited descriptor (the write end of
// `leak_pipe`). The child reports the relay's pid and whether the port
// accepted right after the step, then exits as the executor would exec.
struct RelayRun {
  pid_t relay = -1;  // the process group of the relay
  bool accepted_at_once = false;
  UniqueFd leak_read;  // end of stream once nobody holds the write end

  RelayRun() = default;
  RelayRun(RelayRun&& o) noexcept
      : relay(std::exchange(o.relay, -1)), accepted_at_once(o.accepted_at_once), leak_read(std::move(o.leak_read)) {}
  ~RelayRun() {
    if (relay > 0) ::kill(-relay, SIGKILL);  // the relay processes form one group
  }
};

RelayRun start_relay_in_executor(const std::string& gate_path, std::uint16_t port) {
  RelayRun run;
  int leak[2], report[2];
  if (::pipe(leak) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t executor = ::fork();
  if (executor == 0) {
    ::close(leak[0]);
    ::close(report[0]);
    // Copies of the write end in every free slot below the listener-to-be
    // (the slot just freed among them), and one above it: the relay must
    // close inherited descriptors on both sides of its listener.
    int copy;
    while ((copy = ::fcntl(leak[1], F_DUPFD, 0)) >= 0 && copy < leak[1]) {
    }
    const int free_slot = ::fcntl(leak[1], F_DUPFD, 0);
    ::close(free_slot);
    const auto relay = start_egress_relay(gate_path, port, say_nothing);
    struct {
      pid_t relay;
      bool accepted;
    } msg{relay.value_or(-1), static_cast<bool>(testing_support::connect_tcp("127.0.0.1", port))};
    (void)!::write(report[1], &msg, sizeof msg);
    std::_Exit(0);
  }
  ::close(leak[1]);
  ::close(report[1]);
  run.leak_read.reset(leak[0]);
  struct {
    pid_t relay;
    bool accepted;
  } msg{};
  const ssize_t n = ::read(report[0], &msg, sizeof msg);
  ::close(report[0]);
  ::waitpid(executor, nullptr, 0);
  if (n != sizeof msg) throw std::runtime_error("no report from the executor");
  run.relay = msg.relay;
  run.accepted_at_once = msg.accepted;
  return run;
}

TEST(EgressRelay, ListensBeforeTheAppStartsAndHoldsNoOtherDescriptor) {
  TempDir files;
  std::ofstream(files.path / "f.txt") << "relayed\n";
  const std::uint16_t port = testing_support::free_port();
  TempDir gate_dir;
  const auto gate_path = gate_dir.path / "gate.sock";
  RelayRun relay = start_relay_in_executor(gate_path.string(), port);
  ASSERT_GT(relay.relay, 0);
  EXPECT_TRUE(relay.accepted_at_once);

  // The executor has gone; the relay must not hold its write end.
  pollfd p{relay.leak_read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the relay still holds an inherited descriptor";
  char byte;
  EXPECT_EQ(::read(relay.leak_read.get(), &byte, 1), 0);

  SharedLogCapture log;
  HttpServer server(files.path);
  auto gate = netgate::start_gate(netgate::Gated{{"localhost"}}, gate_path);
  ASSERT_TRUE(gate && gate->has_value());
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/f.txt";
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"--socks5-hostname", proxy}, {"-x", "http://" + proxy}, {"-p", "-x", "http://" + proxy}}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--noproxy", ""};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    const auto [body, status] = testing_support::run(argv);
    EXPECT_EQ(status, 0) << options.front();
    EXPECT_EQ(body, "relayed\n") << options.front();
  }
}

TEST(EgressRelay, PortInUseIsReportedAndNoRelayStarts) {
  static std::vector<std::string> said;
  said.clear();
  auto taken = listen_relay(testing_support::free_port());
  ASSERT_TRUE(taken);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(taken->get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const auto relay = start_egress_relay("/nonexistent/gate.sock", ntohs(addr.sin_port),
                                        [](std::string_view line) { said.emplace_back(line); });
  EXPECT_FALSE(relay);
  EXPECT_EQ(said, std::vector<std::string>{"egress relay stopped: Address already in use (os error 98)"});
}

}  // namespace
}  // namespace vesk::sandbox
