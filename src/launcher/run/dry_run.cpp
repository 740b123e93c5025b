// The dry run of a packaged launch; see dry_run.hpp. The steps follow the
// pipeline (pipeline.cpp) one for one: the same calls where a step decides
// without lasting effects, a plan where it would create, connect or start.
// The integration test compares the argv printed here with the one a real
// launch spawns, so a step added there without its counterpart here shows.
#include "launcher/run/dry_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "identity/store.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/netgate/egress_gate.hpp"
#include "launcher/netgate/host_policy.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/appdir.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/permissions/grants.hpp"
#include "launcher/run/launch_checks.hpp"
#include "launcher/run/launch_inputs.hpp"
#include "launcher/run/spawn.hpp"
#include "launcher/runtime/host_libs.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"
#include "launcher/sandbox/app_lists.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/sandbox/environment.hpp"
#include "launcher/sandbox/gpu.hpp"
#include "launcher/sandbox/landlock_plan.hpp"
#include "launcher/sandbox/seccomp.hpp"
#include "launcher/sandbox/wayland.hpp"
#include "launcher/services/portal_proxy.hpp"
#include "launcher/services/service_error.hpp"
#include "launcher/services/service_sockets.hpp"

namespace vesk::run {

namespace {

// Values never shown: the activation token travels in these.
constexpr std::array<std::string_view, 2> TOKEN_VARIABLES = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
constexpr std::string_view HIDDEN = "<hidden>";

bool is_token_variable(std::string_view name) {
  return std::find(TOKEN_VARIABLES.begin(), TOKEN_VARIABLES.end(), name) != TOKEN_VARIABLES.end();
}

bool socket_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The declared services as the launch would find them: the same refusals
// (names, requirements, app-host, a required socket missing), nothing connected.
std::expected<std::vector<ServicePlan>, LaunchError> plan_services(const package::Manifest& m, const LaunchRequest& r,
                                                                   const std::string& app_id) {
  auto refuse = [](const services::ServiceError& e) {
    return std::unexpected(LaunchError::service(e.message(), e.is_missing_required()));
  };
  const auto dir = services::process_services_directory();
  for (const auto& [name, requirement] : m.sandbox.services) {
    if (!services::is_plain_service_name(name)) {
      return refuse({services::ServiceError::Kind::MalformedRequirement, name, 0, {},
                     services::not_a_plain_name_text(name)});
    }
  }
  std::vector<ServicePlan> out;
  std::size_t connected = 0;
  for (const auto& [name, text] : m.sandbox.services) {
    auto requirement = services::parse_requirement(text);
    if (!requirement) {
      return refuse({services::ServiceError::Kind::MalformedRequirement, name, 0, {}, requirement.error()});
    }
    const auto socket = dir / (name + ".sock");
    ServicePlan plan{name, display_path(socket), socket_exists(socket), std::nullopt, text};
    if (name == "app-host" && app_id != services::STORE_APP_ID) {
      return refuse({services::ServiceError::Kind::AppHostRestricted, name, 0, plan.socket, {}});
    }
    if (!r.no_services) {
      if (!plan.exists && requirement->required) {
        return refuse({services::ServiceError::Kind::NotFound, name, requirement->version, plan.socket, {}});
      }
      if (plan.exists) plan.child_fd = services::service_child_fd(connected++);
    }
    out.push_back(std::move(plan));
  }
  if (r.workspace_id && !r.no_services) {
    const auto socket = dir / "identity.sock";
    ServicePlan plan{"identity", display_path(socket), socket_exists(socket), std::nullopt, "best-effort"};
    if (plan.exists) plan.child_fd = IDENTITY_SERVICE_FD;
    out.push_back(std::move(plan));
  }
  return out;
}

// The portal proxy the launch would start: its host and sandbox sockets.
std::optional<sandbox::ProxySockets> plan_portal_proxy(const package::Manifest& m) {
  bool via_host = false;
  for (const auto& [name, policy] : m.sandbox.portals) via_host = via_host || policy == package::PortalPolicy::ViaHost;
  if (!via_host) return std::nullopt;
  const auto env = services::ProxyEnv::from_process();
  if (!env.bus_address || env.bus_address->empty() || !is_valid_utf8(*env.bus_address)) return std::nullopt;
  if (!services::find_proxy_binary(env)) return std::nullopt;
  return sandbox::ProxySockets{env.socket_dir / (std::to_string(env.pid) + ".sock"),
                               "/run/user/" + std::to_string(env.uid) + "/bus"};
}

// Whether the identity broker would start: an identity (the explicit one or
// the store's active record) and participation that is not read-only.
bool plan_broker(const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps) {
  if (caps.participation == permissions::Participation::ReadOnly) return false;
  if (r.identity) return true;
  auto root = identity::identity_root_from_env();
  return root && identity::active_record_path(*root).has_value();
}

// The per-app directory's path as prepare_app_dir would make it.
std::expected<std::filesystem::path, LaunchError> plan_app_dir(const std::string& app_id,
                                                               const std::optional<std::string>& workspace_id) {
  const auto data = package::data_home(package::AppDirEnv::from_process());
  if (!data) return std::unexpected(LaunchError::no_data_home(app_id));
  return *data / "vesk-rooms" / package::room_name(workspace_id) / package::package_dir_name(app_id);
}

std::vector<std::string> seccomp_rules(sandbox::SeccompProfile profile) {
  std::vector<std::string> rules = {
      "x86-64 only: calls through the i386 (int 0x80) and x32 interfaces end the process",
      "the baseline's restricted calls fail with EPERM; everything else is allowed",
      "clone3 and the io_uring calls fail with ENOSYS, so libraries fall back to calls the filter can check",
  };
  if (profile == sandbox::SeccompProfile::Default) {
    rules.push_back("write-xor-execute: no mapping both writable and executable (mmap, mprotect, pkey_mprotect)");
    rules.push_back("personality only PER_LINUX, PER_LINUX32 or the query; no shmat with SHM_EXEC");
  } else {
    rules.push_back("write-xor-execute not enforced (JIT entitlement)");
  }
  return rules;
}

// What the runtime step concluded, in words.
std::string runtime_verification(const package::Manifest& m, const LaunchRequest& r, bool have_bundle) {
  if (have_bundle) {
    return r.allow_unsigned_runtime ? "verified (an unsigned bundle is accepted: --allow-unsigned-runtime)"
                                    : "verified";
  }
  if (m.runtime || r.runtime_override) return "not installed; minimal host libraries instead (--allow-missing-runtime)";
  return "none declared";
}

std::string net_name(const netgate::NetPlan& net) {
  if (netgate::is_host_network(net)) return "host";
  if (netgate::is_gated(net)) return "gated";
  return "none";
}

std::string landlock_network_rule(bool enforced, const netgate::NetPlan& net) {
  if (!enforced && !netgate::is_gated(net)) return "none (Landlock not enforced)";
  if (netgate::is_host_network(net)) return "none: the host network is shared";
  if (netgate::is_gated(net)) {
    return "TCP connections only to the gate relay on 127.0.0.1:" + std::to_string(bwrap::GATE_RELAY_PORT);
  }
  return "no TCP bind or connect";
}

// While alive, log events go to standard error: standard output carries the
// plan alone, so that tools can read it (and its JSON) as it is.
class LogToStderr {
 public:
  LogToStderr() {
    log::set_sink([](std::string_view line) {
      std::cerr << line << '\n';
      std::cerr.flush();
    });
  }
  ~LogToStderr() { log::set_sink({}); }
  LogToStderr(const LogToStderr&) = delete;
  LogToStderr& operator=(const LogToStderr&) = delete;
};

}  // namespace

std::expected<DryRunReport, LaunchError> plan_launch(const package::Manifest& m,
                                                     const std::filesystem::path& payload_root,
                                                     const LaunchRequest& r) {
  const sandbox::EnvLookup env = sandbox::process_env();
  DryRunReport out;

  VESK_TRY(check_open_uri(m, r.open_uri));
  VESK_TRY(check_launch_mode(m, r));
  VESK_TRY(check_fs_block(m));
  VESK_TRY(check_app_ids(m, r));

  const std::string app_id = r.app_id.value_or(m.id);
  out.app_id = app_id;

  VESK_TRY_LET(services, plan_services(m, r, app_id));

  // The filter is compiled and staged as the launch does (an anonymous file,
  // gone when the descriptor closes), so a compiler failure refuses here too.
  VESK_TRY_LET(seccomp_fd, sandbox::prepare_seccomp_filter(m.sandbox.seccomp, m.id));
  seccomp_fd.reset();
  std::ostringstream quiet;  // the downgrade notice was printed once already
  const auto profile = sandbox::choose_seccomp_profile(m.sandbox.seccomp, m.id,
                                                       sandbox::app_list_path(sandbox::JIT_ENTITLED_FILE_VARIABLE,
                                                                              sandbox::JIT_ENTITLED_FILE),
                                                       quiet);
  out.seccomp_profile = std::string(sandbox::profile_name(profile));
  out.seccomp_rules = seccomp_rules(profile);

  const auto proxy = plan_portal_proxy(m);

  VESK_TRY_LET(bundle, runtime::resolve_runtime_bundle(m, r));
  out.runtime = bundle ? display_path(bundle->dir) + " (" + bundle->version + ")" : "none";
  out.runtime_verification = runtime_verification(m, r, bundle.has_value());

  VESK_TRY_LET(app_dir, plan_app_dir(app_id, r.workspace_id));
  out.app_dir = display_path(app_dir);

  const permissions::WorkspaceCapabilities caps =
      permissions::resolve_launch_capabilities(app_id, r, permissions::unix_now(), permissions::resolve_device);
  out.granted_ro = caps.ro;
  out.granted_rw = caps.rw;
  out.devices = caps.devices;

  const bool broker = plan_broker(r, caps);

  const netgate::NetPlan net =
      netgate::derive_net_plan(m.sandbox.net.mode, m.sandbox.net.hosts, caps.hosts, env::utf8("VESK_LAUNCHER_NET_GATE"));
  std::optional<std::filesystem::path> gate;
  if (netgate::is_gated(net)) gate = netgate::gate_socket_path();
  out.network = net_name(net);
  if (const auto* g = std::get_if<netgate::Gated>(&net)) out.hosts = g->hosts;
  out.gate = gate ? display_path(*gate) : "none";
  out.proxy = proxy ? display_path(proxy->host_socket) : "none";
  out.broker = broker ? "starts" : "none";
  out.services = services;

  std::vector<sandbox::ServiceFd> service_fds;
  for (const auto& s : services) {
    if (s.child_fd) service_fds.push_back({s.name, *s.child_fd});
  }
  sandbox::BaseInputs in = base_inputs(m, payload_root, r, bundle, std::move(service_fds), proxy, broker, caps, net, env);
  out.allocator_library = in.hardening.library ? display_path(*in.hardening.library) : "";
  out.shadow_stack = in.hardening.shadow_stack;

  // The descriptor plan.
  out.descriptors.push_back({SECCOMP_FD, "seccomp filter (" + out.seccomp_profile + ") for bwrap", false});
  std::vector<int> keep;
  for (const auto& s : services) {
    if (!s.child_fd) continue;
    out.descriptors.push_back({*s.child_fd, "service " + s.name, true});
    keep.push_back(*s.child_fd);
  }
  if (broker) {
    out.descriptors.push_back({BROKER_FD, "identity broker", true});
    keep.push_back(BROKER_FD);
  }

  // The command, and the Landlock plan from what its steps bound.
  VESK_TRY_LET(assembled, assemble_sandbox_command(m, r, bundle, std::move(in), app_dir, app_id, caps, net, gate,
                                                   proxy ? std::optional(proxy->sandbox_socket) : std::nullopt,
                                                   std::move(keep), env));
  const bwrap::SandboxCommand& cmd = assembled.base.command;
  out.landlock_enforced = r.enforce_landlock;
  for (const auto& e : assembled.executor.plan) (e.writable ? out.landlock_rw : out.landlock_ro).push_back(e.path);
  out.landlock_network = landlock_network_rule(r.enforce_landlock, net);

  VESK_TRY(find_runner());
  out.bwrap_argv = {"bwrap", "--seccomp", std::to_string(SECCOMP_FD)};
  out.bwrap_argv.insert(out.bwrap_argv.end(), cmd.args().begin(), cmd.args().end());
  out.bwrap_argv.insert(out.bwrap_argv.end(), assembled.base.app_args.begin(), assembled.base.app_args.end());

  // The app's environment: every --setenv of the command; token values hidden.
  for (std::size_t i = 0; i + 2 < out.bwrap_argv.size(); ++i) {
    if (out.bwrap_argv[i] != "--setenv") continue;
    const std::string& name = out.bwrap_argv[i + 1];
    if (is_token_variable(name)) out.bwrap_argv[i + 2] = std::string(HIDDEN);
    out.environment.push_back(name + "=" + out.bwrap_argv[i + 2]);
    i += 2;
  }
  return out;
}

std::string dry_run_text(const DryRunReport& d) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    std::string padded(label);
    padded.resize(std::max<std::size_t>(padded.size(), 18), ' ');
    out += padded;
    out += ": ";
    for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
  };
  auto lines = [&](std::string_view label, const std::vector<std::string>& values) {
    if (values.empty()) line(label, "none");
    for (const auto& v : values) line(label, v);
  };
  line("app-id", d.app_id);
  line("seccomp-profile", d.seccomp_profile);
  lines("seccomp-rule", d.seccomp_rules);
  line("allocator", d.allocator_library.empty() ? "system allocator" : d.allocator_library + " (preloaded)");
  line("shadow-stack", d.shadow_stack ? "true" : "false");
  line("runtime", d.runtime);
  line("runtime-check", d.runtime_verification);
  line("app-dir", d.app_dir + " (not created)");
  lines("grant-ro", d.granted_ro);
  lines("grant-rw", d.granted_rw);
  lines("device", d.devices);
  line("network", d.network);
  lines("host", d.hosts);
  line("egress-gate", d.gate);
  line("portal-proxy", d.proxy);
  line("identity-broker", d.broker);
  if (d.services.empty()) line("service", "none");
  for (const auto& s : d.services) {
    line("service", s.name + " " + s.socket + (s.exists ? " (present)" : " (absent)") + " fd " +
                        (s.child_fd ? std::to_string(*s.child_fd) : std::string("-")) + " " + s.requirement);
  }
  line("landlock", d.landlock_enforced ? "enforced" : "not enforced");
  lines("landlock-ro", d.landlock_ro);
  lines("landlock-rw", d.landlock_rw);
  line("landlock-network", d.landlock_network);
  for (const auto& f : d.descriptors) {
    line("descriptor", std::to_string(f.fd) + " " + f.what + (f.kept_for_app ? " (kept for the app)" : ""));
  }
  lines("env", d.environment);
  for (const auto& a : d.bwrap_argv) line("bwrap", a);
  return out;
}

std::string dry_run_json(const DryRunReport& d) {
  jsonx::OrderedJson j;
  j["app_id"] = d.app_id;
  j["seccomp"] = {{"profile", d.seccomp_profile}, {"rules", d.seccomp_rules}};
  j["allocator_hardening"] = {
      {"library", d.allocator_library.empty() ? jsonx::OrderedJson(nullptr) : jsonx::OrderedJson(d.allocator_library)},
      {"shadow_stack", d.shadow_stack}};
  j["runtime"] = {{"bundle", d.runtime}, {"verification", d.runtime_verification}};
  j["app_dir"] = d.app_dir;
  j["grants"] = {{"ro", d.granted_ro}, {"rw", d.granted_rw}, {"devices", d.devices}};
  j["network"] = {{"plan", d.network}, {"hosts", d.hosts}, {"egress_gate", d.gate}};
  j["portal_proxy"] = d.proxy;
  j["identity_broker"] = d.broker;
  auto services = jsonx::OrderedJson::array();
  for (const auto& s : d.services) {
    services.push_back({{"name", s.name},
                        {"socket", s.socket},
                        {"exists", s.exists},
                        {"child_fd", s.child_fd ? jsonx::OrderedJson(*s.child_fd) : jsonx::OrderedJson(nullptr)},
                        {"requirement", s.requirement}});
  }
  j["services"] = services;
  j["landlock"] = {{"enforced", d.landlock_enforced},
                   {"ro", d.landlock_ro},
                   {"rw", d.landlock_rw},
                   {"network", d.landlock_network}};
  auto fds = jsonx::OrderedJson::array();
  for (const auto& f : d.descriptors) fds.push_back({{"fd", f.fd}, {"what", f.what}, {"kept_for_app", f.kept_for_app}});
  j["descriptors"] = fds;
  j["environment"] = d.environment;
  j["bwrap_argv"] = d.bwrap_argv;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<LaunchOutcome, LaunchError> dry_run_with_manifest(const package::Manifest& m,
                                                                 const std::filesystem::path& payload_root,
                                                                 const LaunchRequest& r, bool json) {
  const LogToStderr logs;
  VESK_TRY_LET(report, plan_launch(m, payload_root, r));
  std::cout << (json ? dry_run_json(report) : dry_run_text(report));
  std::cout.flush();
  if (!std::cout) return std::unexpected(LaunchError::io("writing the plan to standard output failed"));
  return LaunchOutcome{0};
}

std::expected<LaunchOutcome, LaunchError> dry_run_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                     const std::filesystem::path& payload_root,
                                                                     const LaunchRequest& r, bool json) {
  const LogToStderr logs;
  auto manifest = package::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(LaunchError::manifest_load(manifest.error().message()));
  return dry_run_with_manifest(*manifest, payload_root, r, json);
}

}  // namespace vesk::run
