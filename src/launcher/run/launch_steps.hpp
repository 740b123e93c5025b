// The launch steps whose modules have not landed yet: explicit seams with
// the shape the pipeline relies on. Each returns "nothing" (or refuses,
// where going on without it would widen the sandbox). Whatever a step
// starts is returned as an owner whose destructor stops it, so an early
// return of the pipeline cleans up on every path.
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

namespace vesk::run {

// A connected platform service: its name, its socket and the descriptor
// number the app sees it at.
struct ConnectedService {
  std::string name;
  UniqueFd fd;
  int target = -1;
};

// Connects the services the manifest declares for `app_id` and performs
// their launch handoffs.
std::expected<std::vector<ConnectedService>, LaunchError> connect_services(const package::Manifest& m,
                                                                           const LaunchRequest& r,
                                                                           const std::string& app_id);

// The filtering D-Bus proxy of a launch. Destroying it stops the proxy and
// removes its socket.
class PortalProxy {
 public:
  explicit PortalProxy(sandbox::ProxySockets sockets) : sockets_(std::move(sockets)) {}
  const sandbox::ProxySockets& sockets() const { return sockets_; }

 private:
  sandbox::ProxySockets sockets_;
};

// Starts the proxy when a portal of the manifest is "via-host".
std::expected<std::optional<PortalProxy>, LaunchError> start_portal_proxy(const package::Manifest& m,
                                                                          const std::string& app_id);

// Starts the egress gate for a gated plan (nothing for the other plans); a
// gate that cannot start refuses the launch with the EgressGate error.
std::expected<std::optional<netgate::GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan);

// Splices the gate's socket and the proxy settings that point the app at it.
std::expected<void, LaunchError> splice_gate_env(bwrap::SandboxCommand& c,
                                                 const std::optional<netgate::GateHandle>& gate);

}  // namespace vesk::run
