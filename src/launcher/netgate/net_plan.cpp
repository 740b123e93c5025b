#include "launcher/netgate/net_plan.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "launcher/netgate/host_pattern.hpp"

namespace vesk::netgate {

namespace {

NetPlan from_list(std::vector<std::string> hosts) {
  if (std::find(hosts.begin(), hosts.end(), "*") != hosts.end()) return HostNetwork{};
  if (hosts.empty()) return NoNetwork{};
  return Gated{std::move(hosts)};
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out;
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
          log::info("launcher::netgate",
                    "endpoint declared by the package is not covered by the user's network grant; the app cannot "
                    "reach it",
                    {{"host", host}});
        }
      }
      plan = from_list(std::move(kept));
      // Only the user's own grants name a host exactly.
      if (auto* gated = std::get_if<Gated>(&plan)) gated->exact_names = granted_hosts;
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
    log::warn("launcher::sandbox",
              "VESK_LAUNCHER_NET_GATE=off: launching with UNRESTRICTED outbound network access even though this app "
              "was granted specific hosts. Per-host filtering is NOT enforced for this launch.",
              {{"hosts", join(gated->hosts)}});
    plan = HostNetwork{};
  }
  return plan;
}

}  // namespace vesk::netgate
