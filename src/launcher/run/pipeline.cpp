// The launch pipeline: the plan of every step (launch_steps.hpp), the start
// of what the plan says, the sandbox command, and the spawn at the end.
// Whatever a step starts (service sockets, the seccomp descriptor, the proxy,
// the broker, the gate) is held by an owner that lives here until the
// sandbox has exited, so every return path releases it.
#include "launcher/run/pipeline.hpp"

#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_policy.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/run/launch_steps.hpp"
#include "launcher/run/spawn.hpp"
#include "launcher/sandbox/landlock_plan.hpp"

namespace vesk::run {

namespace {

// Where each descriptor handed to the sandbox comes from: the staged seccomp
// filter, the connected services, the broker's app end.
std::vector<FdMove> descriptor_moves(const UniqueFd& seccomp_fd, StartedLaunch& started) {
  std::vector<FdMove> moves;
  moves.push_back({seccomp_fd.get(), SECCOMP_FD});
  for (const auto& s : started.services) moves.push_back({s.fd.get(), s.child_fd});
  if (started.broker) moves.push_back({started.broker->app_fd().get(), BROKER_FD});
  return moves;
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
  // 1-12 decided, and every refusal known in advance given, before anything
  // is started or created (launch_steps.hpp).
  VESK_TRY_LET(plan, plan_launch_steps(m, payload_root, r));

  // Signals are handled from here on, so that everything started below is
  // stopped by its owner however the launch ends (see spawn.hpp).
  VESK_TRY_LET(signals, guard_launch_signals());

  // 5, 7, 9, 11, 12 started: services, portal proxy, per-app directory,
  // identity broker, egress gate. Their owners stop them on every return.
  VESK_TRY_LET(started, start_launch(plan));

  // 13-23: the sandbox command: the base command, VESK_CLI_COMMAND, the
  // minimal host libraries, workspace id and tool context, grants (the
  // per-app directory and the two notices), the identity projection (Files
  // only), Wayland, the egress proxy environment, the GPU pin, and last the
  // executor with the descriptors the app keeps.
  VESK_TRY_LET(command, build_launch_command(plan, started_handoffs(started), started.app_dir));

  // 24: spawn and wait.
  log_before_spawn(started.services, plan.net.plan, started.gate, r);
  auto bwrap = spawn_sandbox(plan.runner, command.argv, descriptor_moves(plan.seccomp_fd, started));
  // Descriptors handed to the sandbox are closed here right after the spawn.
  plan.seccomp_fd.reset();
  started.services.clear();
  if (started.broker) started.broker->app_fd().reset();
  if (!bwrap) return std::unexpected(bwrap.error());
  auto status = wait_for(*bwrap, signals);
  // The broker stops once the sandbox is gone; the gate and the proxy follow
  // when their owners go out of scope.
  started.broker.reset();
  if (!status) return std::unexpected(status.error());
  return LaunchOutcome{*status};
}

}  // namespace vesk::run
