// The host-pattern rule shared by the network plan, the egress gate and the
// capability scopes: which host names a granted pattern admits.
#pragma once

#include <string_view>

namespace vesk::netgate {

// True when host `host` matches `pattern`: "*" matches all; ".example.org"
// matches example.org and every name ending in ".example.org"; any other
// pattern only the equal host. ASCII letters compare case-insensitively.
bool host_pattern_matches(std::string_view pattern, std::string_view host);

}  // namespace vesk::netgate
