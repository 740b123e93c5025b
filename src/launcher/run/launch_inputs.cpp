// Inputs of the base command, the Landlock plan and the executor splice; see
// launch_inputs.hpp.
#include "launcher/run/launch_inputs.hpp"

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/netgate/egress_gate.hpp"
#include "launcher/permissions/grants.hpp"
#include "launcher/runtime/host_libs.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"

namespace vesk::run {

sandbox::BaseInputs base_inputs(const package::Manifest& m, const std::filesystem::path& payload_root,
                                const LaunchRequest& r, const std::optional<runtime::RuntimeBundle>& bundle,
                                std::vector<sandbox::ServiceFd> services,
                                const std::optional<sandbox::ProxySockets>& proxy, bool broker,
                                const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
                                const sandbox::EnvLookup& env) {
  // Only pointers to m, r and caps are stored, so the returned inputs must not outlive them.
  sandbox::BaseInputs in;
  in.manifest = &m;
  in.payload_root = payload_root;
  in.request = &r;
  // Without a verified bundle, in.bundle stays empty.
  if (bundle) in.bundle = sandbox::BundleMount{bundle->dir, bundle->version};
  in.services = std::move(services);
  in.proxy = proxy;
  in.broker = broker;
  in.caps = &caps;
  in.net = net;
  // The allocator hardening is chosen by the manifest's id, not the effective app id.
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
    // The in-sandbox bundle path is the mount root, "/", and the version. For example, version
    // "1.2" gives "<RUNTIME_MOUNT_ROOT>/1.2".
    in.bundle_mount = std::string(bwrap::RUNTIME_MOUNT_ROOT) + "/" + bundle->version;
    // These are bind targets, the paths as seen inside the sandbox. base must be the command built
    // from this same bundle.
    for (const auto& b : base.loader_binds) in.bundle_loader_paths.push_back(b.target);
  }
  for (const auto& p : host_libs) in.minimal_host_libs.push_back(display_path(p));
  in.host_network = netgate::is_host_network(net);
  in.caps = &caps;
  in.proxy_socket = proxy_socket;
  if (wayland) in.wayland_socket = wayland->socket;
  // A GPU pin always contributes its render node. Each loader file is added only when the pin has
  // one.
  if (gpu) {
    if (gpu->egl_vendor_file) in.gpu_loader_files.push_back(display_path(*gpu->egl_vendor_file));
    if (gpu->vulkan_icd_file) in.gpu_loader_files.push_back(display_path(*gpu->vulkan_icd_file));
    in.render_node = display_path(gpu->render_node);
  }
  in.gated = netgate::is_gated(net);
  return in;
}

sandbox::ExecutorSplice executor_splice(const LaunchRequest& r, const netgate::NetPlan& net, std::vector<int> keep_fds,
                                        const sandbox::PlanInputs& plan) {
  sandbox::ExecutorSplice in;
  in.enforce_landlock = r.enforce_landlock;
  in.gated = netgate::is_gated(net);
  // The executor gets three network flags: enforce_landlock copied from the request, gated and
  // net_restricted. Each is derived from net separately.
  in.net_restricted = netgate::is_no_network(net);
  in.keep_fds = std::move(keep_fds);
  in.plan = sandbox::executor_plan(plan);
  return in;
}

std::expected<AssembledCommand, LaunchError> assemble_sandbox_command(
    const package::Manifest& m, const LaunchRequest& r, const std::optional<runtime::RuntimeBundle>& bundle,
    sandbox::BaseInputs in, const std::filesystem::path& app_dir, const std::string& app_id,
    const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
    const std::optional<std::filesystem::path>& gate_socket, const std::optional<std::string>& proxy_socket,
    std::vector<int> keep_fds, const sandbox::EnvLookup& env) {
  // Each VESK_TRY step returns its error at once and leaves nothing started. The order matters
  // because later splices append to cmd, and plan_inputs reads what the earlier steps bound.
  VESK_TRY_LET(base, sandbox::build_base_command(std::move(in)));
  bwrap::SandboxCommand& cmd = base.command;
  VESK_TRY(sandbox::splice_cli_command(cmd, base.cli_command_env));
  VESK_TRY_LET(host_libs,
               runtime::bind_minimal_host_libs(cmd, r.minimal_libs,
                                               bundle ? runtime::BundleMount::Mounted : runtime::BundleMount::None));
  VESK_TRY(sandbox::splice_workspace_id(cmd, r.workspace_id));
  VESK_TRY(sandbox::splice_tool_context(cmd, env));
  // HOME and VESK_WORKSPACE_ROOTS come from the env lookup passed in, not read directly. This lets
  // the launch and the dry run see the same values.
  VESK_TRY(permissions::splice_grants(cmd, app_dir, caps, env("HOME"), env("VESK_WORKSPACE_ROOTS")));
  VESK_TRY(sandbox::splice_identity_projection(cmd, app_id, r.trusted_identities));
  VESK_TRY_LET(wayland, sandbox::bind_wayland(cmd, r.wayland_socket));
  // The gate's binds and proxy variables are added only when a gate socket was handed over.
  if (gate_socket) VESK_TRY(netgate::add_gate_binds_and_proxy_env(cmd, *gate_socket));
  VESK_TRY_LET(gpu, sandbox::pin_render_node(cmd, m.id, r.render_node));
  // The Landlock plan is built only after every bind above, so it covers the host libraries,
  // Wayland and the GPU pin. The executor splice goes last.
  sandbox::ExecutorSplice executor = executor_splice(
      r, net, std::move(keep_fds), plan_inputs(m, bundle, base, host_libs, caps, net, proxy_socket, wayland, gpu));
  VESK_TRY(sandbox::splice_executor(cmd, executor));
  // The base command, the executor splice and the GPU pin are moved out, so the caller reads the
  // finished command from base.command.
  return AssembledCommand{std::move(base), std::move(executor), std::move(gpu)};
}

}  // namespace vesk::run
