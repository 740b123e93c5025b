// Wayland socket binding; see wayland.hpp.
#include "launcher/sandbox/wayland.hpp"

#include <unistd.h>

#include "common/xdg.hpp"

namespace fs = std::filesystem;

namespace vesk::sandbox {

// Both overloads return nothing, without touching `command`, when no socket is given; otherwise
// the binding is returned only after the splice succeeded, and a failed splice passes its error
// through unchanged.
std::expected<std::optional<WaylandBinding>, LaunchError> bind_wayland(bwrap::SandboxCommand& command,
                                                                       const std::optional<fs::path>& wayland_socket,
                                                                       uid_t uid) {
  if (!wayland_socket) return std::nullopt;
  // The runtime directory comes from `uid`, not from the launcher's own XDG_RUNTIME_DIR. For uid
  // 1000 the sandbox socket becomes "/run/user/1000/wayland-0", whatever the host socket is
  // called.
  WaylandBinding binding{
      .host_socket = *wayland_socket,
      .runtime_dir = xdg::user_run_dir(uid).native(),
      .socket = {},
      .display = std::string(WAYLAND_DISPLAY_NAME),
  };
  // This is assembled after the initializer because it depends on two fields set there.
  binding.socket = binding.runtime_dir + "/" + binding.display;
  auto spliced = command.splice([&](bwrap::SandboxCommand& cmd) {
    cmd.push_bind("--ro-bind", binding.host_socket, binding.socket);
    cmd.push_setenv("WAYLAND_DISPLAY", binding.display);
    cmd.push_setenv("XDG_RUNTIME_DIR", binding.runtime_dir);
    // Clears this variable inside the sandbox, so the app does not inherit it from the launcher's
    // environment.
    cmd.push("--unsetenv");
    cmd.push("VESK_WAYLAND_PRIVILEGED");
  });
  if (!spliced) return std::unexpected(spliced.error());
  return binding;
}

std::expected<std::optional<WaylandBinding>, LaunchError> bind_wayland(bwrap::SandboxCommand& command,
                                                                       const std::optional<fs::path>& wayland_socket) {
  // Uses the real user id, not the effective one.
  return bind_wayland(command, wayland_socket, ::getuid());
}

}  // namespace vesk::sandbox
