// Installing, listing, describing and removing packages. An install checks
// the manifest with the launcher's own loader and refusals, copies the
// payload and the manifest into the registry's own tree
// (REGISTRY/packages/ID/STAMP/{manifest.toml,payload}) so the package no
// longer depends on the directory it came from, then points the registry
// entry at the copy. The copy is made under a temporary name and renamed
// into place before the registry changes, and older copies of the package
// go only after the registry no longer names them: a launch, or a crash at
// any point, sees the old package or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_error.hpp"
#include "install/locations.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/package/registry.hpp"

namespace vesk::install {

// The checks an install makes before copying anything: the manifest loads,
// its id is reverse-DNS, it declares no [sandbox.fs] lists, and every
// program its entrypoint names is a relative path inside `payload` that
// exists there (a regular file must be executable).
std::expected<package::Manifest, InstallError> check_package(const std::filesystem::path& manifest_path,
                                                             const std::filesystem::path& payload);

struct InstallOutcome {
  package::InstalledPackage entry;  // as written to the registry
  std::filesystem::path registry_dir;
  bool replaced = false;  // an earlier entry of the id was replaced
};

// Installs the package of `manifest_path` and `payload` into the registry of `scope`.
std::expected<InstallOutcome, InstallError> install_package(const std::filesystem::path& manifest_path,
                                                            const std::filesystem::path& payload, Scope scope,
                                                            const InstallEnv& env);

struct RemoveOutcome {
  std::filesystem::path registry_dir;
  bool payload_removed = false;                     // false: the entry named a payload outside the installer's tree
  std::vector<std::filesystem::path> data_removed;  // per-room state directories removed
};

// Removes the entry of `id` from the registry of `scope`, the copied payload
// when it lies in the installer's tree, and with `delete_data` the
// package's state directories in every room of the current user.
std::expected<RemoveOutcome, InstallError> remove_package(std::string_view id, Scope scope, bool delete_data,
                                                          const InstallEnv& env);

struct ListedPackage {
  package::InstalledPackage entry;
  Scope scope;
  bool shadowed = false;  // a system entry the user registry overrides
};

// The entries of one registry, or of both (system first) when `scope` is none.
std::expected<std::vector<ListedPackage>, InstallError> list_packages(std::optional<Scope> scope,
                                                                      const InstallEnv& env);

struct PackageInfo {
  package::InstalledPackage entry;
  Scope scope;
  package::Manifest manifest;
};

// The package the launcher would start for `id` (user entry first) and its manifest.
std::expected<PackageInfo, InstallError> package_info(std::string_view id, const InstallEnv& env);

// The text of `list` and `info`, as aligned lines or as one JSON value.
std::string render_list(const std::vector<ListedPackage>& packages, bool json);
std::string render_info(const PackageInfo& info, bool json);

}  // namespace vesk::install
