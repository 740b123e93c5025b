// The identity broker step; see identity_broker_step.hpp.
#include "launcher/run/identity_broker_step.hpp"

#include "common/env.hpp"
#include "common/log.hpp"
#include "identity/store.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::run {

// The broker's on_error callback, set by plan_identity_broker. A connection that ends with an
// error is only logged at DEBUG; nothing else happens here.
void log_broker_end(const IoError& error) {
  log::debug(log_target::RUN, "identity broker connection ended", {{"error", error.message()}});
}

BrokerPlan plan_identity_broker(const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps) {
  BrokerPlan plan;
  plan.launch.explicit_identity = r.identity;
  plan.launch.read_only = caps.participation == permissions::Participation::ReadOnly;
  if (auto root = identity::identity_root_from_env()) plan.launch.store_root = std::move(*root);
  plan.launch.path_value = env::raw("PATH");
  plan.launch.on_error = log_broker_end;
  // broker_identity reads the finished plan.launch, so it runs after every field is set. An empty
  // result means no broker is planned.
  plan.identity = identity::broker_identity(plan.launch);
  return plan;
}

std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(const BrokerPlan& plan) {
  if (!plan.identity) return std::nullopt;
  auto broker = identity::start_identity_broker(plan.launch);
  if (!broker) return std::unexpected(LaunchError::authored_launch(broker.error()));
  // A broker that started but is not running is treated like having no identity: no handle, and no
  // refusal.
  if (!broker->running()) return std::nullopt;
  return std::move(*broker);
}

}  // namespace vesk::run
