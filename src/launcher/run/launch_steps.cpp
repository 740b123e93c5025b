// The seams of the launch steps still to come; see launch_steps.hpp.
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

std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest&, const permissions::WorkspaceCapabilities&) {
  return std::nullopt;
}

std::expected<std::optional<GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan) {
  if (const auto* gated = std::get_if<netgate::Gated>(&plan)) {
    // Brokered access cannot be enforced without the gate: refuse rather than
    // widen the app to the host network.
    return std::unexpected(LaunchError::egress_gate(gated->hosts, "the egress gate is not available in this build"));
  }
  return std::nullopt;
}

std::expected<void, LaunchError> splice_gate_env(bwrap::SandboxCommand&, const std::optional<GateHandle>&) {
  return {};
}

}  // namespace vesk::run
