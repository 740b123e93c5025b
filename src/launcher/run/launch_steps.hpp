// The launch steps as the pipeline sees them: one function per step, each a
// thin call into the module that owns the step. Steps whose module has not
// landed yet are explicit seams that return "nothing" (or refuse, where going
// on without them would widen the sandbox).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "identity/broker.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/sandbox_command.hpp"

namespace vesk::run {

// Service descriptors to hand to the app: each with its service name and the
// number the app sees it at.
struct ConnectedServiceFd {
  std::string name;
  UniqueFd fd;
  int target = -1;
};
struct ConnectedServices {
  std::vector<ConnectedServiceFd> fds;
};
std::expected<ConnectedServices, LaunchError> connect_services(const package::Manifest& m, const LaunchRequest& r,
                                                               const std::string& app_id);

struct PortalProxyHandle {
  sandbox::ProxySockets sockets;
};
std::expected<std::optional<PortalProxyHandle>, LaunchError> start_portal_proxy(const package::Manifest& m,
                                                                                 const std::string& app_id);

struct ResolvedBundle {
  std::filesystem::path dir;
  std::string version;
};
std::expected<std::optional<ResolvedBundle>, LaunchError> resolve_bundle(const package::Manifest& m,
                                                                         const LaunchRequest& r);

// The per-app directory of this launch, prepared on the host.
struct AppDirHandle {
  std::filesystem::path dir;
};
std::expected<AppDirHandle, LaunchError> prepare_app_directory(const std::string& app_id,
                                                               const std::optional<std::string>& workspace_id);
void add_app_dir_binds(sandbox::SandboxCommand& c, const AppDirHandle& dir);

// The signing broker of an authored launch (nothing for a read-only
// participant or without an identity); dropping the handle stops it.
using BrokerHandle = identity::BrokerHandle;
using identity::stop_identity_broker;
std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps);

struct GateHandle {};
std::expected<std::optional<GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan);
std::expected<void, LaunchError> splice_gate_env(sandbox::SandboxCommand& c, const std::optional<GateHandle>& gate);

// Returns the host library paths for the Landlock plan.
std::expected<std::vector<std::string>, LaunchError> splice_minimal_host_libs(sandbox::SandboxCommand& c,
                                                                             const LaunchRequest& r,
                                                                             bool bundle_mounted);

// Returns the in-sandbox Wayland socket when one was bound.
std::expected<std::optional<std::string>, LaunchError> splice_wayland(sandbox::SandboxCommand& c,
                                                                      const LaunchRequest& r);

struct GpuAccess {
  std::vector<std::string> loader_files;
  std::optional<std::string> render_node;
};
std::expected<GpuAccess, LaunchError> splice_gpu(sandbox::SandboxCommand& c, const package::Manifest& m,
                                                 const LaunchRequest& r);

}  // namespace vesk::run
