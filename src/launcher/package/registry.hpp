// The installed-package registry: `registry.toml` files written by the
// installer, one system-wide and one per user; the user's entries override the
// system's entry by entry. Read anew for every lookup.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::package {

struct InstalledPackage {
  std::string id;
  std::filesystem::path manifest_path;
  std::filesystem::path payload_root;
};

struct RegistryError {
  enum class Kind { NoUserDir, Read, Parse };
  Kind kind;
  std::string path;    // Read: the registry file (display text)
  std::string detail;  // Read: system error text; Parse: the reader's message

  std::string message() const;
};

// The variables that place the registries; each is the raw value when set.
struct RegistryEnv {
  std::optional<std::string> apps_system_dir;  // VESK_APPS_SYSTEM_DIR
  std::optional<std::string> apps_data_dir;    // VESK_APPS_DATA_DIR
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> home;             // HOME

  static RegistryEnv from_process();
};

// The entries of registry text in file order (a Parse error when malformed).
std::expected<std::vector<InstalledPackage>, RegistryError> parse_registry(std::string_view text);

// The entries of `dir`/registry.toml in file order; a file whose metadata
// cannot be read is an empty registry.
std::expected<std::vector<InstalledPackage>, RegistryError> read_registry(const std::filesystem::path& dir);

// The registry the lookup searches: `system` with each `user` entry
// replacing the first entry of its id in place, or added at the end when
// the id is new (so the last user entry of an id wins).
std::vector<InstalledPackage> merge_registries(std::vector<InstalledPackage> system,
                                               std::vector<InstalledPackage> user);

// The system registry directory, if any, and the user registry directory.
std::optional<std::filesystem::path> system_registry_dir(const RegistryEnv& env);
std::optional<std::filesystem::path> user_registry_dir(const RegistryEnv& env);

// The entry whose id equals `id` byte for byte; nothing when not installed.
std::expected<std::optional<InstalledPackage>, RegistryError> lookup_package(std::string_view id,
                                                                             const RegistryEnv& env);
std::expected<std::optional<InstalledPackage>, RegistryError> lookup_package(std::string_view id);

}  // namespace vesk::package
