// The checks a launch runs before anything is prepared: the URI it is asked
// to open, the rules of a managed-service launch and the package's
// filesystem block.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::run {

// `uri`, when given, must be 1 to 8192 bytes, without surrounding white space
// or control characters, of a scheme the package declares, with something
// after the ":". Nothing to check without a URI.
std::expected<void, LaunchError> check_open_uri(const package::Manifest& m, const std::optional<std::string>& uri);

// A Service launch needs a service package with a headless program and gets
// no display, document or URI; its app id, when given, is the manifest's.
std::expected<void, LaunchError> check_launch_mode(const package::Manifest& m, const LaunchRequest& r);

// The effective app id (`app_id` of the request, else the manifest's id) and
// the manifest's id must both be reverse-DNS ids (package/app_id.hpp): they
// become path components. Runs before anything touches the file system.
std::expected<void, LaunchError> check_app_ids(const package::Manifest& m, const LaunchRequest& r);

// The package's filesystem block (`check_no_fs_block`) as the launch refusal.
std::expected<void, LaunchError> check_fs_block(const package::Manifest& m);

}  // namespace vesk::run
