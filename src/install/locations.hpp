// Where vesk-install reads and writes: the package registries, the runtime
// bundle roots, the publisher trust list and the signing key. Each place is
// found through the launcher's own lookup over the same variables, so what
// the installer writes is what the launcher reads; only the key is the
// installer's own (the launcher never signs).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "install/install_error.hpp"
#include "launcher/package/registry.hpp"
#include "launcher/runtime/runtime_bundle.hpp"

namespace vesk::install {

// Whose installation: the current user's, or the system's (root only).
enum class Scope { User, System };

inline constexpr const char* SYSTEM_KEY_FILE = "/etc/vesk/runtime-signing.key";

// The environment values the lookups read; production fills it with from_process().
struct InstallEnv {
  package::RegistryEnv registry;
  runtime::BundleRoots bundles;
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> home;             // HOME
  std::filesystem::path system_key_file = SYSTEM_KEY_FILE;

  static InstallEnv from_process();
};

// The registry directory of `scope`: the launcher's user or system registry
// directory; an error when there is none (no HOME, or VESK_APPS_DATA_DIR set
// without VESK_APPS_SYSTEM_DIR, which makes the launcher skip the system one).
std::expected<std::filesystem::path, InstallError> registry_dir(Scope scope, const InstallEnv& env);

// The bundle root of `scope`: the launcher's user bundle root, or /usr/lib/vesk-runtime.
std::expected<std::filesystem::path, InstallError> bundle_root(Scope scope, const InstallEnv& env);

// The trusted publishers file the launcher reads.
std::filesystem::path trust_list_path(const InstallEnv& env);

// The publisher key of `scope`: XDG_CONFIG_HOME (when absolute), else
// HOME/.config, joined with "vesk/runtime-signing.key" for a user; the
// root-only SYSTEM_KEY_FILE for the system.
std::expected<std::filesystem::path, InstallError> key_path(Scope scope, const InstallEnv& env);

// Refuses a system scope unless the effective user is root.
std::expected<void, InstallError> require_scope_allowed(Scope scope);

}  // namespace vesk::install
