// Whether an --open file shows inside the sandbox: decided from the mounts of
// the command itself (the deepest one over the path wins, a fresh file system
// shows nothing of the host) and from the Landlock plan when it is enforced.
#include "launcher/run/launch_steps.hpp"

#include <gtest/gtest.h>

namespace vesk::run {
namespace {

bwrap::SandboxCommand command() {
  bwrap::SandboxCommand c;
  for (const char* a : {"--ro-bind",
                        "/srv/pkg",
                        "/var/vesk-apps/org.test.App",
                        "--tmpfs",
                        "/tmp",
                        "--ro-bind-try",
                        "/usr/lib",
                        "/usr/lib",
                        "--bind",
                        "/home/u/docs",
                        "/home/u/docs",
                        "--tmpfs",
                        "/home/u/docs/private",
                        "--dev",
                        "/dev",
                        "--setenv",
                        "X",
                        "--tmpfs",
                        "--setenv",
                        "Y",
                        "/home/u",
                        "/vesk-launcher",
                        "--ro-bind",
                        "/",
                        "/",
                        "--",
                        "/var/vesk-apps/org.test.App/bin/app"}) {
    c.push(a);
  }
  return c;
}

// The values of --setenv and the program's own arguments (here the
// executor's, which look like options) mount nothing.
TEST(ReadableInSandbox, TheDeepestMountDecides) {
  const std::vector<sandbox::PlanEntry> landlock = {
      {false, "/var/vesk-apps/org.test.App"}, {false, "/usr/lib"}, {true, "/home/u/docs"}};
  struct Case {
    const char* path;
    bool without_landlock;
    bool with_landlock;
  };
  const Case cases[] = {
      {"/home/u/docs/letter.odt", true, true},
      {"/home/u/docs/../docs/letter.odt", true, true},
      {"/home/u/docs", true, true},
      {"/home/u/docs-old/letter.odt", false, false},  // a sibling, not below
      {"/home/u/docs/private/key", false, false},     // a tmpfs over it
      {"/tmp/report.pdf", false, false},              // the sandbox's own /tmp
      {"/home/u/letter.odt", false, false},           // nothing mounted there
      {"/usr/lib/os-release", true, true},
      {"/var/vesk-apps/org.test.App/README", true, true},
      {"/dev/null", false, false},   // a fresh /dev, not the host's
      {"letter.odt", false, false},  // relative: nothing says where
  };
  const auto cmd = command();
  for (const auto& c : cases) {
    EXPECT_EQ(readable_in_sandbox(c.path, cmd, nullptr), c.without_landlock) << c.path;
    EXPECT_EQ(readable_in_sandbox(c.path, cmd, &landlock), c.with_landlock) << c.path;
  }
  // Bound, but outside what Landlock admits.
  const std::vector<sandbox::PlanEntry> narrow = {{false, "/usr/lib"}};
  EXPECT_TRUE(readable_in_sandbox("/home/u/docs/letter.odt", cmd, nullptr));
  EXPECT_FALSE(readable_in_sandbox("/home/u/docs/letter.odt", cmd, &narrow));
}

}  // namespace
}  // namespace vesk::run
