// The launch steps that are thin calls into their modules (services, portal
// proxy, egress gate); see launch_steps.hpp.
#include "launcher/run/launch_steps.hpp"

namespace vesk::run {

namespace {

LaunchError service_launch_error(const services::ServiceError& e) {
  return LaunchError::service(e.message(), e.is_missing_required());
}

}  // namespace

std::expected<std::vector<ConnectedService>, LaunchError> connect_services(const package::Manifest& m,
                                                                           const LaunchRequest& r,
                                                                           const std::string& app_id) {
  const auto dir = services::process_services_directory();
  const auto sw = r.no_services ? services::ServicesSwitch::Disabled : services::ServicesSwitch::Enabled;
  auto list = services::resolve_services(m.sandbox.services, {app_id, r.workspace_id}, sw, dir);
  if (!list) return std::unexpected(service_launch_error(list.error()));
  if (auto ok = services::notify_shell_ui(*list, app_id, dir); !ok) {
    return std::unexpected(service_launch_error(ok.error()));
  }
  auto identity = services::connect_identity_service(app_id, r.workspace_id, sw, dir);
  if (!identity) return std::unexpected(service_launch_error(identity.error()));
  if (*identity) list->push_back(std::move(**identity));
  return std::move(*list);
}

std::optional<PortalProxy> start_portal_proxy(const package::Manifest& m) {
  return services::start_portal_proxy(m.sandbox.portals, services::ProxyEnv::from_process());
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

}  // namespace vesk::run
