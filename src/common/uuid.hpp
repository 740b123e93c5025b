// UUIDs as 16 bytes, their lower-case hyphenated text form, and random
// version-4 UUIDs (from libuuid).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A UUID as its 16 bytes, in text order.
using Uuid = std::array<std::uint8_t, 16>;

// `id` as 36 characters: lower-case hex digits in groups 8-4-4-4-12 joined by "-".
std::string uuid_text(const Uuid& id);

// The UUID written in `text`: exactly the 36-character hyphenated form, hex
// digits of either case; nothing for anything else (braces, "urn:uuid:",
// missing hyphens, white space).
std::optional<Uuid> parse_uuid(std::string_view text);

// A new random UUID (version 4, RFC 4122 variant).
Uuid random_uuid_v4();

}  // namespace vesk
