// The HTTP side of the egress gate: what an HTTP/1.1 proxy request head asks
// for. A CONNECT names an authority and opens a tunnel; any other method must
// carry an absolute "http://" target, and its head is rewritten to the
// origin form the upstream server expects (method, path, version, then the
// received header lines unchanged).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::netgate {

// The largest request head the gate reads, in bytes.
inline constexpr std::size_t MAX_HTTP_HEAD = 16384;

struct Authority {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port". The host of an
// unbracketed text ends at the first ":" after its first character; a port
// is decimal, fits 16 bits and may carry one leading "+". Nothing when the
// text is malformed.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port);

struct ProxyRequest {
  Authority target;
  bool tunnel = false;        // CONNECT
  std::string upstream_head;  // the head to send upstream; empty for a tunnel
};

struct HeadParseError {};

// Parses the request head `head` (lines separated by CR LF; the first line
// split at ASCII white space into method, target and version, the version
// "HTTP/1.1" when missing). CONNECT in any letter case: the target is an
// authority with port 443 by default. Otherwise the target begins with
// "http://" or "HTTP://", its authority has port 80 by default, and the head
// sent upstream is "METHOD PATH VERSION\r\n", each further non-empty line up
// to the first empty one with "\r\n", and one empty line.
std::expected<ProxyRequest, HeadParseError> parse_proxy_head(std::string_view head);

}  // namespace vesk::netgate
