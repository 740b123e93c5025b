// Launch steps as the pipeline calls them: the services, the portal proxy and
// the egress gate as thin calls into services/ and netgate/, turning their
// errors into launch errors. Whatever a step starts is returned as an owner
// whose destructor stops it, so an early return of the pipeline cleans up on
// every path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/netgate/egress_gate.hpp"
#include "launcher/netgate/net_plan.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/permissions/capabilities.hpp"
#include "launcher/sandbox/base_command.hpp"
#include "launcher/services/portal_proxy.hpp"
#include "launcher/services/service_sockets.hpp"

namespace vesk::run {

using services::ConnectedService;
using services::PortalProxy;

// Connects the services the manifest declares for `app_id` and performs
// their launch handoffs (the declared services, the shell's line, the
// identity service), in the services directory of this process.
std::expected<std::vector<ConnectedService>, LaunchError> connect_services(const package::Manifest& m,
                                                                           const LaunchRequest& r,
                                                                           const std::string& app_id);

// Starts the proxy when a portal of the manifest is "via-host"; problems are
// logged and give no proxy. Destroying the proxy stops it and removes its socket.
std::optional<PortalProxy> start_portal_proxy(const package::Manifest& m);

// Starts the egress gate for a gated plan (nothing for the other plans); a
// gate that cannot start refuses the launch with the EgressGate error.
std::expected<std::optional<netgate::GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan);

}  // namespace vesk::run
