// The host checks of `vesk-launcher doctor`; see doctor.hpp. Programs are
// started through the one spawn helper with a null standard input and their
// output captured from a pipe; nothing here changes the host.
#include "launcher/doctor/doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/child_process.hpp"
#include "common/env.hpp"
#include "common/file_text.hpp"
#include "common/program_path.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/sandbox/landlock.hpp"
#include "launcher/services/portal_proxy.hpp"

namespace vesk::doctor {

namespace {

// The Landlock ABI whose rights the executor insists on (it refuses to start
// an app under a kernel that cannot enforce all of them).
constexpr int REQUIRED_LANDLOCK_ABI = 5;

// wait_status holds the raw status from the child's wait, which succeeded() decodes with the W*
// macros.
struct Captured {
  int wait_status = 0;
  std::string output;  // standard output and standard error together
};

// Runs `program` with `argv` and the environment PATH=`search_path`, standard
// input on the null device, and captures what it writes. Errors are errno values.
std::expected<Captured, int> capture(const std::string& program, std::vector<std::string> argv,
                                     const std::string& search_path) {
  int ends[2];
  // O_CLOEXEC keeps both pipe ends out of any program this process starts, except where the moves
  // list places them.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(errno);

  SpawnOptions options;
  options.program = program;
  options.argv = std::move(argv);
  options.env = std::vector<std::string>{"PATH=" + search_path};
  // The null device becomes descriptor 0 and the one write end becomes both 1 and 2, so both
  // streams interleave in a single pipe.
  options.moves = {{null.get(), 0}, {write_end.get(), 1}, {write_end.get(), 2}};
  auto child = spawn(options);
  // The parent must drop its write end before reading: while it holds one, read never sees
  // end-of-file and the loop below would block after the child exits.
  write_end.reset();
  if (!child) return std::unexpected(child.error());

  Captured result;
  char buffer[4096];
  // Reads until end-of-file; EINTR retries, any other error ends the capture with what was read so
  // far, and the child is still waited for.
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Waiting only after the pipe is drained means a child with much output cannot stall on a full
  // pipe while this process waits.
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.wait_status = *status;
  return result;
}

// A child killed by a signal, or one that exits with any nonzero code, counts as failed.
bool succeeded(const Captured& c) {
  return WIFEXITED(c.wait_status) && WEXITSTATUS(c.wait_status) == 0;
}

// The first non-empty line of `text`, trimmed; "(no output)" when there is none.
std::string first_line(const std::string& text) {
  // Blank and whitespace-only lines are skipped: "\n  hello\nworld" gives "hello".
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(trim_unicode_whitespace(std::string_view(text).substr(start, end - start)));
    if (!line.empty()) return utf8_lossy(line);
    start = end + 1;
  }
  return "(no output)";
}

// The trimmed content of the sysctl file `name` ("kernel/...") below `proc_sys`.
std::optional<std::string> sysctl(const std::filesystem::path& proc_sys, const char* name) {
  // A missing or unreadable file gives nullopt, which compares unequal to "0" and "1", so
  // userns_restriction treats it as no restriction.
  auto text = read_file_text(proc_sys / name);
  if (!text) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The 07777 mask drops the file-type bits: a directory with st_mode 040700 prints "0700"; eight
  // chars fit four digits and the terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// An ok result has an empty hint, which render() takes as the sign to print no hint.
CheckResult ok(std::string name, std::string detail) {
  return {std::move(name), CheckStatus::Ok, std::move(detail), {}};
}
CheckResult warn(std::string name, std::string detail, std::string hint) {
  return {std::move(name), CheckStatus::Warn, std::move(detail), std::move(hint)};
}
CheckResult fail(std::string name, std::string detail, std::string hint) {
  return {std::move(name), CheckStatus::Fail, std::move(detail), std::move(hint)};
}

// Three failures are told apart: bwrap not found, bwrap not starting (an errno), and bwrap exiting
// unsuccessfully (its first output line).
CheckResult check_bwrap(const std::optional<std::string>& bwrap, const DoctorInputs& in) {
  if (!bwrap) {
    return fail("bwrap", "not found in " + in.runner_search_path,
                "install bubblewrap (apt install bubblewrap); every packaged launch runs under it");
  }
  // The program is the full path found, while argv[0] is the plain name.
  auto version = capture(*bwrap, {"bwrap", "--version"}, in.runner_search_path);
  if (!version) {
    return fail("bwrap", *bwrap + " does not start: " + sys_error_text(version.error()), "reinstall bubblewrap");
  }
  if (!succeeded(*version)) {
    return fail("bwrap", *bwrap + " --version failed: " + first_line(version->output), "reinstall bubblewrap");
  }
  return ok("bwrap", *bwrap + " (" + first_line(version->output) + ")");
}

// Why a user namespace could not be created, from the sysctls that restrict
// it; nothing when none of them does.
std::optional<CheckResult> userns_restriction(const std::filesystem::path& proc_sys) {
  const char* name = "user namespaces";
  // The sysctls are tried in this order and the first one that restricts wins.
  if (sysctl(proc_sys, "kernel/unprivileged_userns_clone") == "0") {
    return fail(name, "disabled by kernel.unprivileged_userns_clone = 0",
                "sysctl -w kernel.unprivileged_userns_clone=1 (and keep it in /etc/sysctl.d)");
  }
  if (sysctl(proc_sys, "user/max_user_namespaces") == "0") {
    return fail(name, "disabled by user.max_user_namespaces = 0",
                "sysctl -w user.max_user_namespaces=15000 (and keep it in /etc/sysctl.d)");
  }
  if (sysctl(proc_sys, "kernel/apparmor_restrict_unprivileged_userns") == "1") {
    return fail(name, "restricted by AppArmor (kernel.apparmor_restrict_unprivileged_userns = 1)",
                "give bwrap an AppArmor profile that allows userns, or set the sysctl to 0");
  }
  return std::nullopt;
}

CheckResult check_userns(const std::optional<std::string>& bwrap, const DoctorInputs& in) {
  const char* name = "user namespaces";
  if (!bwrap) return fail(name, "not tried: bwrap is missing", "install bubblewrap first");
  // A minimal sandbox: a new user namespace and the whole host root read-only, so a failure points
  // at the namespace rather than at any mount.
  auto run = capture(*bwrap, {"bwrap", "--unshare-user", "--ro-bind", "/", "/", "true"}, in.runner_search_path);
  if (run && succeeded(*run)) return ok(name, "bwrap --unshare-user starts a sandbox as uid " + std::to_string(in.uid));
  // The sysctls are read only after the run fails; a successful run is ok whatever they say.
  if (auto restricted = userns_restriction(in.proc_sys)) {
    // The detail gets bwrap's first output line when it ran, or the spawn error text when it did
    // not start.
    restricted->detail += "; bwrap says: " + (run ? first_line(run->output) : sys_error_text(run.error()));
    return *restricted;
  }
  return fail(name, "bwrap --unshare-user failed: " + (run ? first_line(run->output) : sys_error_text(run.error())),
              "the kernel or a security module refuses unprivileged user namespaces");
}

CheckResult check_landlock(const DoctorInputs& in) {
  const char* name = "landlock";
  const std::string hint = "a kernel with Landlock ABI " + std::to_string(REQUIRED_LANDLOCK_ABI) +
                           " (Linux 6.10 or later, lsm= including landlock); the executor refuses to start apps "
                           "without it";
  if (in.landlock_error) return fail(name, "the kernel could not be asked: " + *in.landlock_error, hint);
  // Zero means no Landlock; a negative answer is treated the same way.
  if (in.landlock_abi <= 0) return fail(name, "not available in this kernel", hint);
  const std::string abi = "ABI " + std::to_string(in.landlock_abi);
  // An ABI of 4, for example, fails as "ABI 4, older than ABI 5".
  if (in.landlock_abi < REQUIRED_LANDLOCK_ABI) {
    return fail(name, abi + ", older than ABI " + std::to_string(REQUIRED_LANDLOCK_ABI), hint);
  }
  return ok(name, abi);
}

CheckResult check_seccomp(const DoctorInputs& in) {
  const char* name = "seccomp";
  auto status = read_file_text(in.proc_status);
  if (!status) {
    return fail(name, "cannot read " + display_path(in.proc_status) + ": " + status.error(),
                "mount /proc; the seccomp state is read there");
  }
  std::optional<std::string> mode;
  std::optional<std::string> filters;
  std::size_t start = 0;
  const std::string& text = *status;
  // Scans every line of the status file; a key found twice keeps its last value.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      // A plain prefix test: "Seccomp:" does not match "Seccomp_filters:", since ':' and '_'
      // differ after "Seccomp".
      if (line.substr(0, key.size()) != key) return std::nullopt;
      return std::string(trim_unicode_whitespace(line.substr(key.size())));
    };
    if (auto v = value("Seccomp:")) mode = v;
    if (auto v = value("Seccomp_filters:")) filters = v;
    start = end + 1;
  }
  const std::string hint = "a kernel built with CONFIG_SECCOMP_FILTER; the launcher filters every app's system calls";
  // With no "Seccomp:" line at all, the kernel is taken to lack seccomp.
  if (!mode) return fail(name, "the kernel reports no seccomp support", hint);
  if (*mode == "0") return ok(name, "filter mode available (this process: mode 0, not filtered)");
  // Mode 2 means filters are already applied to this process; "some" stands in when the filter
  // count line is absent.
  if (*mode == "2") {
    return ok(name, "filter mode available (this process: mode 2, " + filters.value_or("some") +
                        " filter(s) already installed; the launcher's filter stacks on them)");
  }
  if (*mode == "1") return fail(name, "this process runs in strict mode", "run the launcher outside strict seccomp");
  // Any mode other than 0, 1 or 2 fails with the kernel's text quoted.
  return fail(name, "unknown mode " + *mode, hint);
}

// The D-Bus proxy the portal step would start, found by the portal step's
// own lookup.
std::optional<std::string> find_dbus_proxy(const DoctorInputs& in) {
  services::ProxyEnv env;
  env.proxy_bin = in.dbus_proxy_bin;
  env.path = in.path;
  // The fallbacks keep their order, so the first one listed is tried first.
  for (const auto& candidate : in.dbus_proxy_fallbacks) env.fixed_paths.emplace_back(candidate);
  auto found = services::find_proxy_binary(env);
  if (!found) return std::nullopt;
  return found->string();
}

CheckResult check_dbus_proxy(const DoctorInputs& in) {
  // A missing proxy only warns: launches go on, without portals.
  if (auto found = find_dbus_proxy(in)) return ok("xdg-dbus-proxy", utf8_lossy(*found));
  return warn("xdg-dbus-proxy", "not found (VESK_LAUNCHER_DBUS_PROXY_BIN, PATH, flatpak-xdg-utils)",
              "install xdg-dbus-proxy; without it apps that ask for desktop portals get none");
}

CheckResult check_secret_tool(const DoctorInputs& in) {
  if (in.secret_tool) return ok("secret-tool", display_path(*in.secret_tool));
  return warn("secret-tool", "not found on PATH",
              "install libsecret-tools; without it identity keys are kept in the file fallback");
}

CheckResult check_runtime_bundle_dir(const DoctorInputs& in) {
  const char* name = "runtime bundles";
  const std::string dir = display_path(in.runtime_bundle_dir);
  struct stat st;
  // stat follows links, so a link to a directory passes here.
  if (::stat(in.runtime_bundle_dir.c_str(), &st) != 0) {
    return fail(name, dir + " is missing (" + sys_error_text(errno) + ")",
                "mkdir -p " + dir + " (the vesk package installs it); bundles are mounted inside it");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(name, dir + " is not a directory", "replace it with a directory; bundles are mounted inside it");
  }
  return ok(name, dir + " present");
}

CheckResult check_runtime_dir(const DoctorInputs& in) {
  const char* name = "runtime directory";
  const std::string dir = display_path(in.runtime_dir);
  struct stat st;
  // The egress gate and the D-Bus proxy put their sockets below this fixed
  // directory; XDG_RUNTIME_DIR does not move them, so it is no remedy here.
  const std::string create = "install -d -m 0700 -o " + std::to_string(in.uid) + " " + dir;
  // lstat does not follow links, so a link at this path fails as "not a directory" even if it
  // points at one.
  if (::lstat(in.runtime_dir.c_str(), &st) != 0) {
    // A missing runtime directory only warns, unlike every other failure of this check.
    return warn(name, dir + " is missing (" + sys_error_text(errno) + ")",
                "log in through a session that creates it (pam_systemd), or have root run `" + create +
                    "`; the egress gate and the D-Bus proxy put their sockets there, and an app granted some "
                    "hosts cannot start without it");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(name, dir + " is not a directory",
                "have root replace it with your own directory: `rm " + dir + " && " + create + "`");
  }
  const std::string found = dir + ", owner uid " + std::to_string(st.st_uid) + ", mode " + octal_mode(st.st_mode);
  // Ownership is tested before mode: a directory of another user fails even with mode 0700.
  if (st.st_uid != in.uid) {
    return fail(name, found + " (you are uid " + std::to_string(in.uid) + ")",
                "have root give it to you (`chown " + std::to_string(in.uid) + " " + dir +
                    "`); its owner could reach the sockets in it");
  }
  // Any group or other bit warns: 0755 & 077 is 055, so mode 0755 warns and 0700 is ok.
  if ((st.st_mode & 077) != 0) {
    return warn(name, found, "chmod 0700 " + dir + "; other users can reach the sockets in it");
  }
  return ok(name, found);
}

CheckResult check_registries(const DoctorInputs& in) {
  const char* name = "registries";
  std::string detail;
  // describe adds one "which dir: N package(s)" entry per registry to the shared detail, joined by
  // "; ", as in "system /a: 1 package; user /b: 3 packages".
  auto describe = [&](const char* which, const std::filesystem::path& dir) -> std::optional<CheckResult> {
    auto entries = package::read_registry(dir);
    if (!entries) {
      return fail(name, std::string(which) + " registry: " + entries.error().message(),
                  "fix or remove " + display_path(dir / "registry.toml") + " (vesk-install writes it)");
    }
    if (!detail.empty()) detail += "; ";
    detail += std::string(which) + " " + display_path(dir) + ": " + std::to_string(entries->size()) +
              (entries->size() == 1 ? " package" : " packages");
    return std::nullopt;
  };
  // The system registry is read only when a system directory is configured; the user registry is
  // always required, and the first unreadable one ends the check.
  if (auto sys = package::system_registry_dir(in.registry_env)) {
    if (auto failed = describe("system", *sys)) return *failed;
  }
  auto user = package::user_registry_dir(in.registry_env);
  if (!user) {
    // The error value is built only to reuse its message text.
    return fail(name, package::RegistryError{package::RegistryError::Kind::NoUserDir, "", ""}.message(),
                "set HOME (or XDG_DATA_HOME); installed packages cannot be looked up without it");
  }
  if (auto failed = describe("user", *user)) return *failed;
  return ok(name, detail);
}

}  // namespace

const char* status_word(CheckStatus status) {
  // Fail breaks out to the return after the switch, so a value outside the three also prints
  // "fail".
  switch (status) {
    case CheckStatus::Ok:
      return "ok";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      break;
  }
  return "fail";
}

DoctorInputs DoctorInputs::from_process(const std::string& runner_search_path) {
  DoctorInputs in;
  in.runner_search_path = runner_search_path;
  in.path = env::raw("PATH");
  in.dbus_proxy_bin = env::raw("VESK_LAUNCHER_DBUS_PROXY_BIN");
  in.dbus_proxy_fallbacks = {"/usr/libexec/flatpak-xdg-utils/xdg-dbus-proxy",
                             "/usr/lib/flatpak-xdg-utils/xdg-dbus-proxy"};
  // Exactly one of landlock_abi and landlock_error is set from the kernel's answer; on error the
  // ABI stays 0.
  if (auto abi = sandbox::landlock_abi_version()) {
    in.landlock_abi = *abi;
  } else {
    in.landlock_error = abi.error().message();
  }
  // The effective uid, which the runtime-directory check compares with the owner it finds.
  in.uid = ::geteuid();
  in.runtime_dir = xdg::RuntimeDirs::from_process().launch_sockets;
  in.registry_env = package::RegistryEnv::from_process();
  return in;
}

std::vector<CheckResult> run_checks(const DoctorInputs& in) {
  // bwrap is looked up once and shared by the bwrap and user-namespace checks.
  const auto bwrap = find_program("bwrap", in.runner_search_path);
  // Braced initialization evaluates its elements left to right, so the checks run in the order
  // they are printed.
  return {
      check_bwrap(bwrap, in), check_userns(bwrap, in), check_landlock(in),           check_seccomp(in),
      check_dbus_proxy(in),   check_secret_tool(in),   check_runtime_bundle_dir(in), check_runtime_dir(in),
      check_registries(in),
  };
}

std::string render(const std::vector<CheckResult>& results) {
  std::string out;
  for (const auto& r : results) {
    std::string word = status_word(r.status);
    // Pads "ok" to "ok  " so every name starts in the same column; "warn" and "fail" are already
    // four wide.
    word.resize(4, ' ');
    out += word + " " + r.name + ": " + r.detail;
    if (!r.hint.empty()) out += " — " + r.hint;
    out += '\n';
  }
  return out;
}

int doctor_status(const std::vector<CheckResult>& results) {
  // Only a failure sets the exit status; warnings leave it at 0.
  for (const auto& r : results) {
    if (r.status == CheckStatus::Fail) return 1;
  }
  return 0;
}

}  // namespace vesk::doctor
