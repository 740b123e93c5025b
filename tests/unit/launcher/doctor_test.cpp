// The doctor's checks: on this machine (bwrap, user namespaces, Landlock,
// seccomp, the helper programs and the runtime-bundle directory are all
// present) every check is ok; each case below then breaks one input (a search
// path without the program, a missing or foreign directory, a restricting
// sysctl, an old kernel) and expects that check to warn or fail.
#include "launcher/doctor/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../temp_dir.hpp"
#include "identity/secret_provider.hpp"

using namespace vesk::doctor;
using vesk::testing_support::TempDir;

namespace {

// A fixed search path handed to DoctorInputs::from_process.
constexpr const char* RUNNER_PATH = "/usr/local/bin:/usr/bin:/bin";

// The inputs of this process, with the per-user places moved into `scratch`
// (a private runtime directory, empty registries).
DoctorInputs healthy_inputs(const TempDir& scratch) {
  // Starts from this process's real inputs. Only the per-user places are moved into scratch.
  DoctorInputs in = DoctorInputs::from_process(RUNNER_PATH);
  // The secret-tool lookup is redone against the chosen `path`, so it stays consistent with it.
  in.secret_tool = vesk::identity::find_secret_tool(in.path);
  in.runtime_dir = scratch.path / "run";
  // Mode 0700 makes the runtime directory private, which the runtime-directory check expects.
  std::filesystem::create_directory(in.runtime_dir);
  ::chmod(in.runtime_dir.c_str(), 0700);
  in.registry_env = {(scratch.path / "system").string(), std::nullopt, (scratch.path / "data").string(),
                     scratch.path.string()};
  return in;
}

// Returns the check with this name. If none exists, it records a non-fatal failure and returns a
// static Fail placeholder, so callers can still read its fields through the returned reference.
const CheckResult& result_named(const std::vector<CheckResult>& results, const std::string& name) {
  for (const auto& r : results) {
    if (r.name == name) return r;
  }
  static const CheckResult none{"<none>", CheckStatus::Fail, "no such check", ""};
  ADD_FAILURE() << "no check named " << name;
  return none;
}

// Writes an executable shell script `name` into `dir`.
void write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  // Prepends a shebang and marks the file 0755 so it can be run as a program.
  auto path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

// Requires exactly nine checks, all Ok with empty hints, so it passes only on a machine that has
// every tool and kernel feature. The bwrap detail must carry the version line.
TEST(Doctor, EverythingIsOkOnThisMachine) {
  TempDir scratch("doctor");
  const auto results = run_checks(healthy_inputs(scratch));
  ASSERT_EQ(results.size(), 9u);
  for (const auto& r : results) {
    EXPECT_EQ(r.status, CheckStatus::Ok) << r.name << ": " << r.detail << " / " << r.hint;
    EXPECT_TRUE(r.hint.empty()) << r.name;
  }
  EXPECT_NE(result_named(results, "bwrap").detail.find("bubblewrap "), std::string::npos);
  EXPECT_EQ(doctor_status(results), 0);
}

TEST(Doctor, EachBrokenInputShowsInItsCheck) {
  TempDir scratch("doctor");
  const TempDir empty("doctor-empty");
  // The real effective uid: the "another user" case claims uid me + 1, so the runtime directory,
  // owned by me, looks foreign and its detail names me as the owner.
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    std::function<void(DoctorInputs&)> change;
    std::vector<std::pair<std::string, CheckStatus>> expected;  // check -> status
    // Only the first expected check's detail is searched for this fragment.
    std::string detail_part;                                    // found in the first check's detail
  } cases[] = {
      {"no bwrap on the runner path",
       [&](DoctorInputs& in) { in.runner_search_path = empty.path.string(); },
       {{"bwrap", CheckStatus::Fail}, {"user namespaces", CheckStatus::Fail}},
       "not found in"},
      {"PATH without the helper programs",
       [&](DoctorInputs& in) {
         // With PATH emptied, neither helper can be found. The proxy fallback list is pointed at a
         // file that does not exist, so no fallback applies.
         in.path = empty.path.string();
         in.secret_tool = vesk::identity::find_secret_tool(in.path);
         in.dbus_proxy_fallbacks = {empty.path / "xdg-dbus-proxy"};
       },
       {{"xdg-dbus-proxy", CheckStatus::Warn}, {"secret-tool", CheckStatus::Warn}},
       "not found"},
      {"proxy variable naming a missing file falls back to PATH",
       [&](DoctorInputs& in) { in.dbus_proxy_bin = (empty.path / "nothing").string(); },
       {{"xdg-dbus-proxy", CheckStatus::Ok}},
       "xdg-dbus-proxy"},
      {"proxy variable naming a file wins",
       [&](DoctorInputs& in) {
         in.path = empty.path.string();
         // With PATH emptied, an Ok here can only come from the file the variable names.
         in.dbus_proxy_bin = scratch.write("my-proxy", "").string();
       },
       {{"xdg-dbus-proxy", CheckStatus::Ok}},
       "my-proxy"},
      {"no runtime-bundle directory",
       [&](DoctorInputs& in) { in.runtime_bundle_dir = empty.path / "vesk-runtime"; },
       {{"runtime bundles", CheckStatus::Fail}},
       "is missing"},
      {"no runtime directory",
       [&](DoctorInputs& in) { in.runtime_dir = empty.path / "run"; },
       {{"runtime directory", CheckStatus::Warn}},
       "is missing"},
      {"runtime directory open to others",
       [&](DoctorInputs& in) { ::chmod(in.runtime_dir.c_str(), 0755); },
       {{"runtime directory", CheckStatus::Warn}},
       "mode 0755"},
      {"runtime directory of another user",
       [&](DoctorInputs& in) { in.uid = me + 1; },
       {{"runtime directory", CheckStatus::Fail}},
       "owner uid " + std::to_string(me)},
      {"kernel without Landlock",
       [&](DoctorInputs& in) { in.landlock_abi = 0; },
       {{"landlock", CheckStatus::Fail}},
       "not available"},
      {"Landlock older than ABI 5",
       [&](DoctorInputs& in) { in.landlock_abi = 4; },
       {{"landlock", CheckStatus::Fail}},
       "ABI 4"},
      {"process already filtered",
       [&](DoctorInputs& in) {
         // A fake status file reports filter mode 2 with three filters, which the check counts as
         // Ok.
         in.proc_status = scratch.write("status2", "Name:\tx\nSeccomp:\t2\nSeccomp_filters:\t3\n");
       },
       {{"seccomp", CheckStatus::Ok}},
       "3 filter(s)"},
      {"kernel without seccomp",
       [&](DoctorInputs& in) { in.proc_status = scratch.write("status-none", "Name:\tx\nNoNewPrivs:\t0\n"); },
       {{"seccomp", CheckStatus::Fail}},
       "no seccomp"},
      {"malformed system registry",
       [&](DoctorInputs& in) {
         // healthy_inputs points the system registry into scratch/system, so this file is read.
         // The case changes no field of `in`.
         scratch.write("system/registry.toml", "entry = 3\n");
         (void)in;
       },
       {{"registries", CheckStatus::Fail}},
       "system registry: registry parse"},
      {"no HOME and no XDG_DATA_HOME",
       [&](DoctorInputs& in) {
         in.registry_env.home.reset();
         in.registry_env.xdg_data_home.reset();
       },
       {{"registries", CheckStatus::Fail}},
       "cannot locate registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scratch is wiped and recreated for each case, so files written or modes changed by an
    // earlier case do not leak. healthy_inputs then rebuilds the runtime directory.
    std::filesystem::remove_all(scratch.path);
    std::filesystem::create_directory(scratch.path);
    DoctorInputs in = healthy_inputs(scratch);
    c.change(in);
    const auto results = run_checks(in);
    for (const auto& [name, status] : c.expected) {
      const auto& r = result_named(results, name);
      EXPECT_EQ(r.status, status) << name << ": " << r.detail;
      // A hint must be present exactly when the status is not Ok, which covers Warn as well as
      // Fail.
      EXPECT_EQ(r.hint.empty(), status == CheckStatus::Ok) << name;
    }
    const auto& first = result_named(results, c.expected.front().first);
    EXPECT_NE(first.detail.find(c.detail_part), std::string::npos) << first.detail;
    // Everything else stays ok.
    for (const auto& r : results) {
      bool named = false;
      for (const auto& e : c.expected) named = named || e.first == r.name;
      if (!named) {
        EXPECT_EQ(r.status, CheckStatus::Ok) << r.name << ": " << r.detail;
      }
    }
    bool failed = false;
    for (const auto& e : c.expected) failed = failed || e.second == CheckStatus::Fail;
    // The exit status is 1 only if some check fails. Warnings alone give 0.
    EXPECT_EQ(doctor_status(results), failed ? 1 : 0);
  }
}

// A bwrap that starts but cannot create a user namespace: the reason comes
// from the sysctl that restricts it, or from bwrap's own message.
TEST(Doctor, UserNamespaceRefusalNamesTheRestriction) {
  TempDir scratch("doctor");
  TempDir runner("doctor-runner");
  // The fake bwrap answers --version so the bwrap check itself is Ok. Any other call fails with a
  // namespace error on stderr.
  write_script(runner, "bwrap",
               "if [ \"$1\" = --version ]; then echo 'bubblewrap 9.9'; exit 0; fi\n"
               "echo 'bwrap: No permissions to create new namespace' >&2; exit 1\n");
  struct Case {
    std::vector<std::pair<std::string, std::string>> sysctls;
    std::string detail_part;
    std::string hint_part;
  } cases[] = {
      {{{"kernel/unprivileged_userns_clone", "0\n"}}, "kernel.unprivileged_userns_clone = 0", "sysctl -w"},
      {{{"kernel/unprivileged_userns_clone", "1\n"}, {"user/max_user_namespaces", "0\n"}},
       "user.max_user_namespaces = 0",
       "sysctl -w user.max_user_namespaces"},
      {{{"user/max_user_namespaces", "100\n"}, {"kernel/apparmor_restrict_unprivileged_userns", "1\n"}},
       "AppArmor",
       "AppArmor profile"},
      {{{"user/max_user_namespaces", "100\n"}}, "No permissions to create new namespace", "refuses"},
  };
  // Each case uses a fresh sysctl tree, with files named by their path below proc_sys. The traced
  // order is as follows: unprivileged_userns_clone = 0 is named first. When it is 1,
  // max_user_namespaces = 0 is named. Then comes the AppArmor switch. With no restricting value
  // set, bwrap's own stderr line is quoted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail_part);
    TempDir sys("doctor-sys");
    for (const auto& [name, value] : c.sysctls) sys.write(name, value);
    DoctorInputs in = healthy_inputs(scratch);
    in.runner_search_path = runner.path.string();
    in.proc_sys = sys.path;
    const auto results = run_checks(in);
    EXPECT_EQ(result_named(results, "bwrap").status, CheckStatus::Ok);
    EXPECT_NE(result_named(results, "bwrap").detail.find("bubblewrap 9.9"), std::string::npos);
    const auto& userns = result_named(results, "user namespaces");
    EXPECT_EQ(userns.status, CheckStatus::Fail);
    EXPECT_NE(userns.detail.find(c.detail_part), std::string::npos) << userns.detail;
    EXPECT_NE(userns.hint.find(c.hint_part), std::string::npos) << userns.hint;
    EXPECT_EQ(doctor_status(results), 1);
  }
}

TEST(Doctor, RenderPrintsOneLinePerCheck) {
  const std::vector<CheckResult> results = {
      {"bwrap", CheckStatus::Ok, "/usr/bin/bwrap (bubblewrap 0.8.0)", ""},
      {"secret-tool", CheckStatus::Warn, "not found on PATH", "install libsecret-tools"},
      {"landlock", CheckStatus::Fail, "ABI 4", "a newer kernel"},
  };
  // The status word is padded to four columns and followed by a space, then "name: detail". " —
  // hint" is added only when the hint is non-empty.
  EXPECT_EQ(render(results),
            "ok   bwrap: /usr/bin/bwrap (bubblewrap 0.8.0)\n"
            "warn secret-tool: not found on PATH — install libsecret-tools\n"
            "fail landlock: ABI 4 — a newer kernel\n");
  EXPECT_EQ(doctor_status(results), 1);
  // Ok plus Warn yields 0, and adding the Fail yields 1.
  EXPECT_EQ(doctor_status({results[0], results[1]}), 0);
}
