// The launch pipeline, step by step in its fixed order. Each step is one call
// into the module that owns it, followed by its error return; this file
// decides only the order, what each step is given, and the spawn at the end.
// Whatever a step starts (service sockets, the seccomp descriptor, the proxy,
// the broker, the gate) is held by an owner declared here, so every return
// path releases it.
#include "launcher/run/pipeline.hpp"

#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_policy.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/appdir.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/permissions/grants.hpp"
#include "launcher/run/launch_checks.hpp"
#include "launcher/run/launch_inputs.hpp"
#include "launcher/run/identity_broker_step.hpp"
#include "launcher/run/launch_steps.hpp"
#include "launcher/run/spawn.hpp"
#include "launcher/runtime/host_libs.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/gpu.hpp"
#include "launcher/sandbox/landlock_plan.hpp"
#include "launcher/sandbox/seccomp.hpp"
#include "launcher/sandbox/wayland.hpp"

namespace vesk::run {

namespace {

// The service descriptors as the base command announces them.
std::vector<sandbox::ServiceFd> service_fds(const std::vector<ConnectedService>& services) {
  std::vector<sandbox::ServiceFd> out;
  for (const auto& s : services) out.push_back({s.name, s.child_fd});
  return out;
}

// The running proxy's sockets, for the base command's bind.
std::optional<sandbox::ProxySockets> proxy_sockets(const std::optional<PortalProxy>& proxy) {
  if (!proxy) return std::nullopt;
  return sandbox::ProxySockets{proxy->host_socket, proxy->sandbox_socket};
}

// Where each descriptor handed to the sandbox goes, and which of them the
// executor keeps open for the app.
struct DescriptorPlan {
  std::vector<FdMove> moves;
  std::vector<int> keep;
};

DescriptorPlan descriptor_plan(const UniqueFd& seccomp_fd, const std::vector<ConnectedService>& services,
                               std::optional<BrokerHandle>& broker) {
  DescriptorPlan plan;
  plan.moves.push_back({seccomp_fd.get(), SECCOMP_FD});
  for (const auto& s : services) {
    plan.moves.push_back({s.fd.get(), s.child_fd});
    plan.keep.push_back(s.child_fd);
  }
  if (broker) {
    plan.moves.push_back({broker->app_fd().get(), BROKER_FD});
    plan.keep.push_back(BROKER_FD);
  }
  return plan;
}

// The pre-spawn events: one per service descriptor, the Landlock summary and
// the network decision.
void log_before_spawn(const std::vector<ConnectedService>& services, const netgate::NetPlan& net,
                      const std::optional<netgate::GateHandle>& gate, const LaunchRequest& r) {
  for (const auto& s : services) {
    log::info(log_target::RUN, "service socket connected; handing the descriptor to the app",
              {{"service", s.name}, {"child_fd", std::to_string(s.child_fd)}});
  }
  sandbox::log_landlock_summary(netgate::is_host_network(net), netgate::is_no_network(net), r.enforce_landlock);
  const auto* gated = std::get_if<netgate::Gated>(&net);
  log::info(log_target::EGRESS, "egress resolved",
            {{"gated", gate ? "true" : "false"},
             {"hosts", gated ? netgate::join_hosts(gated->hosts) : ""},
             {"shares_host_network", netgate::is_host_network(net) ? "true" : "false"}});
}

}  // namespace

std::expected<LaunchOutcome, LaunchError> launch_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                    const std::filesystem::path& payload_root,
                                                                    const LaunchRequest& request) {
  auto manifest = package::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(LaunchError::manifest_load(manifest.error().message()));
  return launch_with_manifest(*manifest, payload_root, request);
}

std::expected<LaunchOutcome, LaunchError> launch_with_manifest(const package::Manifest& m,
                                                               const std::filesystem::path& payload_root,
                                                               const LaunchRequest& r) {
  const sandbox::EnvLookup env = sandbox::process_env();

  // 1-3: checks.
  VESK_TRY(check_open_uri(m, r.open_uri));
  VESK_TRY(check_launch_mode(m, r));
  VESK_TRY(check_fs_block(m));

  // 4: the effective app id; it and the manifest's id become path components.
  VESK_TRY(check_app_ids(m, r));
  const std::string app_id = r.app_id.value_or(m.id);

  // 5: services.
  VESK_TRY_LET(services, connect_services(m, r, app_id));

  // 6: seccomp.
  VESK_TRY_LET(seccomp_fd, sandbox::prepare_seccomp_filter(m.sandbox.seccomp, m.id));

  // 7: portal proxy.
  auto proxy = start_portal_proxy(m);

  // 8: runtime bundle.
  VESK_TRY_LET(bundle, runtime::resolve_runtime_bundle(m, r));

  // 9: per-app directory.
  VESK_TRY_LET(app_dir, package::prepare_app_dir(app_id, r.workspace_id, package::AppDirEnv::from_process()));

  // 10: capabilities.
  const permissions::WorkspaceCapabilities caps =
      permissions::resolve_launch_capabilities(app_id, r, permissions::unix_now(), permissions::resolve_device);

  // 11: identity broker.
  VESK_TRY_LET(broker, start_identity_broker(r, caps));

  // 12: egress gate.
  const netgate::NetPlan net =
      netgate::derive_net_plan(m.sandbox.net.mode, m.sandbox.net.hosts, caps.hosts, env::utf8("VESK_LAUNCHER_NET_GATE"));
  VESK_TRY_LET(gate, start_egress_gate(net));

  // 13-23: the sandbox command: the base command, VESK_CLI_COMMAND, the
  // minimal host libraries, workspace id and tool context, grants (the
  // per-app directory and the two notices), the identity projection (Files
  // only), Wayland, the egress proxy environment, the GPU pin, and last the
  // executor with the descriptors the app keeps.
  const DescriptorPlan fds = descriptor_plan(seccomp_fd, services, broker);
  VESK_TRY_LET(assembled,
               assemble_sandbox_command(
                   m, r, bundle,
                   base_inputs(m, payload_root, r, bundle, service_fds(services), proxy_sockets(proxy),
                               broker.has_value(), caps, net, env),
                   app_dir, app_id, caps, net, gate ? std::optional(gate->host_socket()) : std::nullopt,
                   proxy ? std::optional(proxy->sandbox_socket) : std::nullopt, fds.keep, env));
  const bwrap::SandboxCommand& cmd = assembled.base.command;

  // 24: spawn and wait.
  VESK_TRY_LET(runner, find_runner());
  std::vector<std::string> argv = {"bwrap", "--seccomp", std::to_string(SECCOMP_FD)};
  argv.insert(argv.end(), cmd.args().begin(), cmd.args().end());
  argv.insert(argv.end(), assembled.base.app_args.begin(), assembled.base.app_args.end());
  log_before_spawn(services, net, gate, r);
  auto bwrap = spawn_sandbox(runner, argv, fds.moves);
  // Descriptors handed to the sandbox are closed here right after the spawn.
  seccomp_fd.reset();
  services.clear();
  if (broker) broker->app_fd().reset();
  if (!bwrap) return std::unexpected(bwrap.error());
  auto status = wait_for(*bwrap);
  // The broker stops once the sandbox is gone; the gate and the proxy follow
  // when their owners go out of scope.
  broker.reset();
  if (!status) return std::unexpected(status.error());
  return LaunchOutcome{*status};
}

}  // namespace vesk::run
