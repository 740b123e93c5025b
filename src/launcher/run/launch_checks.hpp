// The checks a launch runs before anything is prepared: the URI it is asked
// to open, and the rules of a managed-service launch.
#pragma once

#include <expected>
#include <string>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::run {

// `uri` must be 1 to 8192 bytes, without surrounding white space or control
// characters, of a scheme the package declares, with something after the ":".
std::expected<void, LaunchError> check_open_uri(const package::Manifest& m, const std::string& uri);

// A Service launch needs a service package with a headless program and gets
// no display, document or URI; its app id, when given, is the manifest's.
std::expected<void, LaunchError> check_launch_mode(const package::Manifest& m, const LaunchRequest& r);

}  // namespace vesk::run
