// Runtime bundles as the installer makes and checks them, through the
// launcher's own bundle code (bundle_writer, bundle_verify): a bundle from
// this host's loader and libraries, a bundle from a packager's payload
// directory, a verification that names every changed file, and the list of
// installed bundles.
//
// A from-host bundle holds the host's dynamic loader and the loader's own
// dependency closure (`ld.so --list`) of HOST_RUNTIME_LIBS. A file whose
// host path is one of the launcher's loader paths (LOADER_PATHS) sits under
// lib/ at that path, so the launcher binds it over the host's; every other
// library sits directly in lib/, which is the sandbox's LD_LIBRARY_PATH.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_error.hpp"
#include "install/signing_key.hpp"
#include "launcher/runtime/bundle_manifest.hpp"

namespace vesk::install {

// The libraries whose dependency closure a from-host bundle holds. The C
// library is required; the others are taken when the host has them.
inline constexpr std::array<std::string_view, 9> HOST_RUNTIME_LIBS = {
    "libc.so.6",    "libm.so.6",      "libdl.so.2",    "libpthread.so.0", "librt.so.1",
    "libutil.so.1", "libresolv.so.2", "libgcc_s.so.1", "libstdc++.so.6"};

// A bundle version usable as one directory name: 1 to 64 bytes of ASCII
// letters, digits, ".", "_", "+" and "-", not starting with ".".
bool is_bundle_version(std::string_view version);

// One file a from-host bundle takes: the host file whose content is copied
// and the path below the bundle directory it is copied to.
struct HostFile {
  std::filesystem::path source;
  std::string bundle_path;  // "lib/..."
};

// The files of a from-host bundle: the loader and the closure of
// HOST_RUNTIME_LIBS as this host's loader lists it. The NoSources text when
// no loader or no C library is found.
std::expected<std::vector<HostFile>, InstallError> host_runtime_files();

// SOURCE_DATE_EPOCH when set (it must be an unsigned number), else now.
std::expected<std::uint64_t, InstallError> produced_at_now();

// Builds, signs and installs the from-host bundle `version` into
// `bundle_root`/`version`, replacing an earlier one in one rename.
// Returns the bundle directory.
std::expected<std::filesystem::path, InstallError> install_host_runtime(const std::filesystem::path& bundle_root,
                                                                        std::string_view version,
                                                                        const PublisherKey& key);

// Writes the signed `bundle.toml` of the payload in `dir` (which must hold lib/).
std::expected<runtime::BundleManifest, InstallError> build_bundle(const std::filesystem::path& dir,
                                                                  std::string_view version, const PublisherKey& key);

// What a verification found: each listed file whose size or content
// differs, or that is missing or not listed, and the launcher's verdict.
struct VerifyReport {
  std::vector<std::string> problems;          // one line per file
  std::optional<std::string> launcher_error;  // the launcher's refusal, if any
  std::optional<runtime::BundleManifest> manifest;
  bool ok() const { return problems.empty() && !launcher_error; }
};

// Verifies the bundle in `dir` with the launcher's checks (signature
// required, contents hashed) and, to name every changed file, hashes each
// listed file itself. `progress` (may be empty) is told the bytes hashed so
// far and the total.
VerifyReport verify_bundle_dir(const std::filesystem::path& dir,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress);

// One installed bundle, read from its bundle.toml without verifying it.
struct ListedBundle {
  std::filesystem::path dir;
  std::string scope;                                // "user" or "system"
  std::optional<runtime::BundleManifest> manifest;  // nothing when unreadable
  std::string error;                                // why it is unreadable
};
std::vector<ListedBundle> list_bundles(const std::optional<std::filesystem::path>& user_root,
                                       const std::filesystem::path& system_root);

}  // namespace vesk::install
