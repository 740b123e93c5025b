// Requirement parsing and the texts of the service errors.
#include "launcher/services/service_error.hpp"

#include <limits>
#include <optional>

#include "common/parse_decimal.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk::services {

namespace {

// This is the byte limit that is_plain_service_name applies.
constexpr std::size_t MAX_SERVICE_NAME = 64;

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = parse_signed_decimal(text, DecimalSign::Plus, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A manifest text inside a message: invalid UTF-8 and control characters
// cannot reach the terminal as they are.
std::string shown(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // When any control byte is present, the whole text is shown in its escaped form without the
      // first and last characters, so that only the message's backticks frame it.
      const std::string q = quote_escaped(text);
      return q.substr(1, q.size() - 2);
    }
  }
  // Without control bytes, only invalid UTF-8 is repaired.
  return utf8_lossy(text);
}

}  // namespace

std::expected<ServiceRequirement, std::string> parse_requirement(std::string_view text) {
  // The split happens at the first "@", so "required@1@2" leaves "1@2" as the version and fails.
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected("service requirement `" + shown(text) + "` is missing `@<version>`");
  }
  const std::string_view kind_text = text.substr(0, at);
  const std::string_view version_text = text.substr(at + 1);
  // The version is checked before the kind, so "foo@x" reports the version error. Both parts are
  // trimmed, which is why " optional @ +2 " gives an optional requirement at version 2.
  const auto version = parse_u32(trim_unicode_whitespace(version_text));
  if (!version) {
    // The message quotes the untrimmed version text, while the kind error quotes the trimmed kind.
    return std::unexpected("service requirement version `" + shown(version_text) + "` is not a positive integer");
  }
  const std::string_view kind = trim_unicode_whitespace(kind_text);
  if (kind != "required" && kind != "optional") {
    return std::unexpected("service requirement kind `" + shown(kind) + "` must be `required` or `optional`");
  }
  return ServiceRequirement{kind == "required", *version};
}

bool is_plain_service_name(std::string_view name) {
  // Together with the character set below, this keeps "..", hidden names and anything holding "/"
  // out, so name + ".sock" stays inside the services directory. For example, "model-gateway"
  // passes, while "../x" and "a/b" fail.
  if (name.empty() || name.size() > MAX_SERVICE_NAME || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string not_a_plain_name_text(std::string_view name) {
  return "service name `" + shown(name) + "` is not a plain name";
}

std::string ServiceError::message() const {
  // The name is made displayable once, because NotFound uses it twice.
  const std::string n = shown(name);
  switch (kind) {
    case Kind::NotFound:
      // For name "collab" at version 2 this reads "(protocol vesk.svc.collab@2)". The path and
      // detail are inserted as they are.
      return "required service `" + n + "` (protocol vesk.svc." + n + "@" + std::to_string(version) +
             ") was not found at `" + path + "`";
    case Kind::MalformedRequirement:
      return "malformed service requirement `" + n + "`: " + detail;
    case Kind::OpenSocket:
      return "failed to open service socket `" + path + "`: " + detail;
    case Kind::CompatNoContext:
      return "required compatibility service has no authenticated workspace launch context";
    case Kind::CompatHandoff:
      return "failed to authenticate the launch to compatibility service `" + path + "`: " + detail;
    case Kind::CollabNoContext:
      return "required collaboration service has no authenticated workspace launch context";
    case Kind::CollabHandoff:
      return "failed to authenticate the launch to collaboration service `" + path + "`: " + detail;
    case Kind::AppHostRestricted:
      return "service `app-host` is restricted to the signed Vesk Store package";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace vesk::services
