// The launch pipeline, step by step in its fixed order. Each step is a call
// into the module that owns it; this file decides only the order, what each
// step is given, and the spawn at the end.
#include "launcher/run/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/permissions/grants.hpp"
#include "launcher/run/launch_checks.hpp"
#include "launcher/run/launch_steps.hpp"
#include "launcher/run/spawn.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/seccomp.hpp"

namespace vesk::run {

namespace {

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace

std::expected<LaunchOutcome, LaunchError> launch_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                    const std::filesystem::path& payload_root,
                                                                    const LaunchRequest& request) {
  auto manifest = package::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(LaunchError::manifest_load(manifest.error().message()));
  return launch_with_manifest(*manifest, payload_root, request);
}

std::expected<LaunchOutcome, LaunchError> launch_with_manifest(const package::Manifest& manifest,
                                                               const std::filesystem::path& payload_root,
                                                               const LaunchRequest& request) {
  const auto& m = manifest;
  const auto& r = request;
  const sandbox::EnvLookup env = sandbox::process_env();

  // 1-3: checks.
  if (r.open_uri) {
    if (auto ok = check_open_uri(m, *r.open_uri); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check_launch_mode(m, r); !ok) return std::unexpected(ok.error());
  if (auto fs = package::check_no_fs_block(m); !fs) return std::unexpected(LaunchError::fs_block(fs.error().message()));

  // 4: the effective app id.
  const std::string app_id = r.app_id.value_or(m.id);

  // 5: services.
  auto services = connect_services(m, r, app_id);
  if (!services) return std::unexpected(services.error());

  // 6: seccomp.
  const auto profile = sandbox::choose_seccomp_profile(m.sandbox.seccomp, m.id);
  auto blob = sandbox::compile_seccomp_filter(profile);
  if (!blob) return std::unexpected(LaunchError::seccomp(blob.error().message()));
  auto seccomp_fd = sandbox::stage_seccomp_filter(*blob);
  if (!seccomp_fd) return std::unexpected(LaunchError::io(seccomp_fd.error().detail()));

  // 7: portal proxy.
  auto proxy = start_portal_proxy(m, app_id);
  if (!proxy) return std::unexpected(proxy.error());

  // 8: runtime bundle.
  auto bundle = resolve_bundle(m, r);
  if (!bundle) return std::unexpected(bundle.error());

  // 9: per-app directory.
  auto app_dir = prepare_app_directory(app_id, r.workspace_id);
  if (!app_dir) return std::unexpected(app_dir.error());

  // 10: capabilities.
  const permissions::WorkspaceCapabilities caps = permissions::resolve_launch_capabilities(
      app_id, r, permissions::unix_now(), permissions::resolve_device);

  // 11: identity broker.
  auto broker = start_identity_broker(r, caps);
  if (!broker) return std::unexpected(broker.error());

  // 12: egress gate.
  const netgate::NetPlan net =
      netgate::derive_net_plan(m.sandbox.net.mode, m.sandbox.net.hosts, caps.hosts, env::utf8("VESK_LAUNCHER_NET_GATE"));
  auto gate = start_egress_gate(net);
  if (!gate) return std::unexpected(gate.error());

  // 13: the base command.
  sandbox::BaseInputs base_in;
  base_in.manifest = &m;
  base_in.payload_root = payload_root;
  base_in.request = &r;
  if (*bundle) base_in.bundle = sandbox::BundleMount{(*bundle)->dir, (*bundle)->version};
  for (const auto& s : services->fds) base_in.services.push_back({s.name, s.target});
  if (*proxy) base_in.proxy = (*proxy)->sockets;
  base_in.broker = broker->has_value();
  base_in.caps = &caps;
  base_in.net = net;
  base_in.hardening = sandbox::allocator_hardening(m.id);
  base_in.env = env;
  auto base = sandbox::build_base_command(base_in);
  if (!base) return std::unexpected(base.error());
  sandbox::SandboxCommand& cmd = base->command;

  // 14: VESK_CLI_COMMAND.
  if (base->cli_command_env) {
    const auto& [name, value] = *base->cli_command_env;
    if (auto ok = cmd.splice([&](sandbox::SandboxCommand& c) { c.push_setenv(name, value); }); !ok)
      return std::unexpected(ok.error());
  }

  // 15: minimal host libraries.
  auto host_libs = splice_minimal_host_libs(cmd, r, bundle->has_value());
  if (!host_libs) return std::unexpected(host_libs.error());

  // 16-17: workspace id and tool context.
  if (auto ok = sandbox::splice_workspace_id(cmd, r.workspace_id); !ok) return std::unexpected(ok.error());
  if (auto ok = sandbox::splice_tool_context(cmd, env); !ok) return std::unexpected(ok.error());

  // 18: grants: the per-app directory and the two notices.
  auto grants = cmd.splice([&](sandbox::SandboxCommand& c) {
    add_app_dir_binds(c, *app_dir);
    permissions::announce_user_home(c, caps, env("HOME"));
    permissions::announce_workspace_roots(c, caps, env("VESK_WORKSPACE_ROOTS"));
  });
  if (!grants) return std::unexpected(grants.error());

  // 19: the identity projection, for the Files app only.
  if (app_id == FILES_APP_ID && r.trusted_identities) {
    auto ok = cmd.splice([&](sandbox::SandboxCommand& c) {
      c.push_bind("--ro-bind", *r.trusted_identities, "/run/vesk/identity-projection");
    });
    if (!ok) return std::unexpected(ok.error());
  }

  // 20: Wayland.
  auto wayland = splice_wayland(cmd, r);
  if (!wayland) return std::unexpected(wayland.error());

  // 21: egress proxy environment.
  if (auto ok = splice_gate_env(cmd, *gate); !ok) return std::unexpected(ok.error());

  // 22: GPU.
  auto gpu = splice_gpu(cmd, m, r);
  if (!gpu) return std::unexpected(gpu.error());

  // 23: the executor.
  std::vector<FdMove> moves;
  moves.push_back({seccomp_fd->get(), SECCOMP_FD_NUMBER});
  std::vector<int> keep;
  for (const auto& s : services->fds) {
    moves.push_back({s.fd.get(), s.target});
    keep.push_back(s.target);
  }
  if (*broker) {
    moves.push_back({(*broker)->app_fd().get(), BROKER_FD_NUMBER});
    keep.push_back(BROKER_FD_NUMBER);
  }
  permissions::PlanInputs plan_in;
  plan_in.package_id = m.id;
  if (*bundle) {
    plan_in.bundle_mount = std::string(sandbox::RUNTIME_MOUNT_ROOT) + "/" + (*bundle)->version;
    for (const auto& b : base->loader_binds) plan_in.bundle_loader_paths.push_back(b.target);
  }
  plan_in.minimal_host_libs = *host_libs;
  plan_in.host_network = netgate::is_host_network(net);
  plan_in.caps = &caps;
  if (*proxy) plan_in.proxy_socket = (*proxy)->sockets.sandbox_socket;
  plan_in.wayland_socket = *wayland;
  plan_in.gpu_loader_files = gpu->loader_files;
  plan_in.render_node = gpu->render_node;
  plan_in.gated = netgate::is_gated(net);
  sandbox::ExecutorSplice exec_in;
  exec_in.enforce_landlock = r.enforce_landlock;
  exec_in.gated = netgate::is_gated(net);
  exec_in.net_restricted = netgate::is_no_network(net);
  exec_in.keep_fds = keep;
  exec_in.plan = permissions::executor_plan(plan_in);
  if (auto ok = sandbox::splice_executor(cmd, exec_in); !ok) return std::unexpected(ok.error());

  // 24: spawn and wait.
  auto bwrap = find_program("bwrap", RUNNER_SEARCH_PATH);
  if (!bwrap) return std::unexpected(LaunchError::spawn(sys_error_text(ENOENT)));
  std::vector<std::string> argv = {"bwrap", "--seccomp", std::to_string(SECCOMP_FD_NUMBER)};
  argv.insert(argv.end(), cmd.args().begin(), cmd.args().end());
  argv.insert(argv.end(), base->app_args.begin(), base->app_args.end());

  for (const auto& s : services->fds) {
    log::info("launcher::services", "service socket connected; handing the descriptor to the app",
              {{"service", s.name}, {"fd", std::to_string(s.target)}});
  }
  permissions::log_landlock_summary(netgate::is_host_network(net), netgate::is_no_network(net), r.enforce_landlock);
  log::info("vesk_launcher::netgate", "egress resolved",
            {{"plan", netgate::is_gated(net) ? "gated" : netgate::is_host_network(net) ? "host" : "none"}});
  log::debug("launcher::run", "spawning sandbox", {{"program", *bwrap}, {"argv", join_args(argv)}});

  auto pid = spawn_with_fds(*bwrap, argv, moves);
  // Descriptors handed to the sandbox are closed here right after the spawn.
  seccomp_fd->reset();
  services->fds.clear();
  if (*broker) (*broker)->app_fd().reset();
  if (!pid) return std::unexpected(pid.error());

  auto status = wait_for(*pid);
  if (*broker) stop_identity_broker(**broker);
  if (!status) return std::unexpected(status.error());
  return LaunchOutcome{*status};
}

}  // namespace vesk::run
