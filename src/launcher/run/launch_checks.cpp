// The launch checks; see launch_checks.hpp.
#include "launcher/run/launch_checks.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "launcher/package/app_id.hpp"

namespace vesk::run {

namespace {

// True when `s` holds a control character: C0, DEL, or C1 (U+0080..U+009F,
// encoded as C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  // The string is scanned byte by byte. Any byte below 0x20 or equal to 0x7F counts as a control
  // character.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // A C2 lead byte followed by 0x80..0x9F is a C1 character. For example, "\xC2\x85" returns
    // true, while the no-break space "\xC2\xA0" passes this test.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::expected<void, LaunchError> check_open_uri(const package::Manifest& m,
                                                const std::optional<std::string>& open_uri) {
  if (!open_uri) return {};
  const std::string& uri = *open_uri;
  // Emptiness is checked first. Trimming that removes no bytes means there is no leading or
  // trailing Unicode white space. For example, " x:y" trims from 4 bytes to 3 and is refused.
  const bool ok = !uri.empty() && uri.size() <= 8192 && trim_unicode_whitespace(uri).size() == uri.size() &&
                  !has_control_character(uri);
  if (!ok) return std::unexpected(LaunchError::uri_refused("malformed URI"));
  const std::size_t colon = uri.find(':');
  if (colon == std::string::npos) return std::unexpected(LaunchError::uri_refused("URI has no scheme"));
  // Only the scheme is lowercased, and the declared list is compared exactly as written. So
  // "HTTPS:x" matches a declared "https" but never a declared "HTTPS".
  const std::string scheme = ascii_lower(uri.substr(0, colon));
  const auto& declared = m.provides_schemes;
  const bool known = std::find(declared.begin(), declared.end(), scheme) != declared.end();
  // An empty remainder gets the same message as an undeclared scheme. For example, in "mailto:"
  // the colon is at 6 and the size is 7, so it is refused.
  if (!known || colon + 1 >= uri.size()) {
    return std::unexpected(LaunchError::uri_refused(m.id + " does not declare scheme " + scheme));
  }
  return {};
}

std::expected<void, LaunchError> check_launch_mode(const package::Manifest& m, const LaunchRequest& r) {
  // Any mode other than ServiceMode skips every check below.
  if (!std::holds_alternative<ServiceMode>(r.mode)) return {};
  if (m.kind != "service")
    return std::unexpected(LaunchError::managed_service(m.id + " is `" + m.kind + "`, not a service package"));
  if (!m.entrypoint.offers_cli())
    return std::unexpected(LaunchError::managed_service(m.id + " has no headless entrypoint"));
  if (r.open_uri || r.open || r.wayland_socket)
    return std::unexpected(LaunchError::managed_service("managed services cannot receive a display, document, or URI"));
  if (r.app_id && *r.app_id != m.id)
    return std::unexpected(LaunchError::managed_service("managed service app id must match its signed manifest"));
  return {};
}

std::expected<void, LaunchError> check_fs_block(const package::Manifest& m) {
  // The package library's error message is kept and only re-wrapped as the fs_block refusal.
  auto allowed = package::check_no_fs_block(m);
  if (!allowed) return std::unexpected(LaunchError::fs_block(allowed.error().message()));
  return {};
}

std::expected<void, LaunchError> check_app_ids(const package::Manifest& m, const LaunchRequest& r) {
  // The effective id is checked before the manifest's id, and the first invalid one is reported.
  // Without a requested app_id, the manifest's id is checked twice.
  for (const std::string& id : {r.app_id.value_or(m.id), m.id}) {
    if (!package::is_reverse_dns_id(id)) {
      return std::unexpected(LaunchError::invalid_app_id(id, package::APP_ID_RULE));
    }
  }
  return {};
}

}  // namespace vesk::run
