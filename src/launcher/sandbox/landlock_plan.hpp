// The Landlock plan of one launch: the ordered read-only and read-write
// paths the in-sandbox executor turns into Landlock rules, derived on the
// launcher's side from everything the sandbox shows the app. The executor's
// own Landlock code (landlock.hpp) applies it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/permissions/capabilities.hpp"

namespace vesk::sandbox {

// One path of the plan: read-only (--ro) or read-write (--rw).
struct PlanEntry {
  bool writable = false;
  std::string path;
  bool operator==(const PlanEntry&) const = default;
};

// What the executor's Landlock plan is made of.
struct PlanInputs {
  std::string package_id;
  std::optional<std::string> bundle_mount;       // /usr/lib/vesk-runtime/<version>
  std::vector<std::string> bundle_loader_paths;  // loader paths the bundle supplies
  std::vector<std::string> minimal_host_libs;    // host libraries of the fallback
  bool host_network = false;
  const permissions::WorkspaceCapabilities* caps = nullptr;
  std::optional<std::string> proxy_socket;    // in-sandbox portal proxy socket
  std::optional<std::string> wayland_socket;  // in-sandbox Wayland socket
  std::vector<std::string> gpu_loader_files;  // at most two
  std::optional<std::string> render_node;
  bool gated = false;
};

// The ordered --ro/--rw entries for the executor.
std::vector<PlanEntry> executor_plan(const PlanInputs& inputs);

// Logs the launcher-side summary ("landlock plan derived").
void log_landlock_summary(bool host_network, bool net_restricted, bool enforce);

}  // namespace vesk::sandbox
