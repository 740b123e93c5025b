// Host launch: the refusals in their order with their messages, the child's
// environment, the window identifiers, the dry-run listing (never the
// token), and a real child started in its own session with exactly the
// plan's environment.
#include "launcher/host/host_launch.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../env_fixture.hpp"
#include "../temp_dir.hpp"

namespace vesk::host {
namespace {

using testing_support::env_of;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an Application entry with a fixed id, path and name, so each case differs from a runnable
// entry only in the field it changes.
DesktopEntry entry(std::string exec) {
  DesktopEntry e;
  e.id = "org.example.Editor";
  e.path = "/usr/share/applications/org.example.Editor.desktop";
  e.type = EntryType::Application;
  e.name = "Editor";
  e.exec = std::move(exec);
  return e;
}

RunHostArgs args_for(std::string id = "org.example.Editor") {
  RunHostArgs a;
  a.desktop_id = std::move(id);
  return a;
}

// Plans against an empty environment unless one is given, so nothing from the machine running the
// tests reaches a result.
std::expected<HostLaunchPlan, HostLaunchError> plan(const DesktopEntry& e, const RunHostArgs& a = args_for(),
                                                    const std::optional<std::string>& token = std::nullopt,
                                                    const EnvLookup& env = env_of({})) {
  return plan_host_launch(&e, a, token, env);
}

TEST(PlanHostLaunch, RefusalsInTheirOrder) {
  const std::string id = "org.example.Editor";
  auto link = entry("app");
  link.type = EntryType::Link;
  link.terminal = true;
  auto other = entry("app");
  other.type = EntryType::Other;
  auto terminal = entry("app");
  terminal.terminal = true;
  terminal.exec.reset();
  auto no_exec = entry("app");
  no_exec.exec.reset();

  // The link also sets Terminal=true yet reports its type, and the terminal entry also lacks Exec
  // yet reports the terminal, which pins the order: missing entry, type, terminal, Exec. An Exec
  // of only %f expands to nothing and counts as no Exec.
  const std::vector<std::pair<std::optional<DesktopEntry>, std::string>> cases = {
      {std::nullopt, "no application on this system has the desktop-file id org.example.Editor"},
      {link, id + " is a Link entry, not an application, so there is nothing to run"},
      {other, id + " is a Other entry, not an application, so there is nothing to run"},
      {terminal, id + " asks to be run inside a terminal window (Terminal=true). Vesk does not yet host a terminal "
                      "for applications it did not package — run it from the Vesk terminal instead."},
      {no_exec, id + " declares no Exec=, so there is nothing to run"},
      {entry("app \"open"), id + " has an unusable Exec= line: Exec value has an unterminated quote"},
      {entry(" \t"), id + " has an unusable Exec= line: Exec value is empty, so there is no program to run"},
      {entry("%f"), id + " declares no Exec=, so there is nothing to run"},
  };
  for (const auto& [e, message] : cases) {
    // A missing entry is passed as a null pointer.
    auto p = plan_host_launch(e ? &*e : nullptr, args_for(), std::nullopt, env_of({}));
    ASSERT_FALSE(p) << message;
    EXPECT_EQ(p.error().message(), message);
  }

  // Values that may not stand where the Exec line puts them.
  auto open = args_for();
  open.open = "q$(touch x)";
  auto url = args_for();
  url.open_url = "-x";
  // Both values are refused for their content and position: $( in a file placed inside a quoted
  // shell argument, and a URL beginning with - where the application would take it as an option.
  const std::vector<std::tuple<std::string, RunHostArgs, std::string>> value_cases = {
      {R"(sh -c "printf '%%s' \"%f\" >out")", open,
       id + " has %f inside a quoted argument of its Exec= line, where a shell could run the value as code; a value "
            "there may hold only letters, digits, spaces and / . _ - + , : @ = % ~"},
      {"app %U", url,
       id + " was given a URL for %U that begins with \"-\", which the application would read as an option"},
  };
  for (const auto& [exec, a, message] : value_cases) {
    auto p = plan(entry(exec), a);
    ASSERT_FALSE(p) << exec;
    EXPECT_EQ(p.error().message(), message);
  }
  // A spawn error puts the program name before the system message.
  EXPECT_EQ(HostLaunchError::spawn("app", "No such file or directory (os error 2)").message(),
            "spawning app: No such file or directory (os error 2)");
}

TEST(PlanHostLaunch, ProgramArgsAndWindows) {
  auto e = entry("/usr/bin/editor --name=%c %U");
  e.startup_wm_class = " editor ";
  auto a = args_for();
  a.open = "/tmp/a b.txt";
  auto p = plan(e, a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->program, "/usr/bin/editor");
  // %c becomes the entry's Name, and a local path given for %U becomes a file URL with the space
  // percent-encoded.
  EXPECT_THAT(p->args, ElementsAre("--name=Editor", "file:///tmp/a%20b.txt"));
  // The trimmed StartupWMClass comes before the desktop id.
  EXPECT_THAT(p->windows, ElementsAre("editor", "org.example.Editor"));
  EXPECT_FALSE(p->flatpak_app_id);

  e.startup_wm_class = "org.example.Editor";
  e.flatpak_app_id = "org.example.Editor";
  // When StartupWMClass and the Flatpak id both equal the desktop id, it is listed once.
  EXPECT_THAT(plan(e)->windows, ElementsAre("org.example.Editor"));
  e.startup_wm_class.reset();
  e.flatpak_app_id.reset();
  // Without either, the last path component of the program follows the id, unless it equals the
  // id.
  EXPECT_THAT(window_identifiers(e, "bin/tool"), ElementsAre("org.example.Editor", "tool"));
  EXPECT_THAT(window_identifiers(e, "org.example.Editor"), ElementsAre("org.example.Editor"));
}

// A session that holds both variables meant to reach the app and ones that must not; the
// set-but-empty TERM checks that empty values are not copied.
const std::map<std::string, std::string> SESSION = {
    {"HOME", "/home/u"},
    {"USER", "u"},
    {"PATH", "/usr/bin:/bin"},
    {"LANG", "de_DE.UTF-8"},
    {"TERM", ""},  // set but empty: not copied
    {"XDG_RUNTIME_DIR", "/run/user/1000"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
    {"QT_IM_MODULES", "wayland;ibus"},
    {"DISPLAY", ":0"},
    {"XAUTHORITY", "/home/u/.Xauthority"},
    {"WAYLAND_DISPLAY", "wayland-0"},
    {"VESK_WORKSPACE_ID", "room"},
    {"VESK_HOST_ACTIVATION_TOKEN", "secret"},
    {"LD_PRELOAD", "/tmp/evil.so"},
    {"SSH_AUTH_SOCK", "/tmp/agent"},
};

TEST(HostEnvironment, OnlyTheListedVariables) {
  using M = std::map<std::string, std::string>;
  // Set for every launch, whatever the session holds.
  const M fixed = {{"XDG_CURRENT_DESKTOP", "maredo"},
                   {"XDG_SESSION_DESKTOP", "maredo"},
                   {"XDG_SESSION_TYPE", "wayland"},
                   {"ELECTRON_OZONE_PLATFORM_HINT", "auto"},
                   {"VESK_HOST_APP", "1"}};
  auto with = [&](M extra) {
    M m = fixed;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const M session = {{"HOME", "/home/u"},
                     {"USER", "u"},
                     {"PATH", "/usr/bin:/bin"},
                     {"LANG", "de_DE.UTF-8"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                     {"QT_IM_MODULES", "wayland;ibus"}};

  RunHostArgs plain = args_for();
  auto expected = with(session);
  expected["XDG_RUNTIME_DIR"] = "/run/user/1000";
  // From this session only HOME, USER, PATH, LANG, DBUS_SESSION_BUS_ADDRESS, QT_IM_MODULES and
  // XDG_RUNTIME_DIR pass; DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, LD_PRELOAD, SSH_AUTH_SOCK and the
  // VESK_ variables do not.
  EXPECT_EQ(host_environment(plain, std::nullopt, env_of(SESSION)), expected);

  RunHostArgs wayland = args_for();
  wayland.wayland_socket = "/run/user/1000/wayland-1";
  // An absolute socket path is split: its file name becomes WAYLAND_DISPLAY and its directory
  // XDG_RUNTIME_DIR, even with no session value.
  EXPECT_EQ(host_environment(wayland, std::nullopt, env_of({})),
            with({{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
  wayland.wayland_socket = "wayland-1";
  // A bare socket name sets only WAYLAND_DISPLAY, and the session's XDG_RUNTIME_DIR is then not
  // copied.
  EXPECT_EQ(host_environment(wayland, std::nullopt, env_of({{"XDG_RUNTIME_DIR", "/run/user/7"}})),
            with({{"WAYLAND_DISPLAY", "wayland-1"}}));

  RunHostArgs x11 = args_for();
  x11.x11_display = ":5";
  x11.x11_authority = "/run/user/1000/xauth";
  // Display and authority together add the three X11 variables, and one token is given under both
  // activation names.
  EXPECT_EQ(host_environment(x11, "tok", env_of({})), with({{"DISPLAY", ":5"},
                                                            {"XAUTHORITY", "/run/user/1000/xauth"},
                                                            {"_JAVA_AWT_WM_NONREPARENTING", "1"},
                                                            {"XDG_ACTIVATION_TOKEN", "tok"},
                                                            {"DESKTOP_STARTUP_ID", "tok"}}));
  RunHostArgs half = args_for();
  half.x11_display = ":5";
  // Either half of the X11 pair on its own adds no X11 variable.
  EXPECT_EQ(host_environment(half, std::nullopt, env_of({})), fixed);
  half.x11_display.reset();
  half.x11_authority = "/a";
  EXPECT_EQ(host_environment(half, std::nullopt, env_of({})), fixed);

  EXPECT_EQ(host_environment(plain, "", env_of({})), fixed);  // an empty token sets nothing
}

TEST(DryRunListing, ExactLinesWithoutTheToken) {
  // The quoted a\\b in the Exec text unquotes to a single backslash, which the listing escapes
  // again; %F passes the opened file as a plain path, not a URL.
  auto e = entry("/usr/bin/editor %F \"a\\\\b\"");
  auto a = args_for();
  a.open = "/tmp/say \"hi\".txt";
  a.x11_display = ":1";
  a.x11_authority = "/xa";
  auto p = plan(e, a, "secret-token", env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(p);
  // Env lines are sorted by name and leave out both token variables, which the plan's environment
  // still holds, as checked below.
  EXPECT_EQ(dry_run_listing(*p),
            "desktop-id : org.example.Editor\n"
            "name       : Editor\n"
            "source     : System\n"
            "confined   : false\n"
            "program    : /usr/bin/editor\n"
            "args       : [\"/tmp/say \\\"hi\\\".txt\", \"a\\\\b\"]\n"
            "windows    : [\"org.example.Editor\", \"editor\"]\n"
            "env        : DISPLAY=:1\n"
            "env        : ELECTRON_OZONE_PLATFORM_HINT=auto\n"
            "env        : HOME=/home/u\n"
            "env        : VESK_HOST_APP=1\n"
            "env        : XAUTHORITY=/xa\n"
            "env        : XDG_CURRENT_DESKTOP=maredo\n"
            "env        : XDG_SESSION_DESKTOP=maredo\n"
            "env        : XDG_SESSION_TYPE=wayland\n"
            "env        : _JAVA_AWT_WM_NONREPARENTING=1\n");
  EXPECT_EQ(p->env.at("XDG_ACTIVATION_TOKEN"), "secret-token");
  EXPECT_EQ(p->env.at("DESKTOP_STARTUP_ID"), "secret-token");
}

// Text from the desktop file cannot add lines of its own to the listing or the notice.
TEST(DryRunListing, ControlCharactersStayOnTheirLine) {
  auto e = entry("editor");
  e.name = "Editor\nconfined   : true";
  auto p = plan(e);
  ASSERT_TRUE(p);
  // The newline is written as the two characters \n, so the name cannot start a listing line of
  // its own.
  EXPECT_THAT(dry_run_listing(*p), HasSubstr("name       : Editor\\nconfined   : true\n"));
  EXPECT_THAT(dry_run_listing(*p), Not(HasSubstr("\nconfined   : true")));
  p->flatpak_app_id = "org.example.Editor";
  // A Flatpak id changes the source shown from System to Flatpak.
  EXPECT_THAT(dry_run_listing(*p), HasSubstr("source     : Flatpak\n"));
}

TEST(UnconfinedNotice, NamesTheSourceAndTheCommand) {
  auto p = plan(entry("editor --new %U"), [] {
    auto a = args_for();
    a.open_url = "https://example.org/";
    return a;
  }());
  ASSERT_TRUE(p);
  // The notice gives the source in parentheses and the command with %U replaced by the URL.
  EXPECT_EQ(unconfined_notice(*p),
            "running host application org.example.Editor (System) UNCONFINED — no Vesk sandbox, no workspace room, "
            "no per-room state. editor --new https://example.org/");
}

TEST(FindProgram, ThroughAbsolutePathDirectoriesOnly) {
  // A directory that lacks the program is skipped for the next one.
  EXPECT_EQ(find_program("sh", std::string("/nonexistent:/bin")), "/bin/sh");
  // A name with a slash is returned as given, without searching; with no PATH, a bare name is not
  // found.
  EXPECT_EQ(find_program("./local", std::nullopt), "./local");
  EXPECT_EQ(find_program("sh", std::nullopt), std::nullopt);
  const auto cwd = std::filesystem::current_path();
  // From /bin, the empty, . and relative PATH entries would each find sh, so a result of nothing
  // shows they are all ignored; the old directory is restored afterwards.
  std::filesystem::current_path("/bin");
  EXPECT_EQ(find_program("sh", std::string("::.:bin")), std::nullopt);
  std::filesystem::current_path(cwd);
}

// The child of a real run: its own session, /dev/null on standard input,
// exactly the plan's environment and no inherited descriptor.
TEST(RunHostLaunch, ARealChild) {
  testing_support::TempDir temp{"vesk-host"};
  const std::filesystem::path& dir = temp.path;
  const std::string report = (dir / "report").string();
  // The shell sends its output to the report, then writes its session and process ids, the target
  // of standard input, the count of open descriptors and the sorted environment, and exits with 7.
  auto p = plan(entry("sh -c \"exec >" + report +
                      "; read -r pid comm state ppid pgrp sid rest </proc/self/stat; echo sid=$sid pid=$pid; "
                      "echo stdin=$(readlink /proc/self/fd/0); ls /proc/self/fd | wc -l; env | sort; exit 7\""),
                args_for(), std::nullopt, env_of({{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}}));
  ASSERT_TRUE(p);
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  auto status = run_host_launch(*p);
  ::close(leaked);
  ASSERT_TRUE(status) << status.error().message();
  // The child's own exit code comes back through host_exit_status.
  EXPECT_EQ(host_exit_status(*status), 7);

  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << text.str();
  // `read` is a builtin: /proc/self/stat is the shell's own, and the shell leads its session.
  std::istringstream ids(lines[0]);
  std::string sid, pid;
  ids >> sid >> pid;
  // Both words carry a four-character prefix, sid= and pid=, which is stripped; equal ids mean the
  // child leads a new session.
  EXPECT_EQ(sid.substr(4), pid.substr(4)) << lines[0];
  EXPECT_EQ(lines[1], "stdin=/dev/null");
  EXPECT_EQ(lines[2], "4");  // 0, 1, 2 and the one ls opened for the listing
  // Every line after the third belongs to the sorted environment.
  const std::vector<std::string> env(lines.begin() + 3, lines.end());
  EXPECT_THAT(env, ElementsAre("ELECTRON_OZONE_PLATFORM_HINT=auto", "HOME=/home/u", "PATH=/usr/bin:/bin",
                               // the shell's own
                               "PWD=" + std::filesystem::current_path().string(), "VESK_HOST_APP=1",
                               "XDG_CURRENT_DESKTOP=maredo", "XDG_SESSION_DESKTOP=maredo", "XDG_SESSION_TYPE=wayland"));
}

TEST(RunHostLaunch, StatusesAndSpawnErrors) {
  // The shell kills itself with SIGTERM; a death by signal maps to exit status 1.
  auto killed = plan(entry("/bin/sh -c \"kill -TERM $$\""));
  ASSERT_TRUE(killed);
  auto status = run_host_launch(*killed);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(host_exit_status(*status), 1);

  // With PATH=/bin the name is not found, and the failure comes back as a spawn error, not as a
  // child status.
  auto missing = plan(entry("vesk-no-such-program"), args_for(), std::nullopt, env_of({{"PATH", "/bin"}}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(run_host_launch(*missing).error().message(),
            "spawning vesk-no-such-program: No such file or directory (os error 2)");
  // execve would cut an argument at a NUL byte: the child would not get what the plan shows.
  auto nul = plan(entry(std::string("/bin/echo a\0b", 14)));
  // The explicit length keeps the bytes after the NUL in the Exec text.
  ASSERT_TRUE(nul);
  EXPECT_EQ(run_host_launch(*nul).error().message(), "spawning /bin/echo: Invalid argument (os error 22)");

  testing_support::TempDir temp{"vesk-host"};
  const std::filesystem::path& dir = temp.path;
  const std::string script = (dir / "no-exec-bit").string();
  // The script exists but has no execute bit, so the spawn fails with permission denied.
  std::ofstream(script) << "#!/bin/sh\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = plan(entry(script));
  EXPECT_EQ(run_host_launch(*not_executable).error().message(),
            "spawning " + script + ": Permission denied (os error 13)");
}

// A host app that stays after a SIGTERM sent to the launcher: the signal is
// passed on (its trap records it), and after the grace the app is killed.
TEST(RunHostLaunch, SignalPassedOnAndAppStoppedAfterTheGrace) {
  testing_support::TempDir temp{"vesk-host"};
  const std::string got = (temp.path / "got").string();
  const std::string ready = (temp.path / "ready").string();
  auto stays =
      plan(entry("/bin/sh -c \"trap 'echo TERM >>" + got + "' TERM; : >" + ready + "; while :; do sleep 0.05; done\""),
           args_for(), std::nullopt, env_of({{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(stays);
  // Waits up to about ten seconds for the ready file, so the signal comes after the trap is set,
  // then signals this test process while run_host_launch is waiting on the app.
  std::thread sender([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGTERM);
  });
  // With a 300 ms grace, the passed-on TERM runs the trap, the loop goes on, and the launcher then
  // kills the app.
  auto status = run_host_launch(*stays, std::chrono::milliseconds(300));
  sender.join();
  ASSERT_TRUE(status) << status.error().message();
  // SIGKILL rather than SIGTERM shows the app outlived the grace; as with any death by signal, the
  // exit status is 1.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(host_exit_status(*status), 1);
  std::ifstream in(got);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "TERM");
}

}  // namespace
}  // namespace vesk::host
