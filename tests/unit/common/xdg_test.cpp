// The XDG lookups: each data-home rule on the same inputs, side by side, so
// the differences between them are visible in one table.
#include "common/xdg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::xdg {
namespace {

using Opt = std::optional<std::string>;
const Opt UNSET = std::nullopt;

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
    const std::string label = shown(c.xdg_data_home) + " | " + shown(c.home);
    EXPECT_EQ(shown(data_home_nonempty(c.xdg_data_home, c.home)), c.nonempty) << label;
    EXPECT_EQ(shown(data_home_if_set(c.xdg_data_home, c.home)), c.if_set) << label;
    EXPECT_EQ(shown(data_home_absolute_xdg(c.xdg_data_home, c.home, UNSET)), c.absolute) << label;
    EXPECT_EQ(shown(data_home_strict(c.xdg_data_home, c.home)), c.strict) << label;
  }
}

TEST(DataHome, BundleRuleFallsBackToThePasswordDatabaseHome) {
  EXPECT_EQ(shown(data_home_absolute_xdg("rel", "", "/pw")), "/pw/.local/share");
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, UNSET, "/pw")), "/pw/.local/share");
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, "/h", "/pw")), "/h/.local/share");
  EXPECT_EQ(shown(data_home_absolute_xdg(UNSET, UNSET, "")), "(none)");
}

TEST(RuntimeDir, AbsoluteValueElseRunUser) {
  EXPECT_EQ(runtime_dir("/run/user/1000", 42), "/run/user/1000");
  EXPECT_EQ(runtime_dir("/tmp/rt", 42), "/tmp/rt");
  EXPECT_EQ(runtime_dir(UNSET, 42), "/run/user/42");
  EXPECT_EQ(runtime_dir("", 42), "/run/user/42");
  EXPECT_EQ(runtime_dir("relative", 0), "/run/user/0");
}

TEST(DataDirs, AbsolutePiecesElseTheDefaults) {
  using Dirs = std::vector<std::filesystem::path>;
  const Dirs defaults = {"/usr/local/share", "/usr/share"};
  EXPECT_EQ(data_dirs(UNSET), defaults);
  EXPECT_EQ(data_dirs(""), defaults);
  EXPECT_EQ(data_dirs(":rel:"), defaults);
  EXPECT_EQ(data_dirs("/opt/share"), Dirs{"/opt/share"});
  EXPECT_EQ(data_dirs("/a::rel:/b/"), (Dirs{"/a", "/b/"}));
}

}  // namespace
}  // namespace vesk::xdg
