// Writing a package registry (`registry.toml` in a registry directory) the
// way the launcher reads it. Every change happens under an exclusive lock on
// the directory's `.registry.lock`, starts from the file as the launcher
// parses it (a registry the launcher cannot read is left alone and named),
// and replaces the file atomically: a reader, or a crash at any point, sees
// the old registry or the new one, never a part. Keys and entries the
// installer does not know are kept as they were.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "install/install_error.hpp"
#include "launcher/package/registry.hpp"

namespace vesk::install {

// An exclusive lock on one registry directory, held until destroyed.
class RegistryLock {
 public:
  // Creates `dir` (and missing parents, mode 0755) when needed, then blocks
  // until the lock file in it is ours.
  static std::expected<RegistryLock, InstallError> acquire(const std::filesystem::path& dir);

 private:
  explicit RegistryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The entries of the registry in `dir` as the launcher reads them.
std::expected<std::vector<package::InstalledPackage>, InstallError> registry_entries(const std::filesystem::path& dir);

// The registry text of `dir` with `entry` in place of the first entry of its
// id (later entries of that id dropped), or appended when the id is new.
// The caller holds the lock.
std::expected<void, InstallError> put_registry_entry(const std::filesystem::path& dir,
                                                     const package::InstalledPackage& entry);

// Removes every entry of `id` from the registry of `dir`; false when there was none.
// The caller holds the lock.
std::expected<bool, InstallError> drop_registry_entry(const std::filesystem::path& dir, std::string_view id);

}  // namespace vesk::install
