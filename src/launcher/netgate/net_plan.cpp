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

NetPlan derive_net_plan(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                        const std::vector<std::string>& granted_hosts,
                        const std::optional<std::string>& gate_override) {
  NetPlan plan;
  if (mode == "allowlist") {
    if (granted_hosts.empty()) {
      plan = from_list(manifest_hosts);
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
      plan = from_list(std::move(kept));
    }
  } else if (granted_hosts.empty()) {
    if (mode == "off" || mode == "dns-only") {
      plan = NoNetwork{};
    } else {
      plan = HostNetwork{};
    }
  } else {
    std::vector<std::string> unique;
    for (const auto& g : granted_hosts) {
      if (std::find(unique.begin(), unique.end(), g) == unique.end()) unique.push_back(g);
    }
    plan = from_list(std::move(unique));
  }

  if (const auto* gated = std::get_if<Gated>(&plan); gated && gate_override && *gate_override == "off") {
    log::warn(log_target::SANDBOX,
              "VESK_LAUNCHER_NET_GATE=off: launching with UNRESTRICTED outbound network access even though this app "
              "was granted specific hosts. Per-host filtering is NOT enforced for this launch.",
              {{"hosts", join_hosts(gated->hosts)}});
    plan = HostNetwork{};
  }
  return plan;
}

}  // namespace vesk::netgate
