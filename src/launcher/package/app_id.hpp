// The form every app id must have before it names anything on disk: the
// payload mount point, Landlock rules, the per-app directory and the legacy
// directory it is adopted from. A package's id is hostile input; an id that
// is not reverse-DNS could name "..", a slash or a directory of the user's
// own ("keyrings").
#pragma once

#include <string_view>

namespace vesk::package {

// The rule in words, for messages.
inline constexpr std::string_view APP_ID_RULE =
    "1 to 255 bytes, at least two components separated by \".\", each component non-empty and made of ASCII "
    "letters, digits, \"_\" and \"-\"";

// True when `id` follows APP_ID_RULE.
bool is_reverse_dns_id(std::string_view id);

}  // namespace vesk::package
