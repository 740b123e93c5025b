// What the base command, the Landlock plan and the executor splice are built
// from, gathered from the results of the earlier launch steps. The launch and
// its dry run both build them here, so the dry run shows exactly the command
// and the plan a launch would use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/gpu.hpp"
#include "launcher/sandbox/landlock_plan.hpp"
#include "launcher/sandbox/wayland.hpp"

namespace vesk::run {

// The base command's inputs: the manifest `m`, its `payload_root`, the
// request `r`, the verified `bundle`, the `services` handed to the app, the
// portal `proxy` sockets, whether a `broker` runs, the capabilities `caps`,
// the network plan `net` and the launcher's environment `env`.
sandbox::BaseInputs base_inputs(const package::Manifest& m, const std::filesystem::path& payload_root,
                                const LaunchRequest& r, const std::optional<runtime::RuntimeBundle>& bundle,
                                std::vector<sandbox::ServiceFd> services,
                                const std::optional<sandbox::ProxySockets>& proxy, bool broker,
                                const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
                                const sandbox::EnvLookup& env);

// The paths the Landlock plan is made of, from what the steps bound: the
// bundle and its loader binds in `base`, the minimal `host_libs`, the granted
// `caps`, the network plan `net`, the in-sandbox `proxy_socket`, the
// `wayland` socket and the `gpu` pin.
sandbox::PlanInputs plan_inputs(const package::Manifest& m, const std::optional<runtime::RuntimeBundle>& bundle,
                                const sandbox::BaseCommand& base, const std::vector<std::filesystem::path>& host_libs,
                                const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
                                const std::optional<std::string>& proxy_socket,
                                const std::optional<sandbox::WaylandBinding>& wayland,
                                const std::optional<sandbox::GpuPin>& gpu);

// What the executor is told: the Landlock plan made from `plan`, the
// descriptors it keeps (`keep_fds`) and the network rule of `net`.
sandbox::ExecutorSplice executor_splice(const LaunchRequest& r, const netgate::NetPlan& net, std::vector<int> keep_fds,
                                        const sandbox::PlanInputs& plan);

// The sandbox command as the launch hands it to bwrap, less the seccomp
// descriptor and the app's arguments: the base command built from `in`, then
// in order VESK_CLI_COMMAND, the minimal host libraries, the workspace id and
// tool context, the grants with the per-app directory `app_dir`, the identity
// projection for `app_id`, Wayland, the egress gate's binds and proxy
// variables when a gate listens at `gate_socket`, the GPU pin, and last the
// executor (keeping `keep_fds`). The launch and its dry run both assemble it
// here.
struct AssembledCommand {
  sandbox::BaseCommand base;           // base.command is the whole command
  sandbox::ExecutorSplice executor;    // what the executor was told
  std::optional<sandbox::GpuPin> gpu;  // the render node pin, when there is one
};
std::expected<AssembledCommand, LaunchError> assemble_sandbox_command(
    const package::Manifest& m, const LaunchRequest& r, const std::optional<runtime::RuntimeBundle>& bundle,
    sandbox::BaseInputs in, const std::filesystem::path& app_dir, const std::string& app_id,
    const permissions::WorkspaceCapabilities& caps, const netgate::NetPlan& net,
    const std::optional<std::filesystem::path>& gate_socket, const std::optional<std::string>& proxy_socket,
    std::vector<int> keep_fds, const sandbox::EnvLookup& env);

}  // namespace vesk::run
