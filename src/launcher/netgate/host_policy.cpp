// Host checks of the egress gate: the clean-host rule, pattern and exact
// matches, and device-local addresses (fixed ranges, then a UDP bind probe
// that finds every address this host owns, whatever its interfaces are).
#include "launcher/netgate/host_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "launcher/netgate/host_pattern.hpp"

namespace vesk::netgate {
namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool ipv4_fixed_local(std::uint32_t host_order) {
  return (host_order >> 24) == 127 || host_order == 0 || (host_order >> 16) == 0xa9fe;
}

// True when a UDP socket can bind to `addr` (port 0): the address is one of
// this host's own. A probe that cannot even create its socket counts as true.
bool udp_bindable(const sockaddr* addr, socklen_t length) {
  UniqueFd probe(::socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return true;
  sockaddr_storage copy{};
  std::memcpy(&copy, addr, std::min<std::size_t>(length, sizeof copy));
  if (copy.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&copy)->sin_port = 0;
  if (copy.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&copy)->sin6_port = 0;
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&copy), length) == 0;
}

bool ipv4_local(in_addr a) {
  if (ipv4_fixed_local(ntohl(a.s_addr))) return true;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr = a;
  return udp_bindable(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

}  // namespace

bool is_clean_host(std::string_view host) {
  for (std::size_t i = 0; i < host.size();) {
    if (unicode_whitespace_at(host, i) != 0) return false;
    const auto c = next_code_point(host, i);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

bool host_allowed(std::string_view host, std::span<const std::string> allow) {
  if (!is_clean_host(host)) return false;
  return std::any_of(allow.begin(), allow.end(),
                     [&](const std::string& pattern) { return host_pattern_matches(pattern, host); });
}

bool named_exactly(std::string_view host, std::span<const std::string> allow) {
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& entry) {
    if (entry == "*") return true;
    return !entry.starts_with('.') && ascii_iequals(entry, host);
  });
}

bool is_device_local(const sockaddr* addr, socklen_t length) {
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return ipv4_local(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr v4;
      std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
      return ipv4_local(v4);
    }
    return udp_bindable(addr, sizeof(sockaddr_in6));
  }
  return true;
}

std::string join_hosts(std::span<const std::string> allow) {
  return join(allow, ",");
}

}  // namespace vesk::netgate
