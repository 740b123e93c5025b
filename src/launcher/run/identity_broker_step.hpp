// The identity broker step of a launch: the request's explicit identity, or
// the store's active one, secured and loaded into a signing broker that
// serves the app on descriptor 15 (src/identity/broker.hpp). The library
// logs nothing; this step reports a broker that ended with an error. A read-only
// participant or a launch without an identity gets no broker.
#pragma once

#include <expected>
#include <optional>

#include "identity/broker.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/permissions/capabilities.hpp"

namespace vesk::run {

// The broker's report of a loop that ended with `error`: a DEBUG event
// "identity broker connection ended" with the field `error`.
void log_broker_end(const IoError& error);

// The broker of a launch; destroying it stops the broker (shutdown, join).
using BrokerHandle = identity::BrokerHandle;

// What the broker step would do: the broker's inputs and the identity it
// would serve (none: no broker).
struct BrokerPlan {
  identity::BrokerLaunch launch;
  std::optional<std::filesystem::path> identity;
};

// The broker plan of the request `r` with the capabilities `caps`; looks at
// the identity store, starts nothing.
BrokerPlan plan_identity_broker(const LaunchRequest& r, const permissions::WorkspaceCapabilities& caps);

// Starts the broker of `plan` when it has an identity; nothing otherwise. A
// failure is the authored-launch refusal.
std::expected<std::optional<BrokerHandle>, LaunchError> start_identity_broker(const BrokerPlan& plan);

}  // namespace vesk::run
