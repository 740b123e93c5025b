// The egress gate's HTTP side: a proxy request head, its authority, and the
// host check of the target against a fixed allow list. Also parse_authority
// on the whole input.
#include <array>

#include "fuzz/fuzz_support.hpp"
#include "launcher/netgate/host_policy.hpp"
#include "launcher/netgate/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  static const std::array<std::string, 4> allow = {".vesk.test", "api.example.org", "127.0.0.1", "::1"};
  const auto text = fuzz::as_text(data, size);
  if (auto authority = netgate::parse_authority(text, 443)) {
    (void)netgate::host_allowed(authority->host, allow);
    (void)netgate::named_exactly(authority->host, allow);
  }
  auto request = netgate::parse_proxy_head(text);
  if (!request) return 0;
  if (request->tunnel) {
    VESK_FUZZ_CHECK(request->upstream_head.empty());
  } else {
    VESK_FUZZ_CHECK(request->upstream_head.ends_with("\r\n\r\n"));
  }
  (void)netgate::host_allowed(request->target.host, allow);
  return 0;
}
