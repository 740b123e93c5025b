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
#include <optional>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "launcher/netgate/host_pattern.hpp"

namespace vesk::netgate {
namespace {

// The next code point of well-formed UTF-8 `s` at `i` (advanced past it);
// nothing for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += len;
  return cp;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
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
    const auto c = next_code_point(host, i);
    if (!c || is_control(*c) || is_white_space(*c)) return false;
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
  std::string out;
  for (const std::string& host : allow) {
    if (!out.empty()) out += ',';
    out += host;
  }
  return out;
}

}  // namespace vesk::netgate
