// Inputs of the base command, the Landlock plan and the executor splice; see
// launch_inputs.hpp.
#include "launcher/run/launch_inputs.hpp"

#include "common/utf8.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"

namespace vesk::run {

sandbox::BaseInputs base_inputs(const package::Manifest& m, const std::filesystem::path& payload_root,
                                const LaunchRequest& r, const std::optional<runtime::RuntimeBundle>& bundle,
                                std::vector<sandbox::ServiceFd> services,
                                const std::optional<sandbox::ProxySockets>& proxy, bool broker,
                                const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
                                const sandbox::EnvLookup& env) {
  sandbox::BaseInputs in;
  in.manifest = &m;
  in.payload_root = payload_root;
  in.request = &r;
  if (bundle) in.bundle = sandbox::BundleMount{bundle->dir, bundle->version};
  in.services = std::move(services);
  in.proxy = proxy;
  in.broker = broker;
  in.caps = &caps;
  in.net = net;
  in.hardening = sandbox::allocator_hardening(m.id);
  in.env = env;
  return in;
}

sandbox::PlanInputs plan_inputs(const package::Manifest& m, const std::optional<runtime::RuntimeBundle>& bundle,
                                const sandbox::BaseCommand& base, const std::vector<std::filesystem::path>& host_libs,
                                const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
                                const std::optional<std::string>& proxy_socket,
                                const std::optional<sandbox::WaylandBinding>& wayland,
                                const std::optional<sandbox::GpuPin>& gpu) {
  sandbox::PlanInputs in;
  in.package_id = m.id;
  if (bundle) {
    in.bundle_mount = std::string(bwrap::RUNTIME_MOUNT_ROOT) + "/" + bundle->version;
    for (const auto& b : base.loader_binds) in.bundle_loader_paths.push_back(b.target);
  }
  for (const auto& p : host_libs) in.minimal_host_libs.push_back(display_path(p));
  in.host_network = netgate::is_host_network(net);
  in.caps = &caps;
  in.proxy_socket = proxy_socket;
  if (wayland) in.wayland_socket = wayland->socket;
  if (gpu) {
    if (gpu->egl_vendor_file) in.gpu_loader_files.push_back(display_path(*gpu->egl_vendor_file));
    if (gpu->vulkan_icd_file) in.gpu_loader_files.push_back(display_path(*gpu->vulkan_icd_file));
    in.render_node = display_path(gpu->render_node);
  }
  in.gated = netgate::is_gated(net);
  return in;
}

sandbox::ExecutorSplice executor_splice(const LaunchRequest& r, const netgate::NetPlan& net,
                                        std::vector<int> keep_fds, const sandbox::PlanInputs& plan) {
  sandbox::ExecutorSplice in;
  in.enforce_landlock = r.enforce_landlock;
  in.gated = netgate::is_gated(net);
  in.net_restricted = netgate::is_no_network(net);
  in.keep_fds = std::move(keep_fds);
  in.plan = sandbox::executor_plan(plan);
  return in;
}

}  // namespace vesk::run
