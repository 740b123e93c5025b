// The host-pattern rule; see host_pattern.hpp.
#include "launcher/netgate/host_pattern.hpp"

#include <string>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk::netgate {

// Only "*" matches everything; every other comparison is on ASCII-lowercased copies.
bool host_pattern_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  const std::string p = ascii_lower(pattern);
  const std::string h = ascii_lower(host);
  // A leading dot also admits the bare domain: ".Example.org" takes "example.org" and
  // "a.example.org" but not "badexample.org", whose end lacks the dot.
  if (p.starts_with('.')) return h == std::string_view(p).substr(1) || h.ends_with(p);
  return h == p;
}

}  // namespace vesk::netgate
