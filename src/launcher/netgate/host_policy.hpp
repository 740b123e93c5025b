// Which host names the egress gate lets through, and which addresses it lets
// them reach. Everything here reads text the sandboxed app chose.
//
// Two tricks are closed here. A host text may carry a NUL, another control
// character or a blank and still be valid UTF-8: "evil.example\0.allowed.example"
// ends with ".allowed.example", but the resolver stops at the NUL and looks up
// evil.example. Such a host matches no pattern at all. And a name under a
// granted domain may resolve to this very device (127.0.0.1, a link-local
// address, one of the host's own addresses), which would open the user's
// local services to the app: such an address is used only when the grant
// names the host exactly.
#pragma once

#include <sys/socket.h>

#include <span>
#include <string>
#include <string_view>

namespace vesk::netgate {

// True when `host` is well-formed UTF-8 without C0 or C1 control characters,
// DEL, or white space (ASCII or Unicode). Only such a host can be allowed.
bool is_clean_host(std::string_view host);

// True when `host` is clean and some pattern of `allow` matches it (the
// host-pattern rule: "*", ".domain" for the domain and its subdomains, or one
// name, ASCII case-insensitively).
bool host_allowed(std::string_view host, std::span<const std::string> allow);

// True when `allow` contains "*" or an entry that equals `host` ignoring ASCII
// case and neither is "*" nor begins with ".".
bool named_exactly(std::string_view host, std::span<const std::string> allow);

// True when the address `addr` (AF_INET or AF_INET6, `length` bytes) is on
// this device: IPv4 loopback 127/8, 0.0.0.0, IPv4 link-local 169.254/16, IPv6
// unspecified, loopback or link-local fe80::/10, any of these in IPv4-mapped
// form, or any address a UDP socket on this host can bind to. An address
// that cannot be checked counts as local.
bool is_device_local(const sockaddr* addr, socklen_t length);

// `allow` as one log value: the entries joined by ",".
std::string join_hosts(std::span<const std::string> allow);

}  // namespace vesk::netgate
