// The gate's way out: a TCP connection from the host's network to a host the
// app was allowed to reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/text_error.hpp"
#include "common/unique_fd.hpp"

namespace vesk::netgate {

// How long one connect attempt may take, per address.
inline constexpr std::chrono::seconds UPSTREAM_CONNECT_TIMEOUT{15};

using UpstreamError = TextError<struct UpstreamErrorTag>;

// Connects to `host` (a literal IPv4 or IPv6 address, or a name resolved on
// the host, every address in resolver order) at `port`, trying each address
// with UPSTREAM_CONNECT_TIMEOUT, and returns the first connection made. A
// device-local address (see is_device_local) is skipped with the "egress
// DROPPED" warning unless `exact` names the host exactly (`allow`, the
// gate's list, is named in that warning). A connect attempt ends early when
// `cancel` (a descriptor, -1 for none) becomes readable. Fails with the
// resolver's error, the last address's error ("network unreachable" for a
// dropped one), or "name resolved to no addresses".
std::expected<UniqueFd, UpstreamError> connect_upstream(std::string_view host, std::uint16_t port,
                                                        std::span<const std::string> allow,
                                                        std::span<const std::string> exact, int cancel = -1);

}  // namespace vesk::netgate
