// The runtime bundle of one launch: the bundle a manifest names, resolved
// (user root before system root, the override, the missing-runtime
// fallback), verified (bundle_verify.hpp), checked for immutability when it
// is a system bundle and for a trusted publisher.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/runtime/bundle_verify.hpp"

namespace vesk::runtime {

inline constexpr const char* SYSTEM_BUNDLE_ROOT = "/usr/lib/vesk-runtime";
inline constexpr const char* DEFAULT_TRUSTED_PUBLISHERS_FILE = "/etc/vesk/runtime-bundle-trusted-publishers.txt";

// The keys of the trusted publishers file at `path` (trimmed lines, without
// empty and "#" lines); nothing when it is missing, unreadable or not UTF-8.
std::optional<std::vector<std::string>> read_trusted_publishers(const std::filesystem::path& path);

// A verified bundle: its directory on the host and the version used for the
// mount point /usr/lib/vesk-runtime/<version>.
struct RuntimeBundle {
  std::filesystem::path dir;
  std::string version;
};

// Where bundles and the trust list are looked for. Environment values are raw
// bytes when set; production fills this with from_process().
struct BundleRoots {
  std::optional<std::string> runtime_bundle_dir;       // VESK_RUNTIME_BUNDLE_DIR
  std::optional<std::string> trusted_publishers_file;  // VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE
  std::optional<std::string> xdg_data_home;            // XDG_DATA_HOME
  std::optional<std::string> home;                     // HOME
  std::optional<std::string> passwd_home;              // the current user's password-database home
  std::filesystem::path system_root = SYSTEM_BUNDLE_ROOT;
  std::filesystem::path default_trusted_publishers_file = DEFAULT_TRUSTED_PUBLISHERS_FILE;

  static BundleRoots from_process();
};

// The user bundle root: VESK_RUNTIME_BUNDLE_DIR when non-empty, else the data
// directory joined with "vesk-runtime"; NoDataDir when there is no data directory.
std::expected<std::filesystem::path, BundleError> user_bundle_root(const BundleRoots& roots);

// The trusted publishers file: VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE when set, else the default.
std::filesystem::path trusted_publishers_path(const BundleRoots& roots);

// Immutability of the system bundle `dir` whose manifest is `manifest`: the
// directory and its ancestors, `bundle.toml`, every listed file and the
// directories between it and `dir` are no symbolic links, not group- or
// other-writable, and owned by root.
std::expected<void, BundleError> check_system_bundle_immutable(const std::filesystem::path& dir,
                                                               const BundleManifest& manifest);

// The bundle of one launch: nothing when the manifest names no runtime (or it
// is missing and `allow_missing_runtime` is set, with a WARN event), else the
// verified bundle; failures are the runtime launch errors.
std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request,
                                                                                const BundleRoots& roots);
// The same with the process environment and the platform paths.
std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request);

}  // namespace vesk::runtime
