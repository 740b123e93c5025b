// Handoff bytes: a small JSON string writer (the bodies hold only strings and
// the number 1) and the length framing.
#include "launcher/services/handoff.hpp"

#include <limits>

#include "common/byte_order.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk::services {

// Invalid UTF-8 is replaced first, so the escaped literal is always valid UTF-8 whatever bytes the
// app or workspace id holds.
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, utf8_lossy(text));
  return out;
}

std::optional<std::string> length_prefixed(std::string_view body, Endian endian) {
  // The size is checked before the cast below, which would otherwise silently wrap. A body of
  // exactly 2^32 bytes gives nothing instead of a length of 0.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  // The four length bytes count only the body. A 25-byte body gets 19 00 00 00 little-endian or 00
  // 00 00 19 big-endian.
  append_bytes(out, endian == Endian::Little ? le32_bytes(n) : be32_bytes(n));
  out.append(body);
  return out;
}

namespace {

std::string app_body(std::string_view app_id) {
  // The keys are written by hand in ascending order; a new key must be inserted in its sorted
  // place.
  return "{\"app_id\":" + json_string(app_id) + ",\"protocol\":1}";
}

std::string workspace_body(std::string_view app_id, std::string_view workspace_id) {
  return "{\"app_id\":" + json_string(app_id) + ",\"protocol\":1,\"workspace_id\":" + json_string(workspace_id) + "}";
}

}  // namespace

std::optional<std::string> model_gateway_handoff(std::string_view app_id) {
  return length_prefixed(app_body(app_id), Endian::Little);
}

std::optional<std::string> collab_handoff(std::string_view app_id, std::string_view workspace_id) {
  auto framed = length_prefixed(workspace_body(app_id, workspace_id), Endian::Little);
  if (!framed) return std::nullopt;
  // The magic prefix goes in front of the length and is not counted in it.
  return "VCL1" + *framed;
}

std::optional<std::string> compat_handoff(std::string_view app_id, std::string_view workspace_id) {
  return length_prefixed(workspace_body(app_id, workspace_id), Endian::Little);
}

std::optional<std::string> app_host_handoff(std::string_view app_id) {
  auto framed = length_prefixed(app_body(app_id), Endian::Big);
  if (!framed) return std::nullopt;
  return "VAH1" + *framed;
}

std::string shell_ui_line(std::string_view app_id) {
  // There is no frame, so the receiver relies on the single trailing newline to end the line.
  return app_body(app_id) + "\n";
}

std::optional<std::string> identity_handoff(std::string_view app_id, std::string_view workspace_id) {
  // Unlike the other bodies, this one carries no "protocol" key.
  return length_prefixed("{\"app_id\":" + json_string(app_id) + ",\"workspace_id\":" + json_string(workspace_id) + "}",
                         Endian::Little);
}

}  // namespace vesk::services
