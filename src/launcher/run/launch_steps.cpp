#include "launcher/run/launch_steps.hpp"

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "identity/store.hpp"
#include "launcher/package/appdir.hpp"
#include "launcher/runtime/host_libs.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/gpu.hpp"

namespace vesk::run {

std::expected<ConnectedServices, LaunchError> connect_services(const package::Manifest&, const LaunchRequest&,
                                                               const std::string&) {
  // Seam: platform service sockets and their handoffs.
  return ConnectedServices{};
}

std::expected<std::optional<PortalProxyHandle>, LaunchError> start_portal_proxy(const package::Manifest&,
                                                                                 const std::string&) {
  // Seam: the filtering D-Bus proxy for "via-host" portals.
  return std::nullopt;
}

std::expected<std::optional<ResolvedBundle>, LaunchError> resolve_bundle(const package::Manifest& m,
                                                                         const LaunchRequest& r) {
  auto bundle = runtime::resolve_runtime_bundle(m, r);
  if (!bundle) return std::unexpected(bundle.error());
  if (!*bundle) return std::nullopt;
  return ResolvedBundle{(*bundle)->dir, (*bundle)->version};
}

std::expected<AppDirHandle, LaunchError> prepare_app_directory(const std::string& app_id,
                                                               const std::optional<std::string>& workspace_id) {
  auto dir = package::prepare_app_dir(app_id, workspace_id, package::AppDirEnv::from_process());
  if (!dir) return std::unexpected(dir.error());
  return AppDirHandle{std::move(*dir)};
}

void add_app_dir_binds(sandbox::SandboxCommand& c, const AppDirHandle& dir) { package::app_dir_binds(c, dir.dir); }

std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps) {
  identity::BrokerLaunch launch;
  launch.explicit_identity = r.identity;
  launch.read_only = caps.participation == permissions::Participation::ReadOnly;
  if (auto root = identity::identity_root_from_env()) launch.store_root = std::move(*root);
  launch.path_value = env::raw("PATH");
  auto broker = identity::start_identity_broker(launch);
  if (!broker) return std::unexpected(LaunchError::authored_launch(broker.error()));
  if (!broker->running()) return std::nullopt;
  return std::move(*broker);
}

std::expected<std::optional<GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan) {
  if (const auto* gated = std::get_if<netgate::Gated>(&plan)) {
    // Brokered access cannot be enforced without the gate: refuse rather than
    // widen the app to the host network.
    return std::unexpected(LaunchError::egress_gate(gated->hosts, "the egress gate is not available in this build"));
  }
  return std::nullopt;
}

std::expected<void, LaunchError> splice_gate_env(sandbox::SandboxCommand&, const std::optional<GateHandle>&) {
  return {};
}

std::expected<std::vector<std::string>, LaunchError> splice_minimal_host_libs(sandbox::SandboxCommand& c,
                                                                             const LaunchRequest& r,
                                                                             bool bundle_mounted) {
  auto paths = runtime::bind_minimal_host_libs(
      c, r.minimal_libs, bundle_mounted ? runtime::BundleMount::Mounted : runtime::BundleMount::None);
  if (!paths) return std::unexpected(paths.error());
  std::vector<std::string> out;
  for (const auto& p : *paths) out.push_back(display_path(p));
  return out;
}

std::expected<std::optional<std::string>, LaunchError> splice_wayland(sandbox::SandboxCommand& c,
                                                                      const LaunchRequest& r) {
  auto binding = sandbox::bind_wayland(c, r.wayland_socket);
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return std::nullopt;
  return (*binding)->socket;
}

std::expected<GpuAccess, LaunchError> splice_gpu(sandbox::SandboxCommand& c, const package::Manifest& m,
                                                 const LaunchRequest& r) {
  auto pin = sandbox::pin_render_node(c, m, r.render_node);
  if (!pin) return std::unexpected(pin.error());
  GpuAccess out;
  if (*pin) {
    if ((*pin)->egl_vendor_file) out.loader_files.push_back(display_path(*(*pin)->egl_vendor_file));
    if ((*pin)->vulkan_icd_file) out.loader_files.push_back(display_path(*(*pin)->vulkan_icd_file));
    out.render_node = display_path((*pin)->render_node);
  }
  return out;
}

}  // namespace vesk::run
