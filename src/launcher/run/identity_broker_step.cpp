#include "launcher/run/identity_broker_step.hpp"

#include "common/env.hpp"
#include "common/log.hpp"
#include "launcher/log_targets.hpp"
#include "identity/store.hpp"

namespace vesk::run {

void log_broker_end(const IoError& error) {
  log::debug(log_target::RUN, "identity broker connection ended", {{"error", error.message()}});
}

std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(
    const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps) {
  identity::BrokerLaunch launch;
  launch.explicit_identity = r.identity;
  launch.read_only = caps.participation == permissions::Participation::ReadOnly;
  if (auto root = identity::identity_root_from_env()) launch.store_root = std::move(*root);
  launch.path_value = env::raw("PATH");
  launch.on_error = log_broker_end;
  auto broker = identity::start_identity_broker(launch);
  if (!broker) return std::unexpected(LaunchError::authored_launch(broker.error()));
  if (!broker->running()) return std::nullopt;
  return std::move(*broker);
}

}  // namespace vesk::run
