// Service sockets: requirement strings and names, then resolve_services,
// notify_shell_ui and connect_identity_service against listening sockets in a
// scratch services directory. The listeners never accept until the call under
// test has returned: what a service received is read afterwards, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "launcher/services/handoff.hpp"
#include "launcher/services/service_sockets.hpp"

using namespace vesk;
using namespace vesk::services;
namespace fs = std::filesystem;
using testing_support::LogCapture;

namespace {

// Each case is parsed on its own, and only the fields that fit its outcome are checked. Spaces
// around the kind and the version are ignored. A single leading plus sign is accepted but a
// doubled one is not. Zero is accepted, and 4294967295 is the largest version that parses, one
// past it fails. The kind is case-sensitive, so "Required" is refused.
TEST(ServiceRequirement, Parses) {
  struct Case {
    std::string text;
    bool ok;
    bool required;
    std::uint32_t version;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"required@1", true, true, 1, ""},
      {" optional @ 2 ", true, false, 2, ""},
      {"required@0", true, true, 0, ""},
      {"required@+7", true, true, 7, ""},
      {"optional@4294967295", true, false, 4294967295u, ""},
      {"required", false, false, 0, "service requirement `required` is missing `@<version>`"},
      {"required@x", false, false, 0, "service requirement version `x` is not a positive integer"},
      {"required@-1", false, false, 0, "service requirement version `-1` is not a positive integer"},
      {"required@4294967296", false, false, 0, "service requirement version `4294967296` is not a positive integer"},
      {"required@", false, false, 0, "service requirement version `` is not a positive integer"},
      {"required@++1", false, false, 0, "service requirement version `++1` is not a positive integer"},
      {"maybe@1", false, false, 0, "service requirement kind `maybe` must be `required` or `optional`"},
      {"Required@1", false, false, 0, "service requirement kind `Required` must be `required` or `optional`"},
  };
  for (const auto& c : cases) {
    auto r = parse_requirement(c.text);
    // A fatal assertion here ends the test at the first case whose success flag differs, so the
    // dereference and error() below only run on the side that matches.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->required, c.required) << c.text;
      EXPECT_EQ(r->version, c.version) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// A name of 64 bytes passes and one of 65 fails. Dots alone, a leading dot, slashes, spaces,
// non-ASCII bytes and an embedded NUL are all refused.
TEST(ServiceName, OnlyPlainNamesAreAccepted) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "model-gateway", "shell_ui", "v1.2", std::string(64, 'x')}) {
    EXPECT_TRUE(is_plain_service_name(ok)) << ok;
  }
  // The three-argument string constructor keeps the NUL inside "a\0b"; a bare literal would stop
  // at it and test just "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", ".hidden", "../../docker", "a/b", "/abs", "a b",
                                                         "caf\xc3\xa9", std::string(65, 'x'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_service_name(bad)) << bad;
  }
}

// Indexes 0..13 map to 17..30, then index 14 jumps to 32 because 31 is the identity service's
// descriptor, as the handoff test below expects.
TEST(ServiceChildFd, CountsFrom17AndSkips31) {
  std::vector<int> got;
  for (std::size_t i = 0; i < 16; ++i) got.push_back(service_child_fd(i));
  EXPECT_EQ(got, (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33}));
}

TEST(ServicesDirectory, IsBelowTheRuntimeDirectory) {
  // The services directory is the runtime directory with vesk/services appended.
  EXPECT_EQ(services_directory("/tmp/rt"), fs::path("/tmp/rt/vesk/services"));
}

// A scratch services directory with listeners that record what they received.
class Services : public testing::Test {
 protected:
  // Only listeners still in the map are closed; dead_socket removes its entry, so its descriptor
  // is never closed a second time here.
  void TearDown() override {
    for (auto& [name, fd] : listeners_) ::close(fd);
  }

  // A listener at <dir>/<name>.sock.
  void listen_as(const std::string& name) {
    // Non-blocking: received() must not wait for a connection that never came.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path bytes are copied without a terminator; the zero-initialised addr supplies the NUL
    // after them.
    const std::string p = (dir_ / (name + ".sock")).native();
    std::memcpy(addr.sun_path, p.data(), p.size());
    // bind creates the socket file <name>.sock in the scratch directory, which is what the code
    // under test looks for.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog and no accept, a client's connect still completes and its writes wait in the
    // socket buffer, which is how received() can read them after the call under test has returned.
    ASSERT_EQ(::listen(fd, 8), 0);
    listeners_[name] = fd;
  }

  // A socket file nobody listens on any more: connecting is refused.
  void dead_socket(const std::string& name) {
    // Closing the listener leaves its file on disk, so a later connect finds a socket file but
    // gets ECONNREFUSED, which the expectations render as os error 111.
    listen_as(name);
    ::close(listeners_[name]);
    listeners_.erase(name);
  }

  // Everything the service `name` received so far on its one connection;
  // "<none>" when nothing connected.
  std::string received(const std::string& name) {
    // On the non-blocking listener this fails at once when nothing is queued. Only the first
    // queued connection is taken. The accepted socket is non-blocking too, so the loop below stops
    // when the peer has closed or when no buffered bytes remain, even if the launcher still holds
    // its end open.
    int conn = ::accept4(listeners_.at(name), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) return "<none>";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(conn);
    return out;
  }

  // Runs resolve_services against the scratch directory, with services enabled unless a test
  // passes the switch.
  auto resolve(const std::map<std::string, std::string>& declared, const LaunchContext& ctx,
               ServicesSwitch sw = ServicesSwitch::Enabled) {
    return resolve_services(declared, ctx, sw, dir_);
  }

  // Encodes a length as four little-endian bytes; for example 0x01020304 becomes the bytes 04 03
  // 02 01.
  static std::string le32(std::uint32_t n) {
    return std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
  }

  // tmp_ must stay declared before dir_: members initialise in declaration order, and dir_ copies
  // tmp_.path.
  testing_support::TempDir tmp_{"vesk-services-test"};
  fs::path dir_ = tmp_.path;
  // Service name to listening descriptor, used by received() and closed in TearDown.
  std::map<std::string, int> listeners_;
};

// An app id with a workspace, for workspace services and identity.
const LaunchContext WORKSPACE_CONTEXT{std::string("org.test.App"), std::string("team/alpha")};
// The same app with no workspace, the context that collab and compat refuse.
const LaunchContext PERSONAL_CONTEXT{std::string("org.test.App"), std::nullopt};

// Resolves five services, notifies the shell UI and connects identity. It then checks each
// listener's exact bytes, the child descriptor numbers and that every launcher-side descriptor is
// close-on-exec.
TEST_F(Services, EachServiceReceivesItsExactHandoff) {
  for (const char* n : {"model-gateway", "collab", "compat", "shell-ui", "plain", "identity"}) listen_as(n);
  LogCapture logs;
  auto got = resolve({{"model-gateway", "required@1"},
                      {"collab", "required@2"},
                      {"compat", "optional@3"},
                      {"shell-ui", "required@1"},
                      {"plain", "required@1"}},
                     WORKSPACE_CONTEXT);
  // Declaration order in the initializer does not matter: std::map sorts the names, and child
  // descriptors follow that sorted order.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The shell-ui bytes checked below are everything the launcher sent it, from resolution and this
  // call together.
  ASSERT_TRUE(notify_shell_ui(*got, "org.test.App", dir_).has_value());
  auto identity = connect_identity_service("org.test.App", std::string("team/alpha"), ServicesSwitch::Enabled, dir_);
  ASSERT_TRUE(identity.has_value());
  // The outer expected reports success and the inner optional holds the connection; both must be
  // set.
  ASSERT_TRUE(identity->has_value());

  std::vector<std::pair<std::string, int>> numbers;
  for (const auto& s : *got) numbers.emplace_back(s.name, s.child_fd);
  EXPECT_EQ(numbers, (std::vector<std::pair<std::string, int>>{
                         {"collab", 17}, {"compat", 18}, {"model-gateway", 19}, {"plain", 20}, {"shell-ui", 21}}));
  EXPECT_EQ((*identity)->name, "identity");
  EXPECT_EQ((*identity)->child_fd, 31);

  // The workspace body carries the protocol and the workspace id, and its keys appear in
  // alphabetical order.
  const std::string ws = R"({"app_id":"org.test.App","protocol":1,"workspace_id":"team/alpha"})";
  // The body for app-level services, with no workspace id.
  const std::string app = R"({"app_id":"org.test.App","protocol":1})";
  // The identity body has the app id and workspace but no protocol field.
  const std::string id = R"({"app_id":"org.test.App","workspace_id":"team/alpha"})";
  // Collab gets the magic "VCL1", then a little-endian length, then the body. Compat gets the same
  // body without the magic.
  EXPECT_EQ(received("collab"), "VCL1" + le32(static_cast<std::uint32_t>(ws.size())) + ws);
  EXPECT_EQ(received("compat"), le32(static_cast<std::uint32_t>(ws.size())) + ws);
  EXPECT_EQ(received("model-gateway"), le32(static_cast<std::uint32_t>(app.size())) + app);
  // The shell UI gets newline-terminated JSON with no length prefix.
  EXPECT_EQ(received("shell-ui"), app + "\n");
  EXPECT_EQ(received("plain"), "");
  EXPECT_EQ(received("identity"), le32(static_cast<std::uint32_t>(id.size())) + id);
  // With every service present and every context satisfied, nothing is logged.
  EXPECT_TRUE(logs.lines.empty());

  // The launcher's copies must not leak into any helper it starts.
  for (const auto& s : *got) EXPECT_EQ(::fcntl(s.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << s.name;
  EXPECT_EQ(::fcntl((*identity)->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Only the store's app id may use app-host. Its handoff is "VAH1" followed by a big-endian length.
TEST_F(Services, AppHostIsTheStoresAlone) {
  listen_as("app-host");
  const LaunchContext store{std::string(STORE_APP_ID), std::nullopt};
  auto got = resolve({{"app-host", "optional@1"}}, store);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const std::string body = R"({"app_id":"org.vesk.Store","protocol":1})";
  // The 40-byte body fits in the lowest byte, so the big-endian prefix is 00 00 00 40 (decimal
  // 40).
  const std::string be_length{0, 0, 0, char(body.size())};
  EXPECT_EQ(received("app-host"), "VAH1" + be_length + body);

  listen_as("app-host2");
  // The restriction is enforced whether services are enabled or disabled.
  for (auto sw : {ServicesSwitch::Enabled, ServicesSwitch::Disabled}) {
    auto refused = resolve({{"app-host", "optional@1"}}, PERSONAL_CONTEXT, sw);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "service `app-host` is restricted to the signed Vesk Store package");
  }
  EXPECT_EQ(received("app-host"), "<none>");
}

// A declared name with a slash is refused as malformed, with both switch values. The listener at
// x/target.sock, which the name would reach, stays untouched.
TEST_F(Services, ANameThatIsNotPlainIsRefusedBeforeAnyConnection) {
  listen_as("a-svc");
  fs::create_directories(dir_ / "x");
  listen_as("x/target");  // where "x/target" would lead
  for (auto sw : {ServicesSwitch::Enabled, ServicesSwitch::Disabled}) {
    auto got = resolve({{"a-svc", "required@1"}, {"x/target", "optional@1"}}, PERSONAL_CONTEXT, sw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ServiceError::Kind::MalformedRequirement);
    EXPECT_EQ(got.error().message(),
              "malformed service requirement `x/target`: service name `x/target` is not a plain name");
  }
  auto traversal = resolve({{"../../../../run/podman/podman", "optional@1"}}, PERSONAL_CONTEXT);
  ASSERT_FALSE(traversal.has_value());
  EXPECT_EQ(traversal.error().message(),
            "malformed service requirement `../../../../run/podman/podman`: service name "
            "`../../../../run/podman/podman` is not a plain name");
  // "a-svc" sorts before "x/target" yet was never connected, so every name is checked before any
  // connection is opened.
  EXPECT_EQ(received("a-svc"), "<none>");
  EXPECT_EQ(received("x/target"), "<none>");
}

// A required service that is missing or refusing fails the resolution. The same service declared
// optional is dropped with a single warning, and the result is empty.
TEST_F(Services, RequiredFailsOptionalDegrades) {
  dead_socket("dead");
  // A regular file where a socket belongs is refused as a connect to it is,
  // and known to be before anything is connected.
  std::ofstream(dir_ / "plain.sock") << "not a socket";
  struct Case {
    std::string name;
    std::string requirement;
    LaunchContext ctx;
    std::string error;    // empty: the service is skipped
    std::string warning;  // the start of the WARN line, when skipped
  };
  // Appending an empty component leaves a trailing separator, so p + "absent.sock" is the full
  // socket path.
  const std::string p = (dir_ / "").native();
  const std::vector<Case> cases = {
      {"absent", "required@3", PERSONAL_CONTEXT,
       "required service `absent` (protocol vesk.svc.absent@3) was not found at `" + p + "absent.sock`", ""},
      {"absent", "optional@3", PERSONAL_CONTEXT, "",
       "WARN launcher::services: optional service `absent` not available at " + p + "absent.sock — continuing"},
      {"dead", "required@1", PERSONAL_CONTEXT,
       "failed to open service socket `" + p + "dead.sock`: Connection refused (os error 111)", ""},
      {"dead", "optional@1", PERSONAL_CONTEXT, "",
       "WARN launcher::services: optional service `dead` has a socket at " + p +
           "dead.sock that refuses connections (Connection refused (os error 111))"},
      {"plain", "required@1", PERSONAL_CONTEXT,
       "failed to open service socket `" + p + "plain.sock`: Connection refused (os error 111)", ""},
      {"plain", "optional@1", PERSONAL_CONTEXT, "",
       "WARN launcher::services: optional service `plain` has a socket at " + p +
           "plain.sock that refuses connections (Connection refused (os error 111))"},
      {"bad", "sometimes@1", PERSONAL_CONTEXT,
       "malformed service requirement `bad`: service requirement kind `sometimes` must be `required` or `optional`",
       ""},
  };
  // Each case gets a fresh LogCapture, so the single-warning check counts only that case's lines.
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = resolve({{c.name, c.requirement}}, c.ctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
      // Only the not-found error for a required service counts as missing-required; a refused
      // connection or a malformed kind does not.
      EXPECT_EQ(got.error().is_missing_required(), c.error.starts_with("required service"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->empty());
      ASSERT_EQ(logs.lines.size(), 1u) << c.name;
      // starts_with is used because the logged line may continue past the expected text.
      EXPECT_TRUE(logs.lines[0].starts_with(c.warning)) << logs.lines[0];
    }
  }
}

// Collab and compat need a workspace in the launch context. Their listeners exist, so each failure
// comes from the context and not from the socket.
TEST_F(Services, WorkspaceServicesNeedAWorkspaceLaunchContext) {
  for (const char* n : {"collab", "compat", "model-gateway"}) listen_as(n);
  struct Case {
    std::string name;
    std::string error_if_required;
    std::string warning_if_optional;
  };
  const std::vector<Case> cases = {
      {"collab", "required collaboration service has no authenticated workspace launch context",
       "WARN launcher::services: optional workspace service skipped error=\"required collaboration service has no "
       "authenticated workspace launch context\""},
      {"compat", "required compatibility service has no authenticated workspace launch context",
       "WARN launcher::services: optional workspace service skipped error=\"required compatibility service has no "
       "authenticated workspace launch context\""},
  };
  for (const auto& c : cases) {
    auto required = resolve({{c.name, "required@1"}}, PERSONAL_CONTEXT);
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error().message(), c.error_if_required);
    LogCapture logs;
    auto optional = resolve({{c.name, "optional@1"}}, PERSONAL_CONTEXT);
    ASSERT_TRUE(optional.has_value());
    EXPECT_TRUE(optional->empty());
    // An optional workspace service is skipped with exactly one warning that quotes the error the
    // required form would have returned.
    EXPECT_EQ(logs.lines, std::vector<std::string>{c.warning_if_optional});
  }
  // Without an app id the gateway cannot be told who is launching.
  const LaunchContext anonymous{std::nullopt, std::string("w")};
  auto required = resolve({{"model-gateway", "required@1"}}, anonymous);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().message(), "failed to open service socket `" + (dir_ / "model-gateway.sock").native() +
                                            "`: model gateway requires launcher context");
  LogCapture logs;
  auto optional = resolve({{"model-gateway", "optional@1"}}, anonymous);
  ASSERT_TRUE(optional.has_value());
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].starts_with("WARN launcher::services: optional model gateway skipped error="));
}

// With services disabled every declared service is skipped, required or not, with one warning each
// in sorted name order. Identity is skipped silently, and nothing connects.
TEST_F(Services, NoServicesSkipsEveryServiceWithAWarning) {
  listen_as("present");
  listen_as("identity");
  LogCapture logs;
  auto got =
      resolve({{"absent", "required@1"}, {"present", "optional@2"}}, WORKSPACE_CONTEXT, ServicesSwitch::Disabled);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  auto identity = connect_identity_service("org.test.App", std::string("w"), ServicesSwitch::Disabled, dir_);
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->has_value());
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{
                "WARN launcher::services: service `absent` skipped: --no-services in effect (required=true)",
                "WARN launcher::services: service `present` skipped: --no-services in effect "
                "(required=false)"}));
  EXPECT_EQ(received("present"), "<none>");
  EXPECT_EQ(received("identity"), "<none>");
}

// The identity connection never fails the launch. No workspace gives an empty result and no log. A
// missing socket gives one generic warning, and a refused one gives a warning with the error and
// the path.
TEST_F(Services, IdentityIsBestEffort) {
  LogCapture logs;
  auto none = connect_identity_service("org.test.App", std::nullopt, ServicesSwitch::Enabled, dir_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(logs.lines.empty());

  auto missing = connect_identity_service("org.test.App", std::string("w"), ServicesSwitch::Enabled, dir_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  dead_socket("identity");
  auto refused = connect_identity_service("org.test.App", std::string("w"), ServicesSwitch::Enabled, dir_);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{
                "WARN launcher::services: identity service is unavailable; app receives public metadata only",
                "WARN launcher::services: identity service refused connection error=\"Connection refused (os error "
                "111)\" path=" +
                    (dir_ / "identity.sock").native()}));
}

// Fifteen services fill indexes 0..14. svc-n, at index 13, gets 30, and svc-o, at index 14, skips
// to 32.
TEST_F(Services, FifteenServicesSkipThe31OfTheIdentityService) {
  std::map<std::string, std::string> declared;
  for (int i = 0; i < 15; ++i) {
    const std::string name = "svc-" + std::string(1, char('a' + i));
    listen_as(name);
    declared[name] = "required@1";
  }
  auto got = resolve(declared, PERSONAL_CONTEXT);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 15u);
  EXPECT_EQ((*got)[13].child_fd, 30);
  EXPECT_EQ((*got)[14].name, "svc-o");
  EXPECT_EQ((*got)[14].child_fd, 32);
}

TEST_F(Services, ThePlanRefusesWhatTheStartWouldAndConnectsNothing) {
  listen_as("files");
  std::ofstream(dir_ / "plain.sock") << "not a socket";
  auto refused = plan_services({{"files", "required@1"}, {"plain", "required@1"}}, WORKSPACE_CONTEXT,
                               ServicesSwitch::Enabled, dir_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to open service socket `" + (dir_ / "plain.sock").native() +
                                           "`: Connection refused (os error 111)");
  EXPECT_EQ(received("files"), "<none>");

  // A plan that goes through says what the start will connect, and the start
  // connects exactly that.
  LogCapture logs;
  auto plan = plan_services({{"files", "required@1"}, {"maps", "optional@1"}}, WORKSPACE_CONTEXT,
                            ServicesSwitch::Enabled, dir_);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->declared.size(), 2u);
  // The required, listening service is marked to connect. The absent optional one is neither
  // present nor connected, and its warning is logged during planning.
  EXPECT_TRUE(plan->declared[0].connect && plan->declared[0].present);
  EXPECT_FALSE(plan->declared[1].connect || plan->declared[1].present);
  EXPECT_FALSE(plan->identity_socket.has_value());  // no identity.sock here
  EXPECT_EQ(received("files"), "<none>");
  const auto warnings = logs.lines.size();
  // The start uses the plan's decisions without re-checking, so it connects only "files" at index
  // 0 and logs nothing new.
  auto started = start_services(*plan, WORKSPACE_CONTEXT);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(started->size(), 1u);
  EXPECT_EQ((*started)[0].name, "files");
  EXPECT_EQ((*started)[0].child_fd, service_child_fd(0));
  EXPECT_EQ(logs.lines.size(), warnings) << "the start repeated a warning of the plan";
}

TEST(Handoff, JsonStringsAreEscaped) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(*length_prefixed("abc", Endian::Big), std::string({0, 0, 0, 3}) + "abc");
}

}  // namespace
