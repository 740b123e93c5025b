// Filesystem grants: the binds for the paths the user granted, the two
// notices that tell the app where the user's home and workspace roots are,
// and the Landlock plan handed to the in-sandbox executor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/permissions/capabilities.hpp"
#include "launcher/sandbox/sandbox_command.hpp"

namespace vesk::permissions {

// True when `path` equals `base` or lies below it, compared by components.
bool path_at_or_below(std::string_view path, std::string_view base);

// "--ro-bind-try" for each ro path; "--dev-bind-try" for rw paths at or below
// /dev, "--bind-try" for the other rw paths.
void add_granted_binds(sandbox::SandboxCommand& command, const WorkspaceCapabilities& caps);

// Sets VESK_USER_HOME when `home` is covered by a grant; returns what it announced.
std::optional<std::string> announce_user_home(sandbox::SandboxCommand& command, const WorkspaceCapabilities& caps,
                                              const std::optional<std::string>& home);

// Sets VESK_WORKSPACE_ROOTS to the granted pieces of `roots` (":"-separated).
std::optional<std::string> announce_workspace_roots(sandbox::SandboxCommand& command,
                                                    const WorkspaceCapabilities& caps,
                                                    const std::optional<std::string>& roots);

struct PlanEntry {
  bool writable = false;
  std::string path;
  bool operator==(const PlanEntry&) const = default;
};

// What the executor's Landlock plan is made of.
struct PlanInputs {
  std::string package_id;
  std::optional<std::string> bundle_mount;          // /usr/lib/vesk-runtime/<version>
  std::vector<std::string> bundle_loader_paths;     // loader paths the bundle supplies
  std::vector<std::string> minimal_host_libs;       // host libraries of the fallback
  bool host_network = false;
  const WorkspaceCapabilities* caps = nullptr;
  std::optional<std::string> proxy_socket;          // in-sandbox portal proxy socket
  std::optional<std::string> wayland_socket;        // in-sandbox Wayland socket
  std::vector<std::string> gpu_loader_files;        // at most two
  std::optional<std::string> render_node;
  bool gated = false;
};

// The ordered --ro/--rw entries for the executor.
std::vector<PlanEntry> executor_plan(const PlanInputs& inputs);

// Logs the launcher-side summary ("landlock plan derived").
void log_landlock_summary(bool host_network, bool net_restricted, bool enforce);

}  // namespace vesk::permissions
