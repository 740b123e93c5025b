// HTTP proxy heads as the egress gate reads them: targets, authorities,
// default ports and the head sent upstream.
#include "launcher/netgate/http_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::netgate {
namespace {

// parse_authority splits "host[:port]" and falls back to the default passed in, 443 here, when no
// port is given. A port may carry a leading '+' (":+81" gives 81), but a bare '+', a sign '-',
// letters, an empty port, a second colon and values above 65535 are malformed. 0 and 65535 are
// accepted. Brackets are stripped from IPv6 hosts and the zone text "%25eth0" is kept as written.
// A missing ']' or text after it is malformed. Empty text is not an error: it gives an empty host
// on the default port.
TEST(HttpHead, AuthorityTable) {
  struct Case {
    std::string text;
    std::optional<std::string> host;  // nothing: malformed
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"example.com:8080", "example.com", 8080},
      {"example.com", "example.com", 443},
      {"example.com:+81", "example.com", 81},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"[fe80::1%25eth0]:1", "fe80::1%25eth0", 1},
      {"example.com:65535", "example.com", 65535},
      {"example.com:0", "example.com", 0},
      {"example.com:65536", std::nullopt, 0},
      {"example.com:", std::nullopt, 0},
      {"example.com:+", std::nullopt, 0},
      {"example.com:-1", std::nullopt, 0},
      {"example.com:8o", std::nullopt, 0},
      {"example.com:1:2", std::nullopt, 0},
      {"[::1", std::nullopt, 0},
      {"[::1]x", std::nullopt, 0},
      {":80", ":80", 443},  // the host ends at a ":" after its first character
      {"", "", 443},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_authority(c.text, 443);
    // ASSERT stops the test on a presence mismatch, before *c.host could be read from an empty
    // optional.
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, *c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }
}

TEST(HttpHead, RequestTable) {
  struct Case {
    std::string head;
    bool ok;
    std::string host;
    std::uint16_t port;
    bool tunnel;
    std::string upstream;
  };
  // The upstream head rewrites the request line to the path alone ("/" when the URL has none) and
  // adds "HTTP/1.1" when the version is missing. Runs of blanks and tabs between fields collapse
  // to one space, headers are kept unchanged, and the closing blank line is added when the head
  // was cut short.
  const std::vector<Case> cases = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true, "example.com", 443, true, ""},
      {"connect example.com HTTP/1.1\r\n\r\n", true, "example.com", 443, true, ""},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", true, "2001:db8::1", 8443, true, ""},
      {"GET http://example.com/p HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n", true,
       "example.com", 80, false, "GET /p HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"GET HTTP://example.com:8080 HTTP/1.0\r\n\r\n", true, "example.com", 8080, false, "GET / HTTP/1.0\r\n\r\n"},
      {"POST http://example.com/a/b?c=d\r\nContent-Length: 2\r\n\r\n", true, "example.com", 80, false,
       "POST /a/b?c=d HTTP/1.1\r\nContent-Length: 2\r\n\r\n"},
      // A head cut short by the end of the stream still parses.
      {"GET http://example.com/x HTTP/1.1\r\nHost: example.com", true, "example.com", 80, false,
       "GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"GET \t http://example.com/x \t HTTP/1.1\r\n\r\n", true, "example.com", 80, false, "GET /x HTTP/1.1\r\n\r\n"},
      {"GET /relative HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"GET Http://example.com/ HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"GET http://example.com:99999/ HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"CONNECT example.com: HTTP/1.1\r\n\r\n", false, "", 0, false, ""},
      {"GET\r\n\r\n", false, "", 0, false, ""},
      {"\r\n\r\n", false, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_proxy_head(c.head);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.head;
    // Rows expected to fail have nothing more to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->target.host, c.host) << c.head;
    EXPECT_EQ(parsed->target.port, c.port) << c.head;
    EXPECT_EQ(parsed->tunnel, c.tunnel) << c.head;
    EXPECT_EQ(parsed->upstream_head, c.upstream) << c.head;
  }
}

}  // namespace
}  // namespace vesk::netgate
