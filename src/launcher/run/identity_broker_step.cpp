#include "launcher/run/identity_broker_step.hpp"

#include "common/env.hpp"
#include "identity/store.hpp"

namespace vesk::run {

std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps) {
  identity::BrokerLaunch launch;
  launch.explicit_identity = r.identity;
  launch.read_only = caps.participation == permissions::Participation::ReadOnly;
  if (auto root = identity::identity_root_from_env()) launch.store_root = std::move(*root);
  launch.path_value = env::raw("PATH");
  auto broker = identity::start_identity_broker(launch);
  if (!broker) return std::unexpected(LaunchError::authored_launch(broker.error()));
  if (!broker->running()) return std::nullopt;
  return std::move(*broker);
}

}  // namespace vesk::run
