// The bytes that introduce a launch to a platform service ("handoffs"). Each
// is compact JSON with its keys in ascending order, framed the way its
// service expects; the launcher sends it on the freshly connected socket and
// reads nothing back.
//
//   model-gateway  u32le length, {"app_id":A,"protocol":1}
//   collab         "VCL1", u32le length, {"app_id":A,"protocol":1,"workspace_id":W}
//   compat         u32le length, {"app_id":A,"protocol":1,"workspace_id":W}
//   app-host       "VAH1", u32be length, {"app_id":A,"protocol":1}
//   shell-ui       {"app_id":A,"protocol":1} and one "\n", no length
//   identity       u32le length, {"app_id":A,"workspace_id":W}
//
// Lengths count the JSON bytes only; a body that does not fit in 32 bits has
// no frame (nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::services {

// `text` as a JSON string literal (invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

std::optional<std::string> model_gateway_handoff(std::string_view app_id);
std::optional<std::string> collab_handoff(std::string_view app_id, std::string_view workspace_id);
std::optional<std::string> compat_handoff(std::string_view app_id, std::string_view workspace_id);
std::optional<std::string> app_host_handoff(std::string_view app_id);
std::string shell_ui_line(std::string_view app_id);
std::optional<std::string> identity_handoff(std::string_view app_id, std::string_view workspace_id);

// `body` behind its 4-byte length, little- or big-endian; nothing when
// `body` is 2^32 bytes or longer.
enum class Endian { Little, Big };
std::optional<std::string> length_prefixed(std::string_view body, Endian endian);

}  // namespace vesk::services
