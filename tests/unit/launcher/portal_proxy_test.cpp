// The portal proxy step with fake proxies (small scripts standing in for
// xdg-dbus-proxy): the program lookup, the argument list, each WARN line, the
// readiness check, and the stop procedure run by the owner.
#include "launcher/services/portal_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"

using namespace vesk;
using namespace vesk::services;
namespace fs = std::filesystem;
using package::PortalPolicy;
using testing_support::LogCapture;

namespace {

// A map with one ViaHost portal between two Deny ones, so the proxy is wanted even though the
// via-host entry is neither first nor last.
const std::map<std::string, PortalPolicy> VIA_HOST = {{"a", PortalPolicy::Deny},
                                                      {"org.freedesktop.portal.FileChooser", PortalPolicy::ViaHost},
                                                      {"z", PortalPolicy::Deny}};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listener in Python: binds $2 (the socket argument), listens unless told
// not to, and stays until it is killed.
std::string python_listener(bool listen) {
  // python -c puts the first argument after the script in sys.argv[1], so the quoted "$2" becomes
  // the path to bind. Callers put "exec" in front so the shell is replaced and the pid the proxy
  // handle holds is the Python process itself.
  return std::string(
             "/usr/bin/python3 -c 'import socket, sys, time\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.bind(sys.argv[1])\n") +
         (listen ? "s.listen(4)\n" : "") + "time.sleep(600)' \"$2\"\n";
}

class Proxy : public testing::Test {
 protected:
  // uid 1000 fixes the sandbox socket at /run/user/1000/bus, and pid 4242 names the host socket
  // 4242.sock under socket_dir. A PATH of /nonexistent keeps the lookup from reaching any proxy
  // installed on the machine.
  void SetUp() override {
    env_.bus_address = "unix:path=/nowhere/bus";
    env_.path = std::string("/nonexistent");
    env_.uid = 1000;
    env_.pid = 4242;
    env_.socket_dir = root_ / "run" / "vesk" / "dbus-proxy";
  }
  // An executable script at `path` with `body` after the shebang.
  fs::path script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    // The temporary ofstream is closed at the end of this statement, so the script is complete on
    // disk before chmod and before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path socket() const { return env_.socket_dir / "4242.sock"; }

  // tmp_ is declared before root_, and members are initialised in declaration order, so root_
  // reads the path of a directory that already exists.
  testing_support::TempDir tmp_{"vesk-proxy-test"};
  fs::path root_ = tmp_.path;
  ProxyEnv env_;
};

TEST_F(Proxy, LookupOrder) {
  const fs::path a = root_ / "a", b = root_ / "b", cwd = root_ / "cwd", fixed = root_ / "fixed" / "xdg-dbus-proxy";
  // An entry named xdg-dbus-proxy that is a directory is skipped by the PATH search, so the first
  // row's answer comes from b.
  fs::create_directories(a / "xdg-dbus-proxy");  // a directory: passed over
  script(b / "xdg-dbus-proxy", "");
  script(cwd / "xdg-dbus-proxy", "");
  script(fixed, "");
  script(root_ / "not-executable", "", 0644);
  env_.fixed_paths = {root_ / "none", fixed};

  struct Case {
    std::optional<std::string> override_bin;
    std::optional<std::string> path;
    std::optional<fs::path> expected;
  };
  // The override is returned even when it is not executable (second row) but passed over when it
  // is a directory (third row). A missing override with PATH unset falls back to the fixed paths,
  // skipping the absent root_/none.
  const std::vector<Case> cases = {
      {std::nullopt, a.native() + ":" + b.native(), b / "xdg-dbus-proxy"},
      {(root_ / "not-executable").native(), b.native(), root_ / "not-executable"},
      {a.native(), b.native(), b / "xdg-dbus-proxy"},  // a directory as the override
      {(root_ / "missing").native(), std::nullopt, fixed},
      // Empty and relative entries never reach the current directory's program.
      {std::nullopt, "/nonexistent::" + b.native(), b / "xdg-dbus-proxy"},
      {std::nullopt, std::string(""), fixed},
      {std::nullopt, "cwd-relative:.:" + b.native(), b / "xdg-dbus-proxy"},
      {std::nullopt, "/nonexistent", fixed},
  };
  // The working directory is switched to cwd, which holds an executable xdg-dbus-proxy, so any
  // lookup that resolved an empty or relative PATH entry against it would return that program and
  // fail the rows. The previous directory is restored at the end.
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  for (const auto& c : cases) {
    env_.proxy_bin = c.override_bin;
    env_.path = c.path;
    EXPECT_EQ(find_proxy_binary(env_), c.expected) << c.path.value_or("<unset>");
  }
  env_.fixed_paths = {root_ / "none"};
  env_.path = std::nullopt;
  env_.proxy_bin = std::nullopt;
  // With no override, no PATH and no fixed path that exists, there is no program at all.
  EXPECT_EQ(find_proxy_binary(env_), std::nullopt);
  fs::current_path(before);
}

TEST_F(Proxy, NothingToStartOrNothingToStartWith) {
  struct Case {
    std::string what;
    std::map<std::string, PortalPolicy> portals;
    std::optional<std::string> bus;
    std::vector<std::string> logs;
  };
  const std::string unset =
      "WARN launcher::run: manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will "
      "be unavailable to the sandboxed app";
  // An unset bus address and one that is not UTF-8 log the same warning. An empty one ends the
  // step without any line. A missing program logs its own install hint.
  const std::vector<Case> cases = {
      {"no portals", {}, std::string("unix:path=/x"), {}},
      {"only deny", {{"a", PortalPolicy::Deny}, {"b", PortalPolicy::Deny}}, std::string("unix:path=/x"), {}},
      {"bus unset", VIA_HOST, std::nullopt, {unset}},
      {"bus not UTF-8", VIA_HOST, std::string("unix:path=/\xff"), {unset}},
      {"bus empty", VIA_HOST, std::string(""), {}},
      {"no program",
       VIA_HOST,
       std::string("unix:path=/x"),
       {"WARN launcher::run: xdg-dbus-proxy not found on PATH; portal access stays unavailable. Install "
        "`flatpak-xdg-utils` to enable filtered portal traffic."}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    env_.bus_address = c.bus;
    EXPECT_FALSE(start_portal_proxy(c.portals, env_).has_value()) << c.what;
    EXPECT_EQ(logs.lines, c.logs) << c.what;
  }
  // None of these cases creates the socket directory, so giving up happens before any directory
  // work.
  EXPECT_FALSE(fs::exists(env_.socket_dir));
}

TEST_F(Proxy, StartsWithItsArgumentsAndStopsWhenDropped) {
  const fs::path args = root_ / "args";
  // The fake proxy writes each of its arguments on its own line into args, then becomes a listener
  // on the socket path.
  env_.proxy_bin =
      script(root_ / "fake-proxy", "printf '%s\\n' \"$@\" > " + args.native() + "\nexec " + python_listener(true))
          .native();
  // A stale file where the socket goes is removed first.
  fs::create_directories(env_.socket_dir);
  // A bind onto an existing path fails, so the start below can only succeed if this stale file is
  // removed first.
  std::ofstream(socket()) << "stale";

  LogCapture logs;
  pid_t pid = -1;
  {
    auto proxy = start_portal_proxy(VIA_HOST, env_);
    ASSERT_TRUE(proxy.has_value()) << (logs.lines.empty() ? "" : logs.lines[0]);
    // The pid is kept before the handle leaves the scope, so the process can still be checked
    // after it is stopped.
    pid = proxy->process.pid();
    EXPECT_EQ(proxy->host_socket, socket());
    EXPECT_EQ(proxy->sandbox_socket, "/run/user/1000/bus");
    // The arguments are the bus address, the host socket, --filter, then one --see rule for the
    // bus itself and the --talk rules for portals, notifications and media players, in this order.
    EXPECT_EQ(read_file(args), "unix:path=/nowhere/bus\n" + socket().native() +
                                   "\n--filter\n--see=org.freedesktop.DBus\n--talk=org.freedesktop.portal.*\n"
                                   "--talk=org.freedesktop.Notifications\n--talk=org.mpris.MediaPlayer2.*\n");
    EXPECT_EQ(logs.lines, std::vector<std::string>{"INFO launcher::run: xdg-dbus-proxy spawned for portal access "
                                                   "proxy_binary=" +
                                                   *env_.proxy_bin + " socket=" + socket().native()});
  }
  // Reaped and gone, and so is its socket.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Proxy, AProxyThatIgnoresSigtermIsKilled) {
  // It notes the SIGTERM and goes on listening: only SIGKILL ends it.
  const fs::path marker = root_ / "got-sigterm";
  // The marker path follows "$2", so Python sees it as sys.argv[2]. The SIGTERM handler only
  // creates that file and the loop keeps running.
  env_.proxy_bin = script(root_ / "stubborn-proxy",
                          "exec /usr/bin/python3 -c 'import signal, socket, sys, time\n"
                          "signal.signal(signal.SIGTERM, lambda *a: open(sys.argv[2], \"w\"))\n"
                          "s = socket.socket(socket.AF_UNIX)\n"
                          "s.bind(sys.argv[1])\n"
                          "s.listen(4)\n"
                          "while True: time.sleep(1)' \"$2\" " +
                              marker.native() + "\n")
                       .native();
  LogCapture logs;
  auto proxy = start_portal_proxy(VIA_HOST, env_);
  ASSERT_TRUE(proxy.has_value()) << (logs.lines.empty() ? "" : logs.lines[0]);
  const pid_t pid = proxy->process.pid();
  proxy->process.stop();
  // The marker proves SIGTERM was sent first. The dead pid then shows that stop escalated to a
  // signal that cannot be caught.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Proxy, NoListenerMeansTimeoutAndNoSocket) {
  // A proxy that binds its socket but never listens: the file exists while
  // nothing answers, until the deadline.
  const std::string timeout =
      "WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable "
      "error=\"xdg-dbus-proxy did not create its listener socket at " +
      socket().native() +
      " within 2s. The proxy binary may have exited before setting up the socket — check "
      "its stderr.\"";
  // Without listen the socket file exists but connections are refused, so the readiness check
  // waits until its deadline, and the test lasts at least that long.
  env_.proxy_bin = script(root_ / "broken-proxy", "exec " + python_listener(false)).native();
  LogCapture logs;
  EXPECT_FALSE(start_portal_proxy(VIA_HOST, env_).has_value());
  EXPECT_EQ(logs.lines, std::vector<std::string>{timeout});
  // The socket the proxy bound is removed even on timeout.
  EXPECT_FALSE(fs::exists(socket()));
}

// A proxy that ends before it listens is reported with how it ended, and
// leaves no socket behind (even one it had bound).
TEST_F(Proxy, AProxyThatExitsIsReportedWithItsStatus) {
  struct Case {
    std::string body;
    std::string ended;
  };
  // The three cases cover a non-zero exit, death by signal (kill -9 $$ kills the shell itself),
  // and a clean exit after binding. The third case shows that a bound socket with no listener does
  // not count as ready.
  const Case cases[] = {
      {"exit 3\n", "exit status 3"},
      {"kill -9 $$\n", "killed by signal 9"},
      {"/usr/bin/python3 -c 'import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])' \"$2\"\n"
       "exit 0\n",
       "exit status 0"},
  };
  for (const Case& c : cases) {
    env_.proxy_bin = script(root_ / "exiting-proxy", c.body).native();
    LogCapture logs;
    EXPECT_FALSE(start_portal_proxy(VIA_HOST, env_).has_value());
    EXPECT_EQ(
        logs.lines,
        std::vector<std::string>{"WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable "
                                 "error=\"xdg-dbus-proxy exited before creating its listener socket at " +
                                 socket().native() + " (" + c.ended + ") — check its stderr.\""})
        << c.body;
    EXPECT_FALSE(fs::exists(socket())) << c.body;
  }
}

TEST_F(Proxy, SpawnAndDirectoryFailuresAreWarnings) {
  // The 0644 override is still returned by the lookup, so the failure comes from the spawn itself
  // with errno 13.
  env_.proxy_bin = script(root_ / "not-executable", "", 0644).native();
  {
    LogCapture logs;
    EXPECT_FALSE(start_portal_proxy(VIA_HOST, env_).has_value());
    ASSERT_EQ(logs.lines.size(), 1u);
    // Not even root may execute a file without any execute bit.
    EXPECT_EQ(logs.lines[0],
              "WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable "
              "error=\"spawning xdg-dbus-proxy: Permission denied (os error 13)\"");
  }
  // socket_dir is placed under a regular file while the override stays non-executable. The ENOTDIR
  // error shows that the socket directory is created before any spawn is tried.
  std::ofstream(root_ / "file") << "x";
  env_.socket_dir = root_ / "file" / "dbus-proxy";
  LogCapture logs;
  EXPECT_FALSE(start_portal_proxy(VIA_HOST, env_).has_value());
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable "
                            "error=\"creating proxy socket directory " +
                            env_.socket_dir.native() + ": Not a directory (os error 20)\""});
}

// The socket directory is the user's own private directory: a link planted
// in its place is refused (nothing spawned, nothing made through it), and a
// directory open to others is closed up.
TEST_F(Proxy, SocketDirectoryIsPrivate) {
  env_.proxy_bin = script(root_ / "fake-proxy", "exec " + python_listener(true)).native();
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(env_.socket_dir.parent_path());
  // A symlink stands where socket_dir goes. Creating the directory fails with ELOOP instead of
  // following the link, and elsewhere stays empty.
  fs::create_directory_symlink(root_ / "elsewhere", env_.socket_dir);
  {
    LogCapture logs;
    EXPECT_FALSE(start_portal_proxy(VIA_HOST, env_).has_value());
    EXPECT_EQ(logs.lines, std::vector<std::string>{
                              "WARN launcher::run: xdg-dbus-proxy failed to spawn; portal access stays unavailable "
                              "error=\"creating proxy socket directory " +
                              env_.socket_dir.native() + ": Too many levels of symbolic links (os error 40)\""});
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  }
  fs::remove(env_.socket_dir);
  fs::create_directory(env_.socket_dir);
  ::chmod(env_.socket_dir.c_str(), 0777);
  LogCapture logs;
  auto proxy = start_portal_proxy(VIA_HOST, env_);
  ASSERT_TRUE(proxy.has_value()) << (logs.lines.empty() ? "" : logs.lines[0]);
  struct stat st {};
  ASSERT_EQ(::stat(env_.socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
