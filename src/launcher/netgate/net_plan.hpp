// The network decision of one launch: no network, the host network, or
// brokered (gated) access to a list of hosts.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::netgate {

struct NoNetwork {};
struct HostNetwork {};
struct Gated {
  std::vector<std::string> hosts;
  // The entries that decide whether a host is named exactly (and so may
  // reach an address of this device): the user's granted patterns when the
  // plan was narrowed by them, since a package must not turn a pattern grant
  // into an exact one by listing a name under it. Empty: `hosts` themselves.
  std::vector<std::string> exact_names = {};

  // The list that decides "named exactly".
  const std::vector<std::string>& exact_list() const { return exact_names.empty() ? hosts : exact_names; }
};

using NetPlan = std::variant<NoNetwork, HostNetwork, Gated>;

inline bool is_host_network(const NetPlan& p) {
  return std::holds_alternative<HostNetwork>(p);
}
inline bool is_no_network(const NetPlan& p) {
  return std::holds_alternative<NoNetwork>(p);
}
inline bool is_gated(const NetPlan& p) {
  return std::holds_alternative<Gated>(p);
}

// The plan and, in words, why it is that plan.
struct NetDecision {
  NetPlan plan;
  std::string reason;  // "the manifest's allowlist", "[sandbox.net] mode \"off\"", ...
};

// Decides the plan from the manifest's net `mode` and `hosts` and the granted
// host patterns. `gate_override` is the launcher's VESK_LAUNCHER_NET_GATE
// value. A mode other than "off", "dns-only" and "allowlist" is logged
// (WARN): such a mode gives the host network when no host is granted.
NetDecision decide_net_plan(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                            const std::vector<std::string>& granted_hosts,
                            const std::optional<std::string>& gate_override);

// decide_net_plan's plan alone.
NetPlan derive_net_plan(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                        const std::vector<std::string>& granted_hosts, const std::optional<std::string>& gate_override);

// The plan in words: "none", "gated to <hosts>" or "host network", then ": "
// and the reason.
std::string describe_net_decision(const NetDecision& decision);

}  // namespace vesk::netgate
