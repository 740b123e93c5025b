// LaunchRequest: the resolved inputs of one launch, built by the command line
// and read by every step of the pipeline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk {

// The platform's Files app: admitted shares open in it, and only it is
// handed the trusted identity projection.
inline constexpr const char* FILES_APP_ID = "org.vesk.Files";

// Start the package's GUI program.
struct GuiMode {};
// Start the package's command-line program for one of its `[cli]` commands.
struct CliCommandMode {
  std::string command;
  std::vector<std::string> args;
};
// Start the package's headless program as a desktop-managed service.
struct ServiceMode {
  std::vector<std::string> args;
};

using LaunchMode = std::variant<GuiMode, CliCommandMode, ServiceMode>;

struct LaunchRequest {
  LaunchMode mode = GuiMode{};
  std::optional<std::filesystem::path> runtime_override;
  bool no_services = false;
  bool minimal_libs = false;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
  std::optional<std::string> require_runtime_publisher;
  bool enforce_landlock = true;
  std::optional<std::filesystem::path> wayland_socket;
  std::optional<std::string> workspace_id;
  std::optional<std::filesystem::path> capabilities;
  std::optional<std::filesystem::path> trusted_identities;
  std::optional<std::string> app_id;
  std::optional<std::filesystem::path> identity;
  std::optional<std::filesystem::path> render_node;
  std::optional<std::filesystem::path> open;
  std::optional<std::string> open_uri;
};

// The wait status of `bwrap` as returned by waitpid.
struct LaunchOutcome {
  int wait_status = 0;
};

}  // namespace vesk
