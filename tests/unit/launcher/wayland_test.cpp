// Binding the compositor's Wayland socket into the sandbox.

#include "launcher/sandbox/wayland.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::sandbox;

namespace {

// The last argument of the command. bind_wayland inserts its arguments before it, so it must still
// be present and last.
constexpr const char* TOKEN = "/var/vesk-apps/org.example.Paint/bin/paint";

bwrap::SandboxCommand command_with_token() {
  bwrap::SandboxCommand command;
  command.push("--unshare-all");
  command.push(TOKEN);
  return command;
}

}  // namespace

// The host socket wayland-1 is bound read-only as wayland-0 in /run/user/1000, the runtime
// directory for uid 1000.
TEST(BindWayland, BindsTheSocketUnderTheFixedNameInTheUsersRuntimeDir) {
  auto command = command_with_token();
  auto binding = bind_wayland(command, fs::path("/run/user/1000/wayland-1"), 1000);

  // The outer result carries errors, and the inner optional carries the binding when a socket was
  // given.
  ASSERT_TRUE(binding.has_value());
  ASSERT_TRUE(binding->has_value());
  EXPECT_EQ((*binding)->socket, "/run/user/1000/wayland-0");
  EXPECT_EQ((*binding)->runtime_dir, "/run/user/1000");
  EXPECT_EQ((*binding)->display, "wayland-0");
  EXPECT_EQ((*binding)->host_socket, "/run/user/1000/wayland-1");
  // The new arguments sit between the existing one and the token, which stays last.
  EXPECT_EQ(command.args(), (std::vector<std::string>{"--unshare-all", "--ro-bind", "/run/user/1000/wayland-1",
                                                      "/run/user/1000/wayland-0", "--setenv", "WAYLAND_DISPLAY",
                                                      "wayland-0", "--setenv", "XDG_RUNTIME_DIR", "/run/user/1000",
                                                      "--unsetenv", "VESK_WAYLAND_PRIVILEGED", TOKEN}));
}

TEST(BindWayland, WithoutASocketItNeitherAddsNorLooks) {
  bwrap::SandboxCommand empty;
  // With no socket the call succeeds with no binding and the command stays empty.
  auto binding = bind_wayland(empty, std::nullopt, 1000);
  ASSERT_TRUE(binding.has_value());
  EXPECT_FALSE(binding->has_value());
  EXPECT_TRUE(empty.empty());
}

TEST(BindWayland, EmptyCommandLosesTheToken) {
  bwrap::SandboxCommand empty;
  // An empty command has no token to insert before, so the call fails with LostEntrypointToken and
  // adds nothing.
  auto binding = bind_wayland(empty, fs::path("/run/user/1000/wayland-1"), 1000);
  ASSERT_FALSE(binding.has_value());
  EXPECT_EQ(binding.error().kind(), LaunchError::Kind::LostEntrypointToken);
  EXPECT_TRUE(empty.empty());
}
