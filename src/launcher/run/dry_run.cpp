// The dry run of a packaged launch; see dry_run.hpp. It runs the launch's
// own plan (plan_launch_steps) and assembles the command from the handoffs
// that plan promises (planned_handoffs), so it decides nothing of its own:
// what it adds is the display. The integration test compares the argv
// printed here with the one a real launch spawns.
#include "launcher/run/dry_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iostream>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/run/launch_inputs.hpp"
#include "launcher/runtime/runtime_bundle.hpp"
#include "launcher/sandbox/allocator_hardening.hpp"
#include "launcher/sandbox/gpu.hpp"
#include "launcher/sandbox/seccomp.hpp"
#include "launcher/services/service_sockets.hpp"

namespace vesk::run {

namespace {

// Values never shown: the activation token travels in these.
constexpr std::array<std::string_view, 2> TOKEN_VARIABLES = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
// Replaces the value of each token variable, both in the environment list and in the printed bwrap
// argv.
constexpr std::string_view HIDDEN = "<hidden>";

// Names are compared exactly, so a variable that differs in case or has a prefix is not hidden.
bool is_token_variable(std::string_view name) {
  return std::find(TOKEN_VARIABLES.begin(), TOKEN_VARIABLES.end(), name) != TOKEN_VARIABLES.end();
}

// Each device node the launch binds and whether this host has it; with a
// pinned render node, what /dev/dri holds instead.
std::vector<std::string> gpu_nodes(const std::optional<sandbox::GpuPin>& pin) {
  // Any stat failure is reported as absent, whatever its errno.
  auto state = [](const std::filesystem::path& p) {
    struct stat st {};
    return std::string(::stat(p.c_str(), &st) == 0 ? " (present on this host)" : " (absent on this host)");
  };
  std::vector<std::string> out;
  // Every node of GPU_DEVICE_NODES is listed even when a render node is pinned; the pin only adds
  // one more line.
  for (auto node : bwrap::GPU_DEVICE_NODES) out.push_back(std::string(node) + state(std::string(node)));
  if (pin) {
    out.push_back("/dev/dri replaced by the render node " + display_path(pin->render_node) + state(pin->render_node));
  }
  return out;
}

// While alive, every WARN event is also kept in `warnings`, without its level.
class WarningTap {
 public:
  // The callback holds a reference to the vector, so the vector must outlive the tap. In
  // plan_launch the tap is declared after the report, so it is destroyed first.
  explicit WarningTap(std::vector<std::string>& warnings) {
    log::set_warning_tap([&warnings](std::string_view line) {
      constexpr std::string_view LEVEL = "WARN ";
      // Only a leading "WARN " is removed; a line without it is kept whole.
      if (line.substr(0, LEVEL.size()) == LEVEL) line.remove_prefix(LEVEL.size());
      warnings.emplace_back(line);
    });
  }
  // Resetting to an empty callback ends the capture. Copying is deleted, so only one object
  // performs that reset.
  ~WarningTap() { log::set_warning_tap({}); }
  WarningTap(const WarningTap&) = delete;
  WarningTap& operator=(const WarningTap&) = delete;
};

// The first three rules hold for every profile. Default adds two lines about write-xor-execute,
// and every other profile adds one line saying that rule is not enforced.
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
  // Example: a bundle with --allow-unsigned-runtime reads as verified with the unsigned note. No
  // bundle, but a manifest runtime or --runtime, reads as the minimal host libraries fallback. No
  // bundle and neither declared reads as none declared.
  if (have_bundle) {
    return r.allow_unsigned_runtime ? "verified (an unsigned bundle is accepted: --allow-unsigned-runtime)"
                                    : "verified";
  }
  if (m.runtime || r.runtime_override) return "not installed; minimal host libraries instead (--allow-missing-runtime)";
  return "none declared";
}

std::string net_name(const netgate::NetPlan& net) {
  // Host is tested before gated, so a plan that matches both is named host.
  if (netgate::is_host_network(net)) return "host";
  if (netgate::is_gated(net)) return "gated";
  return "none";
}

std::string landlock_network_rule(bool enforced, const netgate::NetPlan& net) {
  // The order matters: an ungated plan without Landlock reports no rule, while a gated plan
  // reports the relay rule even when Landlock is not enforced.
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
  // Only the sink is redirected; the destructor resets it to an empty callback when the object
  // goes out of scope.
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
  DryRunReport out;
  // The tap starts before planning, so warnings logged by plan_launch_steps, log_capabilities and
  // build_launch_command all land in the report.
  const WarningTap tap(out.warnings);

  VESK_TRY_LET(plan, plan_launch_steps(m, payload_root, r));
  log_capabilities(plan);
  const Handoffs handoffs = planned_handoffs(plan);
  VESK_TRY_LET(command, build_launch_command(plan, handoffs, plan.app_dir));
  const AssembledCommand& assembled = command.assembled;

  out.app_id = plan.app_id;
  out.seccomp_profile = std::string(sandbox::profile_name(plan.seccomp_profile));
  out.seccomp_rules = seccomp_rules(plan.seccomp_profile);
  const sandbox::AllocatorHardening hardening = sandbox::allocator_hardening(m.id);
  out.allocator_library = hardening.library ? display_path(*hardening.library) : "";
  out.shadow_stack = hardening.shadow_stack;
  // Example: a bundle in a directory with version v reads as the displayed directory followed by
  // (v); without a bundle the field reads none.
  out.runtime = plan.bundle ? display_path(plan.bundle->dir) + " (" + plan.bundle->version + ")" : "none";
  out.runtime_verification = runtime_verification(m, r, plan.bundle.has_value());
  out.app_dir = display_path(plan.app_dir);
  out.granted_ro = plan.caps.ro;
  out.granted_rw = plan.caps.rw;
  out.devices = plan.caps.devices;
  out.gpu_nodes = gpu_nodes(assembled.gpu);
  // A file to open takes precedence over a URI when both are set.
  out.open = r.open ? "file " + display_path(*r.open) : r.open_uri ? "uri " + *r.open_uri : "none";

  out.network = net_name(plan.net.plan);
  out.network_reason = netgate::describe_net_decision(plan.net);
  // Hosts are listed only for a gated plan; for any other plan the list stays empty.
  if (const auto* g = std::get_if<netgate::Gated>(&plan.net.plan)) out.hosts = g->hosts;
  out.gate = handoffs.gate_socket ? display_path(*handoffs.gate_socket) : "none";
  out.proxy = handoffs.proxy ? display_path(handoffs.proxy->host_socket) : "none";
  out.broker = handoffs.broker ? "starts" : "none";

  // Only services marked connect get a child descriptor, numbered by their place among the
  // connected ones. With declared a (connect), b (no connect) and c (connect), a gets
  // service_child_fd(0), b none and c service_child_fd(1).
  std::size_t connected = 0;
  for (const auto& s : plan.services.declared) {
    std::optional<int> fd;
    if (s.connect) fd = services::service_child_fd(connected++);
    out.services.push_back({s.name, display_path(s.socket), s.present, fd, s.requirement});
  }
  // The identity service is added after the declared ones, and only when there is a workspace and
  // services are enabled. It gets IDENTITY_SERVICE_FD only when the socket was found, and it is
  // listed as best-effort either way.
  if (r.workspace_id && !r.no_services) {
    const auto socket = plan.services.dir / "identity.sock";
    const bool present = plan.services.identity_socket.has_value();
    out.services.push_back({"identity", display_path(socket), present,
                            present ? std::optional<int>(IDENTITY_SERVICE_FD) : std::nullopt, "best-effort"});
  }

  out.landlock_enforced = r.enforce_landlock;
  // Each entry of the executor plan goes to the rw or the ro list by its writable flag, in plan
  // order.
  for (const auto& e : assembled.executor.plan) (e.writable ? out.landlock_rw : out.landlock_ro).push_back(e.path);
  out.landlock_network = landlock_network_rule(r.enforce_landlock, plan.net.plan);
  out.descriptors = descriptor_entries(plan, handoffs);

  out.bwrap_argv = std::move(command.argv);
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
  // Labels are padded with spaces to 18 characters, and longer labels are kept whole. CR and LF
  // inside a value become spaces, so each entry stays on one output line.
  auto line = [&](std::string_view label, std::string_view value) {
    std::string padded(label);
    padded.resize(std::max<std::size_t>(padded.size(), 18), ' ');
    out += padded;
    out += ": ";
    for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
  };
  auto lines = [&](std::string_view label, const std::vector<std::string>& values) {
    // An empty list still prints one line reading none, so every label appears at least once.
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
  lines("gpu-node", d.gpu_nodes);
  line("open", d.open);
  line("network", d.network);
  line("network-why", d.network_reason);
  lines("host", d.hosts);
  line("egress-gate", d.gate);
  line("portal-proxy", d.proxy);
  line("identity-broker", d.broker);
  // As with the other lists, an empty service list still prints one service line reading none.
  if (d.services.empty()) line("service", "none");
  for (const auto& s : d.services) {
    // Example: a connected service whose socket exists prints its name, socket, (present), fd and
    // the number, then its requirement; an unconnected one shows - as its fd.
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
  lines("warning", d.warnings);
  // The argv comes last, one bwrap line per argument, in the order the command holds them.
  for (const auto& a : d.bwrap_argv) line("bwrap", a);
  return out;
}

std::string dry_run_json(const DryRunReport& d) {
  // OrderedJson keeps keys in insertion order, so the JSON fields come in the order they are set
  // below.
  jsonx::OrderedJson j;
  j["app_id"] = d.app_id;
  j["seccomp"] = {{"profile", d.seccomp_profile}, {"rules", d.seccomp_rules}};
  // An empty allocator library becomes null rather than an empty string.
  j["allocator_hardening"] = {
      {"library", d.allocator_library.empty() ? jsonx::OrderedJson(nullptr) : jsonx::OrderedJson(d.allocator_library)},
      {"shadow_stack", d.shadow_stack}};
  j["runtime"] = {{"bundle", d.runtime}, {"verification", d.runtime_verification}};
  j["app_dir"] = d.app_dir;
  j["grants"] = {{"ro", d.granted_ro}, {"rw", d.granted_rw}, {"devices", d.devices}};
  j["gpu_nodes"] = d.gpu_nodes;
  j["open"] = d.open;
  j["network"] = {{"plan", d.network}, {"reason", d.network_reason}, {"hosts", d.hosts}, {"egress_gate", d.gate}};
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
  j["landlock"] = {
      {"enforced", d.landlock_enforced}, {"ro", d.landlock_ro}, {"rw", d.landlock_rw}, {"network", d.landlock_network}};
  auto fds = jsonx::OrderedJson::array();
  for (const auto& f : d.descriptors) fds.push_back({{"fd", f.fd}, {"what", f.what}, {"kept_for_app", f.kept_for_app}});
  j["descriptors"] = fds;
  j["environment"] = d.environment;
  j["warnings"] = d.warnings;
  j["bwrap_argv"] = d.bwrap_argv;
  // Indents by two spaces, writes non-ASCII characters as UTF-8 and replaces invalid UTF-8 instead
  // of throwing; a newline ends the document.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<LaunchOutcome, LaunchError> dry_run_with_manifest(const package::Manifest& m,
                                                                const std::filesystem::path& payload_root,
                                                                const LaunchRequest& r, bool json) {
  // Logs stay on standard error for the whole call, so only the plan reaches standard output.
  const LogToStderr logs;
  VESK_TRY_LET(report, plan_launch(m, payload_root, r));
  std::cout << (json ? dry_run_json(report) : dry_run_text(report));
  std::cout.flush();
  // The stream is checked after the flush, so a failed write becomes an I/O launch error instead
  // of status 0.
  if (!std::cout) return std::unexpected(LaunchError::io("writing the plan to standard output failed"));
  // A wait status of 0 counts as a normal exit with code 0 in exit_status_of.
  return LaunchOutcome{0};
}

std::expected<LaunchOutcome, LaunchError> dry_run_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                     const std::filesystem::path& payload_root,
                                                                     const LaunchRequest& r, bool json) {
  const LogToStderr logs;
  auto manifest = package::load_manifest(manifest_path);
  // A manifest that fails to load becomes a manifest_load error carrying its message, before any
  // planning starts.
  if (!manifest) return std::unexpected(LaunchError::manifest_load(manifest.error().message()));
  return dry_run_with_manifest(*manifest, payload_root, r, json);
}

}  // namespace vesk::run
