// The frames of the per-user filesystem service `vesk-fs`: a 4-byte
// big-endian length (1 to 131,072) and a body in the service's compact
// binary encoding, where fields follow each other without padding, unsigned
// integers are varints (7 bits a byte, least significant group first, the
// high bit on every byte but the last), strings are a varint length and the
// bytes, an enum is its varint index and that variant's fields, an optional
// is one byte 0 or 1 and the value, a boolean one byte 0 or 1.
//
// The launcher sends one request (admit a link) and reads one response, of
// which it uses the kind, the refusal code and the mount path. The response
// comes from outside the launcher: every length is checked against what is
// left, every number against its type, and the body must be used up exactly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::services {

inline constexpr std::uint32_t MAX_SHARE_FRAME = 131072;

// Appends the varint form of `value` to `out`.
void put_varint(std::string& out, std::uint64_t value);

// Reads a varint of at most `max_bits` significant bits from the front of
// `in`, removing it; nothing when `in` ends first or the value does not fit.
std::optional<std::uint64_t> take_varint(std::string_view& in, unsigned max_bits);

// The body of the request "admit `link`": version 1, operation 0, the link.
std::string encode_admit_request(std::string_view link);

// The refusal codes of the service.
enum class ShareRefusal : std::uint8_t {
  UnsupportedVersion = 0,
  InvalidRequest = 1,
  InvalidLink = 2,
  Collision = 3,
  NotFound = 4,
  LimitReached = 5,
  FrameTooLarge = 6,
  Internal = 7,
};
std::string_view refusal_name(ShareRefusal code);

// A decoded response: which kind, and what the launcher uses of it.
struct AdmitResponse {
  enum class Kind { Admitted = 0, Other = 1, Refused = 2 };
  Kind kind = Kind::Admitted;
  std::optional<std::string> mount_path;          // kinds Admitted and Other
  ShareRefusal refusal = ShareRefusal::Internal;  // kind Refused
};

// Decodes a response body; nothing when it is malformed or has bytes left over.
std::optional<AdmitResponse> decode_admit_response(std::string_view body);

}  // namespace vesk::services
