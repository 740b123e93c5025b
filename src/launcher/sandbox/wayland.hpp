// The compositor's Wayland socket for a sandboxed app.
//
// The compositor names the Wayland socket the app should use; bind_wayland()
// binds that socket into the sandbox under the fixed name "wayland-0" in the
// app's runtime directory, so the app never learns the host's socket name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::sandbox {

// The display name the app always sees.
inline constexpr std::string_view WAYLAND_DISPLAY_NAME = "wayland-0";

// What bind_wayland() put into the sandbox (the Landlock plan admits `socket`
// read-write).
struct WaylandBinding {
  std::filesystem::path host_socket;  // the compositor's socket on the host
  std::string runtime_dir;            // "/run/user/<uid>", the app's XDG_RUNTIME_DIR
  std::string socket;                 // runtime_dir + "/wayland-0", the socket in the sandbox
  std::string display;                // "wayland-0"
};

// When `wayland_socket` is given, splices into `command`: a "--ro-bind" of
// the socket at /run/user/<uid>/wayland-0, WAYLAND_DISPLAY, XDG_RUNTIME_DIR
// and "--unsetenv VESK_WAYLAND_PRIVILEGED"; `uid` is the launcher's real user
// id. Nothing (and no look at the command) without a socket; fails only with
// LostEntrypointToken.
std::expected<std::optional<WaylandBinding>, LaunchError> bind_wayland(
    bwrap::SandboxCommand& command, const std::optional<std::filesystem::path>& wayland_socket, uid_t uid);

// The same with the process's real user id.
std::expected<std::optional<WaylandBinding>, LaunchError> bind_wayland(
    bwrap::SandboxCommand& command, const std::optional<std::filesystem::path>& wayland_socket);

}  // namespace vesk::sandbox
