// The XDG lookups: each data-home rule on the same inputs, side by side, so
// the differences between them are visible in one table.
#include "common/xdg.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vesk::xdg {
namespace {

using Opt = std::optional<std::string>;
// An absent variable, kept apart from the empty string throughout the tables because several rules
// treat the two differently.
const Opt UNSET = std::nullopt;

// A missing path renders as "(none)", so one string comparison checks both presence and value.
std::string shown(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : "(none)";
}

TEST(DataHome, EachRuleOnTheSameInputs) {
  struct Case {
    Opt xdg_data_home;
    Opt home;
    std::string nonempty;  // per-app directories
    std::string if_set;    // registry
    std::string absolute;  // runtime bundles (no password-database home)
    std::string strict;    // new code
  };
  // On the row {"", "/h"}, data_home_if_set returns the empty value because the variable is set,
  // while the other three rules fall back to /h/.local/share. On the row {UNSET, "relhome"}, only
  // data_home_strict refuses the relative HOME.
  const Case cases[] = {
      {"/x", "/h", "/x", "/x", "/x", "/x"},
      {UNSET, "/h", "/h/.local/share", "/h/.local/share", "/h/.local/share", "/h/.local/share"},
      {"", "/h", "/h/.local/share", "", "/h/.local/share", "/h/.local/share"},
      {"rel", "/h", "rel", "rel", "/h/.local/share", "/h/.local/share"},
      {UNSET, "", "(none)", ".local/share", "(none)", "(none)"},
      {UNSET, "relhome", "relhome/.local/share", "relhome/.local/share", "relhome/.local/share", "(none)"},
      {"", "", "(none)", "", "(none)", "(none)"},
      {UNSET, UNSET, "(none)", "(none)", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    // The label shows both inputs, so a failure names its row.
    const std::string label = shown(c.xdg_data_home) + " | " + shown(c.home);
    EXPECT_EQ(shown(data_home_nonempty(c.xdg_data_home, c.home)), c.nonempty) << label;
    EXPECT_EQ(shown(data_home_if_set(c.xdg_data_home, c.home)), c.if_set) << label;
    // The password-database home is passed as absent here, which keeps that fallback out of this
    // table.
    EXPECT_EQ(shown(data_home_absolute_xdg(c.xdg_data_home, c.home, UNSET)), c.absolute) << label;
    EXPECT_EQ(shown(data_home_strict(c.xdg_data_home, c.home)), c.strict) << label;
  }
}

TEST(DataHome, BundleRuleFallsBackToThePasswordDatabaseHome) {
  // A relative XDG_DATA_HOME and an empty HOME both fall through to the password-database home.
  EXPECT_EQ(shown(data_home_absolute_xdg("rel", "", "/pw")), "/pw/.local/share");
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, UNSET, "/pw")), "/pw/.local/share");
  // A usable HOME is chosen over the password-database home.
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, "/h", "/pw")), "/h/.local/share");
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, UNSET, "")), "(none)");
}

TEST(RuntimeDir, AbsoluteValueElseRunUser) {
  EXPECT_EQ(runtime_dir("/run/user/1000", 42), "/run/user/1000");
  EXPECT_EQ(runtime_dir("/tmp/rt", 42), "/tmp/rt");
  // The uid is used only on fallback: when the value is unset, empty or relative, as in the last
  // three checks.
  EXPECT_EQ(runtime_dir(UNSET, 42), "/run/user/42");
  EXPECT_EQ(runtime_dir("", 42), "/run/user/42");
  EXPECT_EQ(runtime_dir("relative", 0), "/run/user/0");
}

TEST(RuntimeDir, UserRunDirIgnoresTheVariable) {
  EXPECT_EQ(user_run_dir(0), "/run/user/0");
  EXPECT_EQ(user_run_dir(1000), "/run/user/1000");
}

// Each runtime directory of a launch by its own rule: the services one by
// the effective user, the device one by the real user, the launch sockets
// always below /run/user.
TEST(RuntimeDir, RuntimeDirsOfThisProcess) {
  const std::string uid = std::to_string(::getuid());
  // The variable is process-wide, so its prior state is saved here and put back after the loop for
  // later tests.
  const char* saved = ::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    std::optional<std::string> value;
    std::string services;
    std::string devices;
  };
  const Case cases[] = {
      {"/tmp/rt", "/tmp/rt", "/tmp/rt"},
      {std::nullopt, "/run/user/" + std::to_string(::geteuid()), "/run/user/" + uid},
      {"relative", "/run/user/" + std::to_string(::geteuid()), "/run/user/" + uid},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // from_process reads the environment at call time, so each pass sees the value set just above.
    const RuntimeDirs dirs = RuntimeDirs::from_process();
    EXPECT_EQ(dirs.services, c.services) << c.value.value_or("(unset)");
    EXPECT_EQ(dirs.devices, c.devices) << c.value.value_or("(unset)");
    // The launch-socket directory is /run/user/<real uid> for every value, even an absolute one
    // like /tmp/rt.
    EXPECT_EQ(dirs.launch_sockets, "/run/user/" + uid) << c.value.value_or("(unset)");
  }
  if (before) {
    ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(DataDirs, AbsolutePiecesElseTheDefaults) {
  using Dirs = std::vector<std::filesystem::path>;
  const Dirs defaults = {"/usr/local/share", "/usr/share"};
  EXPECT_EQ(data_dirs(UNSET), defaults);
  EXPECT_EQ(data_dirs(""), defaults);
  // Empty and relative pieces are skipped; if none remain, the defaults apply.
  EXPECT_EQ(data_dirs(":rel:"), defaults);
  EXPECT_EQ(data_dirs("/opt/share"), Dirs{"/opt/share"});
  // Absolute pieces keep their order and their spelling, including the trailing slash of "/b/".
  EXPECT_EQ(data_dirs("/a::rel:/b/"), (Dirs{"/a", "/b/"}));
}

}  // namespace
}  // namespace vesk::xdg
