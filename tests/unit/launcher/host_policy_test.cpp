// The egress gate's host rules: which host texts can match at all, exact
// naming, and which addresses count as this device.
#include "launcher/netgate/host_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace vesk::netgate {
namespace {

using namespace std::string_literals;

// One row of the host_allowed table: a host text, the allow list it is checked against, and the
// verdict expected.
struct AllowCase {
  std::string host;
  std::vector<std::string> allow;
  bool allowed;
};

TEST(HostPolicy, HostAllowedTable) {
  // A leading-dot pattern such as ".example.com" admits the bare domain and any name ending in it,
  // but not "notexample.com". Case is ignored on both sides. The `s` suffix on the NUL rows keeps
  // the NUL and the text after it inside the std::string; a plain literal would stop at the NUL,
  // and the row would test a harmless host instead.
  const std::vector<AllowCase> cases = {
      {"api.example.com", {".example.com"}, true},
      {"example.com", {".example.com"}, true},
      {"API.Example.COM", {".example.com"}, true},
      {"evil.com", {".example.com"}, false},
      {"notexample.com", {".example.com"}, false},
      {"localhost", {"localhost"}, true},
      {"localhost", {"other", "LOCALHOST"}, true},
      {"anything", {"*"}, true},
      // A NUL, a control character or a blank matches no pattern, not even "*".
      {"evil.example\0.allowed.example"s, {".allowed.example"}, false},
      {"evil.example\0.allowed.example"s, {"*"}, false},
      {"evil.example\t.allowed.example", {".allowed.example"}, false},
      {"evil.example .allowed.example", {".allowed.example"}, false},
      {"evil.example\r\n.allowed.example", {".allowed.example"}, false},
      {"evil.example\x7f.allowed.example", {".allowed.example"}, false},
      {"evil.example\u0085.allowed.example", {".allowed.example"}, false},  // C1 NEL
      {"evil.example\u00a0.allowed.example", {".allowed.example"}, false},  // no-break space
      {"evil.example\u3000.allowed.example", {".allowed.example"}, false},  // ideographic space
      {"caf\u00e9.allowed.example", {".allowed.example"}, true},            // other non-ASCII is text
      {"bad\xff.allowed.example", {".allowed.example"}, false},             // not UTF-8
      {"", {"example.com"}, false},
  };
  for (const auto& c : cases) {
    // The host is printed between brackets so that blanks and control characters in a failing row
    // stay visible.
    EXPECT_EQ(host_allowed(c.host, c.allow), c.allowed) << "host [" << c.host << "]";
  }
}

TEST(HostPolicy, NamedExactlyTable) {
  struct Case {
    std::string host;
    std::vector<std::string> allow;
    bool exact;
  };
  // A leading-dot pattern never names a host exactly, even "localhost" against ".localhost", and
  // ".0.0.1" does not name 127.0.0.1. "*" names "localhost" exactly, and an empty list names
  // nothing.
  const std::vector<Case> cases = {
      {"localhost", {"localhost"}, true},     {"LocalHost", {"localhost"}, true}, {"localhost", {".localhost"}, false},
      {"a.localhost", {".localhost"}, false}, {"localhost", {"*"}, true},         {"127.0.0.1", {"127.0.0.1"}, true},
      {"127.0.0.1", {".0.0.1"}, false},       {"localhost", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_exactly(c.host, c.allow), c.exact) << c.host;
  }
}

// Builds a socket address from an address literal and asks is_device_local about it. IPv4 is tried
// first, and anything else must parse as IPv6 or the EXPECT fails. The port is fixed at 443, so
// only the address differs between rows.
bool local(const std::string& text) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(443);
    // The length passed is the size of the struct that was actually filled.
    return is_device_local(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  return is_device_local(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

TEST(HostPolicy, DeviceLocalRanges) {
  for (const char* addr : {"127.0.0.1", "127.3.4.5", "0.0.0.0", "169.254.1.1", "169.254.255.254", "::", "::1",
                           "fe80::1", "febf::1", "::ffff:127.0.0.1", "::ffff:169.254.7.7", "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(local(addr)) << addr;
  }
  // Documentation ranges: owned by no host here.
  for (const char* addr : {"198.51.100.7", "203.0.113.9", "2001:db8::1", "::ffff:198.51.100.7", "fec0::1"}) {
    // fec0::1 lies just past fe80::/10, so it is the boundary case on the far side.
    EXPECT_FALSE(local(addr)) << addr;
  }
}

// Reads the interface list of the machine running the test, so what is checked depends on that
// host: every IPv4 or IPv6 address it reports must count as local.
TEST(HostPolicy, EveryAddressOfThisHostIsDeviceLocal) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int checked = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Some interface entries carry no address at all, and other families such as packet addresses
    // are skipped as well.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The text form serves only the failure message.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    ::inet_ntop(family, raw, text, sizeof text);
    // ifa_addr points at a family-specific struct, so the length must match the family just read.
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_TRUE(is_device_local(i->ifa_addr, len)) << i->ifa_name << " " << text;
    ++checked;
  }
  ::freeifaddrs(list);
  // Fails a run in which no interface had an address, which would otherwise pass without checking
  // anything.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vesk::netgate
