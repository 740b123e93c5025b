// The plan and the start of a launch; see launch_steps.hpp. The step
// numbers are those of the pipeline (pipeline.cpp).
#include "launcher/run/launch_steps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/dir_check.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/package/appdir.hpp"
#include "launcher/run/launch_checks.hpp"
#include "launcher/run/spawn.hpp"

namespace vesk::run {

namespace {

LaunchError service_launch_error(const services::ServiceError& e) {
  return LaunchError::service(e.message(), e.is_missing_required());
}

// The payload root must be a directory: bwrap would only find out after the
// launch has started.
std::expected<void, LaunchError> check_payload_root(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return std::unexpected(LaunchError::bad_launch_input("payload root", root, ": " + sys_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(LaunchError::bad_launch_input("payload root", root, " is not a directory"));
  return {};
}

// The compositor's socket, when named, must be an existing socket.
std::expected<void, LaunchError> check_wayland_socket(const std::optional<std::filesystem::path>& socket) {
  if (!socket) return {};
  struct stat st {};
  if (::stat(socket->c_str(), &st) != 0) {
    return std::unexpected(LaunchError::bad_launch_input("Wayland socket", *socket, ": " + sys_error_text(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(LaunchError::bad_launch_input("Wayland socket", *socket, " is not a socket"));
  }
  return {};
}

// Lexically normal, component by component: is `base` `path` or above it?
bool covers(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

// bwrap's options that take arguments but mount nothing, and how many.
constexpr std::pair<std::string_view, int> OPTIONS_WITH_ARGUMENTS[] = {
    {"--setenv", 2},
    {"--unsetenv", 1},
    {"--chdir", 1},
    {"--seccomp", 1},
    {"--add-seccomp-fd", 1},
    {"--cap-drop", 1},
    {"--cap-add", 1},
    {"--hostname", 1},
    {"--remount-ro", 1},
    {"--chmod", 2},
    {"--perms", 1},
    {"--size", 1},
    {"--uid", 1},
    {"--gid", 1},
    {"--json-status-fd", 1},
    {"--info-fd", 1},
    {"--sync-fd", 1},
    {"--block-fd", 1},
    {"--userns-block-fd", 1},
    {"--lock-file", 1},
    {"--exec-label", 1},
    {"--file-label", 1},
    {"--args", 1},
    {"--ro-bind-fd", 2},
    {"--bind-fd", 2},
    {"--userns", 1},
    {"--userns2", 1},
    {"--pidns", 1},
    {"--argv0", 1},
};
// The options of bwrap that mount something at their last argument, with
// their argument count and whether they show a host path there.
struct MountOption {
  std::string_view name;
  int args;
  bool host_path;
};
constexpr MountOption MOUNT_OPTIONS[] = {
    {"--bind", 2, true},       {"--bind-try", 2, true},     {"--ro-bind", 2, true},  {"--ro-bind-try", 2, true},
    {"--dev-bind", 2, true},   {"--dev-bind-try", 2, true}, {"--tmpfs", 1, false},   {"--proc", 1, false},
    {"--dev", 1, false},       {"--mqueue", 1, false},      {"--dir", 1, false},     {"--ro-bind-data", 2, false},
    {"--bind-data", 2, false}, {"--file", 2, false},        {"--symlink", 2, false},
};

// Why an --open file cannot be read inside the sandbox; logged once.
void warn_unreadable_open(const std::filesystem::path& open) {
  log::warn(log_target::RUN,
            "--open names a file that no grant, profile path or the payload makes readable inside the sandbox; the "
            "app will not be able to open it",
            {{"path", display_path(open)}});
}

}  // namespace

bool readable_in_sandbox(const std::filesystem::path& path, const bwrap::SandboxCommand& cmd,
                         const std::vector<sandbox::PlanEntry>* landlock) {
  if (!path.is_absolute()) return false;
  const std::filesystem::path p = path.lexically_normal();
  // The mount that shows at `p` is the deepest over it; of equal ones, the last.
  std::size_t best_depth = 0;
  bool found = false;
  bool host_path = false;
  const auto& args = cmd.args();
  // bwrap's options end at "--" or at the first word that is not one: the
  // program and its arguments.
  for (std::size_t i = 0; i < args.size() && args[i] != "--" && args[i].starts_with("--"); ++i) {
    const auto option = std::find_if(std::begin(MOUNT_OPTIONS), std::end(MOUNT_OPTIONS),
                                     [&](const MountOption& o) { return o.name == args[i]; });
    if (option == std::end(MOUNT_OPTIONS)) {
      const auto other = std::find_if(std::begin(OPTIONS_WITH_ARGUMENTS), std::end(OPTIONS_WITH_ARGUMENTS),
                                      [&](const auto& o) { return o.first == args[i]; });
      if (other != std::end(OPTIONS_WITH_ARGUMENTS)) i += static_cast<std::size_t>(other->second);
      continue;
    }
    if (i + static_cast<std::size_t>(option->args) >= args.size()) break;
    const std::filesystem::path target = std::filesystem::path(args[i + option->args]).lexically_normal();
    i += static_cast<std::size_t>(option->args);
    if (!covers(target, p)) continue;
    const auto depth = static_cast<std::size_t>(std::distance(target.begin(), target.end()));
    if (!found || depth >= best_depth) {
      best_depth = depth;
      host_path = option->host_path;
      found = true;
    }
  }
  if (!found || !host_path) return false;
  if (!landlock) return true;
  return std::any_of(landlock->begin(), landlock->end(), [&](const sandbox::PlanEntry& e) {
    return covers(std::filesystem::path(e.path).lexically_normal(), p);
  });
}

std::expected<LaunchPlan, LaunchError> plan_launch_steps(const package::Manifest& m,
                                                         const std::filesystem::path& payload_root,
                                                         const LaunchRequest& r) {
  LaunchPlan plan;
  plan.manifest = &m;
  plan.payload_root = payload_root;
  plan.request = &r;
  plan.env = sandbox::process_env();

  // 1-3: checks.
  VESK_TRY(check_open_uri(m, r.open_uri));
  VESK_TRY(check_launch_mode(m, r));
  VESK_TRY(check_fs_block(m));

  // 4: the effective app id; it and the manifest's id become path components.
  VESK_TRY(check_app_ids(m, r));
  plan.app_id = r.app_id.value_or(m.id);

  // 5: services: looked at, not connected.
  plan.service_context = {plan.app_id, r.workspace_id};
  auto services =
      services::plan_services(m.sandbox.services, plan.service_context,
                              r.no_services ? services::ServicesSwitch::Disabled : services::ServicesSwitch::Enabled,
                              services::process_services_directory());
  if (!services) return std::unexpected(service_launch_error(services.error()));
  plan.services = std::move(*services);

  // 6: seccomp: the filter compiled and staged in an anonymous file.
  plan.seccomp_profile = sandbox::choose_seccomp_profile(m.sandbox.seccomp, m.id);
  VESK_TRY_ASSIGN(plan.seccomp_fd, sandbox::prepare_seccomp_filter(plan.seccomp_profile));

  // 7: portal proxy.
  plan.proxy = services::plan_portal_proxy(m.sandbox.portals, services::ProxyEnv::from_process());

  // 8: runtime bundle, verified.
  VESK_TRY_ASSIGN(plan.bundle, runtime::resolve_runtime_bundle(m, r));

  // 9: the per-app directory's path, and whether it can be made (links
  // planted below it are found by the start, which never follows one).
  VESK_TRY_ASSIGN(plan.app_dir, package::app_dir_path(plan.app_id, r.workspace_id, package::AppDirEnv::from_process()));
  if (auto creatable = check_directories_creatable(plan.app_dir); !creatable) {
    return std::unexpected(LaunchError::app_dir_create(plan.app_id, plan.app_dir, sys_error_text(creatable.error())));
  }

  // 10: capabilities; their summary is logged by the start (log_capabilities).
  plan.caps = permissions::resolve_launch_capabilities(plan.app_id, r, permissions::unix_now(),
                                                       permissions::resolve_device, permissions::CapabilityLog::Caller);

  // 11: identity broker.
  plan.broker = plan_identity_broker(r, plan.caps);

  // 12: the network decision and the egress gate.
  plan.net = netgate::decide_net_plan(m.sandbox.net.mode, m.sandbox.net.hosts, plan.caps.hosts,
                                      env::utf8("VESK_LAUNCHER_NET_GATE"));
  auto gate = netgate::plan_gate(plan.net.plan, netgate::gate_socket_path());
  if (!gate) {
    // Brokered access cannot be enforced without the gate: refuse rather than
    // widen the app to the host network.
    return std::unexpected(
        LaunchError::egress_gate(std::get<netgate::Gated>(plan.net.plan).hosts, gate.error().message()));
  }
  plan.gate = std::move(*gate);

  // 13-24: what the sandbox command and the spawn take from the host.
  VESK_TRY(check_payload_root(payload_root));
  VESK_TRY(check_wayland_socket(r.wayland_socket));
  VESK_TRY_ASSIGN(plan.runner, find_runner());
  return plan;
}

void log_capabilities(const LaunchPlan& plan) {
  permissions::log_resolved_capabilities(plan.app_id, plan.caps, !netgate::is_no_network(plan.net.plan));
}

Handoffs planned_handoffs(const LaunchPlan& plan) {
  Handoffs h;
  std::size_t connected = 0;
  for (const auto& s : plan.services.declared) {
    if (s.connect) h.services.push_back({s.name, services::service_child_fd(connected++)});
  }
  if (plan.services.identity_socket) h.services.push_back({"identity", IDENTITY_SERVICE_FD});
  if (plan.proxy) h.proxy = sandbox::ProxySockets{plan.proxy->host_socket, plan.proxy->sandbox_socket};
  h.broker = plan.broker.identity.has_value();
  if (plan.gate) h.gate_socket = plan.gate->socket;
  return h;
}

std::expected<StartedLaunch, LaunchError> start_launch(const LaunchPlan& plan) {
  const LaunchRequest& r = *plan.request;
  StartedLaunch started;

  // 5: services.
  auto services = services::start_services(plan.services, plan.service_context);
  if (!services) return std::unexpected(service_launch_error(services.error()));
  started.services = std::move(*services);

  // 7: portal proxy; a proxy that does not start is logged and left out.
  if (plan.proxy) started.proxy = services::start_portal_proxy(*plan.proxy);

  // 9: per-app directory.
  VESK_TRY_ASSIGN(started.app_dir,
                  package::prepare_app_dir(plan.app_id, r.workspace_id, package::AppDirEnv::from_process()));

  // 10: the capabilities' summary, now that the network decision is known.
  log_capabilities(plan);

  // 11: identity broker.
  VESK_TRY_ASSIGN(started.broker, start_identity_broker(plan.broker));

  // 12: egress gate.
  if (plan.gate) {
    auto gate = netgate::start_gate(*plan.gate);
    if (!gate) return std::unexpected(LaunchError::egress_gate(plan.gate->hosts, gate.error().message()));
    started.gate = std::move(*gate);
  }
  return started;
}

Handoffs started_handoffs(const StartedLaunch& started) {
  Handoffs h;
  for (const auto& s : started.services) h.services.push_back({s.name, s.child_fd});
  if (started.proxy) h.proxy = sandbox::ProxySockets{started.proxy->host_socket, started.proxy->sandbox_socket};
  h.broker = started.broker.has_value();
  if (started.gate) h.gate_socket = started.gate->host_socket();
  return h;
}

std::vector<DescriptorEntry> descriptor_entries(const LaunchPlan& plan, const Handoffs& h) {
  std::vector<DescriptorEntry> out;
  out.push_back({SECCOMP_FD,
                 "seccomp filter (" + std::string(sandbox::profile_name(plan.seccomp_profile)) + ") for bwrap", false});
  for (const auto& s : h.services) out.push_back({s.fd, "service " + s.name, true});
  if (h.broker) out.push_back({BROKER_FD, "identity broker", true});
  return out;
}

std::expected<LaunchCommand, LaunchError> build_launch_command(const LaunchPlan& plan, const Handoffs& h,
                                                               const std::filesystem::path& app_dir) {
  const package::Manifest& m = *plan.manifest;
  const LaunchRequest& r = *plan.request;
  std::vector<int> keep;
  for (const auto& d : descriptor_entries(plan, h)) {
    if (d.kept_for_app) keep.push_back(d.fd);
  }
  VESK_TRY_LET(assembled, assemble_sandbox_command(m, r, plan.bundle,
                                                   base_inputs(m, plan.payload_root, r, plan.bundle, h.services,
                                                               h.proxy, h.broker, plan.caps, plan.net.plan, plan.env),
                                                   app_dir, plan.app_id, plan.caps, plan.net.plan, h.gate_socket,
                                                   h.proxy ? std::optional(h.proxy->sandbox_socket) : std::nullopt,
                                                   std::move(keep), plan.env));
  const bwrap::SandboxCommand& cmd = assembled.base.command;
  if (r.open) {
    const auto* landlock = assembled.executor.enforce_landlock ? &assembled.executor.plan : nullptr;
    if (!readable_in_sandbox(*r.open, cmd, landlock)) warn_unreadable_open(*r.open);
  }
  LaunchCommand out{std::move(assembled), {"bwrap", "--seccomp", std::to_string(SECCOMP_FD)}};
  const auto& args = out.assembled.base.command.args();
  out.argv.insert(out.argv.end(), args.begin(), args.end());
  out.argv.insert(out.argv.end(), out.assembled.base.app_args.begin(), out.assembled.base.app_args.end());
  return out;
}

}  // namespace vesk::run
