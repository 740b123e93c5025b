// The launch in two halves, so that the launch and its dry run cannot drift
// apart: plan_launch_steps decides every step in the pipeline's order and
// refuses whatever can be refused before anything is started or created
// (services, seccomp, portal proxy, runtime bundle, app directory,
// capabilities, identity broker, egress gate, and the checks of the spawn's
// inputs); start_launch then starts what the plan says (services connected,
// proxy and gate started, the app directory made, the broker started), and
// build_launch_command assembles the sandbox command from the plan and what
// was handed over. The dry run builds the same command from the handoffs the
// plan promises (planned_handoffs) instead of started ones.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/unique_fd.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/netgate/egress_gate.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/run/identity_broker_step.hpp"
#include "launcher/run/launch_inputs.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/seccomp.hpp"
#include "launcher/services/portal_proxy.hpp"
#include "launcher/services/service_sockets.hpp"

namespace vesk::run {

using services::ConnectedService;
using services::PortalProxy;

// Everything a launch decided before starting anything, in step order.
struct LaunchPlan {
  const package::Manifest* manifest = nullptr;
  std::filesystem::path payload_root;
  const LaunchRequest* request = nullptr;
  sandbox::EnvLookup env;
  std::string app_id;                            // 4: the effective app id
  services::LaunchContext service_context;       // 5
  services::ServicesPlan services;               // 5
  sandbox::SeccompProfile seccomp_profile{};     // 6
  UniqueFd seccomp_fd;                           // 6: the compiled filter, staged
  std::optional<services::ProxyPlan> proxy;      // 7
  std::optional<runtime::RuntimeBundle> bundle;  // 8
  std::filesystem::path app_dir;                 // 9: made by the start
  permissions::WorkspaceCapabilities caps;       // 10
  BrokerPlan broker;                             // 11
  netgate::NetDecision net;                      // 12
  std::optional<netgate::GatePlan> gate;         // 12
  std::string runner;                            // 24: the bwrap program
};

// Plans the launch of `m` from `payload_root` for `r`: the pipeline's checks
// and decisions in their order, with every refusal the launch can know in
// advance: those of the steps, whether the gate's socket directory can be
// made, the payload root not a directory, a Wayland socket that is not an
// existing socket, and bwrap missing. Starts and creates nothing (the seccomp
// filter is compiled into an anonymous file); logs what the launch logs
// while deciding (the WARN events of skipped services and of the network
// decision among them).
std::expected<LaunchPlan, LaunchError> plan_launch_steps(const package::Manifest& m,
                                                         const std::filesystem::path& payload_root,
                                                         const LaunchRequest& r);

// Logs the capabilities' summary (INFO) of `plan`; its `network` field says
// whether the app gets any network (gated or the host's), not only whether
// hosts were granted. The start logs it where step 10 stands; a dry run
// where its plan is complete.
void log_capabilities(const LaunchPlan& plan);

// What the started steps hand to the sandbox command.
struct Handoffs {
  std::vector<sandbox::ServiceFd> services;  // name and the number the app sees
  std::optional<sandbox::ProxySockets> proxy;
  bool broker = false;
  std::optional<std::filesystem::path> gate_socket;
};

// The handoffs the plan promises when every start succeeds.
Handoffs planned_handoffs(const LaunchPlan& plan);

// What the launch started; the owners stop it on destruction, in the reverse
// order of their start.
struct StartedLaunch {
  std::vector<ConnectedService> services;
  std::optional<PortalProxy> proxy;
  std::filesystem::path app_dir;
  std::optional<BrokerHandle> broker;
  std::optional<netgate::GateHandle> gate;
};

// Starts what `plan` says, in step order: the services (5), the portal proxy
// (7), the per-app directory (9), the identity broker (11), the egress gate
// (12). A failure releases what was started and returns the step's error.
std::expected<StartedLaunch, LaunchError> start_launch(const LaunchPlan& plan);

// The handoffs of what was started.
Handoffs started_handoffs(const StartedLaunch& started);

// One descriptor handed to the sandbox.
struct DescriptorEntry {
  int fd = -1;       // the number in the sandbox
  std::string what;  // "seccomp filter (...) for bwrap", "service NAME", "identity broker"
  bool kept_for_app = false;
};

// The descriptors the handoffs give the sandbox, the seccomp filter first.
std::vector<DescriptorEntry> descriptor_entries(const LaunchPlan& plan, const Handoffs& handoffs);

// The sandbox command of a launch and bwrap's complete argument list.
struct LaunchCommand {
  AssembledCommand assembled;
  std::vector<std::string> argv;  // "bwrap", "--seccomp", "16", the command, the app's arguments
};

// Steps 13-23: assembles the command from `plan`, the handoffs `h` and the
// per-app directory `app_dir`, then logs (WARN) an --open file that nothing
// bound into the sandbox makes readable there.
std::expected<LaunchCommand, LaunchError> build_launch_command(const LaunchPlan& plan, const Handoffs& h,
                                                               const std::filesystem::path& app_dir);

// Whether `path` is readable inside the sandbox of `cmd`: the deepest mount
// of the command over it binds a host path (not a tmpfs or other fresh file
// system) and, when `landlock` is given, an entry of that plan covers it.
bool readable_in_sandbox(const std::filesystem::path& path, const bwrap::SandboxCommand& cmd,
                         const std::vector<sandbox::PlanEntry>* landlock);

}  // namespace vesk::run
