// The base bwrap command every launch starts from, and the final splice that
// puts the in-sandbox executor in front of the entrypoint.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/bwrap/profile.hpp"
#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/landlock_plan.hpp"

namespace vesk::sandbox {

// A verified runtime bundle to mount: the host directory and its version text.
struct BundleMount {
  std::filesystem::path dir;
  std::string version;
};

// One loader bind of a runtime bundle: the bundle file and the sandbox path it covers.
struct LoaderBind {
  std::filesystem::path source;
  std::string target;
};

// A service descriptor handed to the app: the service name and the number the app sees.
struct ServiceFd {
  std::string name;
  int fd = -1;
};

// The portal proxy's sockets: on the host, and inside the sandbox.
struct ProxySockets {
  std::filesystem::path host_socket;
  std::string sandbox_socket;
};

struct BaseInputs {
  const package::Manifest* manifest = nullptr;
  std::filesystem::path payload_root;
  const LaunchRequest* request = nullptr;
  std::optional<BundleMount> bundle;
  std::vector<ServiceFd> services;
  std::optional<ProxySockets> proxy;
  bool broker = false;
  const permissions::WorkspaceCapabilities* caps = nullptr;
  netgate::NetPlan net = netgate::NoNetwork{};
  AllocatorHardening hardening;
  EnvLookup env;
  // The host directory that shows as the bundle mount root inside the
  // sandbox; it must exist for a bundle to be mounted.
  std::filesystem::path runtime_mount_root = std::filesystem::path(bwrap::RUNTIME_MOUNT_ROOT);
};

struct BaseCommand {
  bwrap::SandboxCommand command;
  std::optional<std::pair<std::string, std::string>> cli_command_env;
  std::vector<std::string> app_args;
  // The loader binds of the runtime bundle, for the Landlock plan.
  std::vector<LoaderBind> loader_binds;
};

// The entrypoint token: the payload mount point joined with the program path.
std::string entrypoint_token(const package::Manifest& manifest, const LaunchMode& mode);

// Appends the fixed system binds (the read profile, the network files with
// host networking, the GPU device nodes).
void add_system_binds(bwrap::SandboxCommand& command, bool host_network);

// The loader binds a bundle at `bundle_dir` supplies, in table order. A loader
// path that is a symbolic link on the host is covered at the file it resolves
// to (a read-only tree cannot take a bind on a link); one with no host
// counterpart is skipped (a read-only tree cannot gain entries).
std::vector<LoaderBind> bundle_loader_binds(const std::filesystem::path& bundle_dir);

// Builds the base command. Fails only when a runtime bundle cannot be mounted.
std::expected<BaseCommand, LaunchError> build_base_command(const BaseInputs& in);

// Appends "--setenv" with the pair build_base_command returned, when it did.
std::expected<void, LaunchError> splice_cli_command(
    bwrap::SandboxCommand& command, const std::optional<std::pair<std::string, std::string>>& cli_command_env);

// The Files app's identity projection: a read-only bind of
// `trusted_identities` at /run/vesk/identity-projection, only when `app_id`
// is the Files app's id and the path is given.
std::expected<void, LaunchError> splice_identity_projection(
    bwrap::SandboxCommand& command, std::string_view app_id,
    const std::optional<std::filesystem::path>& trusted_identities);

// What the executor is told besides the plan.
struct ExecutorSplice {
  bool enforce_landlock = true;
  bool gated = false;
  int gate_port = bwrap::GATE_RELAY_PORT;
  bool net_restricted = false;
  std::vector<int> keep_fds;
  std::vector<PlanEntry> plan;
  // The executor image bound at /vesk-launcher; nothing means the one
  // found beside the launcher's own executable (executor_image.hpp).
  std::optional<std::filesystem::path> executor_image;
};

// Makes the in-sandbox executor the program bwrap starts. Skipped when
// Landlock is not enforced and the launch is not gated.
std::expected<void, LaunchError> splice_executor(bwrap::SandboxCommand& command, const ExecutorSplice& in);

}  // namespace vesk::sandbox
