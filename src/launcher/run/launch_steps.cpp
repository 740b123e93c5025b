// The seams of the launch steps still to come, and the egress gate step; see
// launch_steps.hpp.
#include "launcher/run/launch_steps.hpp"

namespace vesk::run {

std::expected<std::vector<ConnectedService>, LaunchError> connect_services(const package::Manifest&,
                                                                           const LaunchRequest&, const std::string&) {
  return std::vector<ConnectedService>{};
}

std::expected<std::optional<PortalProxy>, LaunchError> start_portal_proxy(const package::Manifest&,
                                                                          const std::string&) {
  return std::nullopt;
}

std::expected<std::optional<netgate::GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan) {
  auto gate = netgate::start_gate(plan);
  // Brokered access cannot be enforced without the gate: refuse rather than
  // widen the app to the host network.
  if (!gate) {
    return std::unexpected(LaunchError::egress_gate(std::get<netgate::Gated>(plan).hosts, gate.error().message()));
  }
  return std::move(*gate);
}

std::expected<void, LaunchError> splice_gate_env(bwrap::SandboxCommand& c,
                                                 const std::optional<netgate::GateHandle>& gate) {
  if (!gate) return {};
  return netgate::add_gate_binds_and_proxy_env(c, *gate);
}

}  // namespace vesk::run
