/*
 * Checks the grant helpers. path_at_or_below matches whole path components. add_granted_binds
 * turns the capability lists into bind arguments. The two announce helpers add a --setenv only for
 * a value that a granted path covers, and return the value they set.
 */
#include "launcher/permissions/grants.hpp"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::permissions;
using Args = std::vector<std::string>;

TEST(Grants, PathAtOrBelow) {
  struct Case {
    const char* path;
    const char* base;
    bool below;
  } cases[] = {{"/dev/snd", "/dev", true}, {"/devices", "/dev", false}, {"/dev", "/dev", true},
               {"/home/u", "/home", true}, {"/home", "/home/u", false}, {"/home/u/", "/home/u", true},
               {"/w//a", "/w", true},      {"/w/a", "/w/", true},       {"/home/us", "/home/u", false}};
  // /devices is not below /dev, and /home/us is not below /home/u, because the match stops at a
  // component boundary; doubled and trailing slashes still count as below.
  for (const auto& c : cases) EXPECT_EQ(path_at_or_below(c.path, c.base), c.below) << c.path << " " << c.base;
}

TEST(Grants, BindsAndNotices) {
  WorkspaceCapabilities caps;
  caps.ro = {"/dev/snd", "/home"};
  caps.rw = {"/dev/video0", "/run/user/1000/pipewire-0", "/w"};
  bwrap::SandboxCommand c;
  add_granted_binds(c, caps);
  // Read-only grants become --ro-bind-try even under /dev; a read-write path under /dev becomes
  // --dev-bind-try and other read-write paths --bind-try, each bound at its own path.
  EXPECT_EQ(c.args(), (Args{"--ro-bind-try", "/dev/snd", "/dev/snd", "--ro-bind-try", "/home", "/home",
                            "--dev-bind-try", "/dev/video0", "/dev/video0", "--bind-try", "/run/user/1000/pipewire-0",
                            "/run/user/1000/pipewire-0", "--bind-try", "/w", "/w"}));

  bwrap::SandboxCommand n;
  EXPECT_EQ(announce_user_home(n, caps, std::string("/home/u")), std::optional<std::string>("/home/u"));
  // The root list is split on colons, with padding and blank pieces dropped; /elsewhere is left
  // out because no grant covers it.
  EXPECT_EQ(announce_workspace_roots(n, caps, std::string(" /w/a ::/w/b:/elsewhere")),
            std::optional<std::string>("/w/a:/w/b"));
  EXPECT_EQ(n.args(), (Args{"--setenv", "VESK_USER_HOME", "/home/u", "--setenv", "VESK_WORKSPACE_ROOTS", "/w/a:/w/b"}));

  WorkspaceCapabilities pictures;
  pictures.ro = {"/home/u/Pictures"};
  bwrap::SandboxCommand none;
  // A grant below the home directory does not cover the home itself.
  EXPECT_FALSE(announce_user_home(none, pictures, std::string("/home/u")).has_value());
  EXPECT_FALSE(announce_user_home(none, caps, std::string("")).has_value());
  EXPECT_FALSE(announce_workspace_roots(none, pictures, std::string("/w/a")).has_value());
  EXPECT_FALSE(announce_workspace_roots(none, caps, std::string("/w/\xff")).has_value());
  // Every refusal above left the command without a single argument.
  EXPECT_TRUE(none.empty());
}
