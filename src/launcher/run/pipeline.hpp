// The launch pipeline: one loaded manifest, its payload directory and one
// LaunchRequest in; the wait status of the sandbox out. It is the one place
// that knows the order of the launch steps.
#pragma once

#include <expected>
#include <filesystem>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::run {

// Loads the manifest at `manifest_path`, then runs launch_with_manifest.
std::expected<LaunchOutcome, LaunchError> launch_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                    const std::filesystem::path& payload_root,
                                                                    const LaunchRequest& request);

// Runs every launch step in order, spawns the sandbox and waits for it.
std::expected<LaunchOutcome, LaunchError> launch_with_manifest(const package::Manifest& manifest,
                                                               const std::filesystem::path& payload_root,
                                                               const LaunchRequest& request);

}  // namespace vesk::run
