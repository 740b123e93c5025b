// The plan from the manifest's network mode, its declared hosts and the
// user's grants. An "allowlist" app keeps only the declared hosts a grant
// covers (all of them when nothing is granted); any other mode follows the
// grants alone, and without grants is no network for "off" and "dns-only"
// and the host network otherwise. A "*" in the resulting list is the host
// network. VESK_LAUNCHER_NET_GATE=off turns a gated plan into the host
// network, with a warning that says so.
#include "launcher/netgate/net_plan.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_pattern.hpp"
#include "launcher/netgate/host_policy.hpp"

namespace vesk::netgate {

namespace {

NetPlan from_list(std::vector<std::string> hosts) {
  if (std::find(hosts.begin(), hosts.end(), "*") != hosts.end()) return HostNetwork{};
  if (hosts.empty()) return NoNetwork{};
  return Gated{std::move(hosts)};
}

}  // namespace

NetDecision decide_net_plan(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                            const std::vector<std::string>& granted_hosts,
                            const std::optional<std::string>& gate_override) {
  NetDecision d;
  const bool known_mode = mode == "off" || mode == "dns-only" || mode == "allowlist";
  if (!known_mode) {
    log::warn(
        log_target::NETGATE,
        "[sandbox.net] mode \"" + mode + "\" is not one of \"off\", \"dns-only\", \"allowlist\"; " +
            (granted_hosts.empty() ? "the app gets the host network"
                                   : "the app gets the granted hosts (and the host network when none is granted)"),
        {{"mode", mode}});
  }
  if (mode == "allowlist") {
    if (granted_hosts.empty()) {
      d.plan = from_list(manifest_hosts);
      d.reason = "the manifest's allowlist";
    } else {
      std::vector<std::string> kept;
      for (const auto& host : manifest_hosts) {
        bool covered = std::any_of(granted_hosts.begin(), granted_hosts.end(),
                                   [&](const std::string& g) { return host_pattern_matches(g, host); });
        if (covered) {
          kept.push_back(host);
        } else {
          log::info(log_target::NETGATE,
                    "endpoint declared by the package is not covered by the user's network grant; the app cannot "
                    "reach it",
                    {{"host", host}});
        }
      }
      d.plan = from_list(std::move(kept));
      d.reason = "the manifest's allowlist, as far as the user's network grant covers it";
      // Only the user's own grants name a host exactly.
      if (auto* gated = std::get_if<Gated>(&d.plan)) gated->exact_names = granted_hosts;
    }
  } else if (granted_hosts.empty()) {
    if (mode == "off" || mode == "dns-only") {
      d.plan = NoNetwork{};
    } else {
      d.plan = HostNetwork{};
    }
    d.reason = "[sandbox.net] mode \"" + mode + "\"" +
               (known_mode ? "" : ", which is not \"off\", \"dns-only\" or \"allowlist\"") + ", no network grant";
  } else {
    std::vector<std::string> unique;
    for (const auto& g : granted_hosts) {
      if (std::find(unique.begin(), unique.end(), g) == unique.end()) unique.push_back(g);
    }
    d.plan = from_list(std::move(unique));
    d.reason = "the user's network grant";
  }

  if (const auto* gated = std::get_if<Gated>(&d.plan); gated && gate_override && *gate_override == "off") {
    log::warn(log_target::SANDBOX,
              "VESK_LAUNCHER_NET_GATE=off: launching with UNRESTRICTED outbound network access even though this app "
              "was granted specific hosts. Per-host filtering is NOT enforced for this launch.",
              {{"hosts", join_hosts(gated->hosts)}});
    d.plan = HostNetwork{};
    d.reason += ", with the gate turned off by VESK_LAUNCHER_NET_GATE=off";
  }
  return d;
}

NetPlan derive_net_plan(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                        const std::vector<std::string>& granted_hosts,
                        const std::optional<std::string>& gate_override) {
  return decide_net_plan(mode, manifest_hosts, granted_hosts, gate_override).plan;
}

std::string describe_net_decision(const NetDecision& decision) {
  std::string what = "none";
  if (is_host_network(decision.plan)) what = "host network";
  if (const auto* gated = std::get_if<Gated>(&decision.plan)) what = "gated to " + join_hosts(gated->hosts);
  return what + ": " + decision.reason;
}

}  // namespace vesk::netgate
