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

// The identity signing broker of a launch: the descriptor the app gets as
// descriptor 15. Destroying it stops the broker.
class BrokerHandle {
 public:
  explicit BrokerHandle(UniqueFd app_fd) : app_fd_(std::move(app_fd)) {}
  UniqueFd& app_fd() { return app_fd_; }

 private:
  UniqueFd app_fd_;
};

// Starts the broker when the launch is authored with an identity.
std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps);

// The egress gate of a gated launch. Destroying it stops the gate and removes
// its socket.
class GateHandle {};

// Starts the gate for a gated plan; nothing for the other plans.
std::expected<std::optional<GateHandle>, LaunchError> start_egress_gate(const netgate::NetPlan& plan);

// Splices the proxy settings that point the app at a running gate.
std::expected<void, LaunchError> splice_gate_env(bwrap::SandboxCommand& c, const std::optional<GateHandle>& gate);

}  // namespace vesk::run
