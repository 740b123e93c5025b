#include "launcher/run/pipeline.hpp"

namespace vesk::run {

std::expected<LaunchOutcome, LaunchError> launch_from_manifest_path(const std::filesystem::path& manifest_path,
                                                                    const std::filesystem::path& payload_root,
                                                                    const LaunchRequest& request) {
  auto manifest = package::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(LaunchError::manifest_load(manifest.error().message()));
  return launch_with_manifest(*manifest, payload_root, request);
}

std::expected<LaunchOutcome, LaunchError> launch_with_manifest(const package::Manifest& manifest,
                                                               const std::filesystem::path&,
                                                               const LaunchRequest&) {
  if (auto fs = package::check_no_fs_block(manifest); !fs) {
    return std::unexpected(LaunchError::fs_block(fs.error().message()));
  }
  return std::unexpected(LaunchError::io("the sandbox pipeline is not available in this build"));
}

}  // namespace vesk::run
