/*
 * Resolves where the installer reads and writes for each scope. Registry and bundle-root lookups
 * go through the launcher's own functions over an InstallEnv snapshot of the environment, and
 * their failures become InstallError messages. from_process fills that snapshot once, and the path
 * functions read only it, so a hand-built InstallEnv works the same way. require_scope_allowed is
 * the one check made against the running process instead of the snapshot.
 */
#include "install/locations.hpp"

#include <unistd.h>

#include "common/env.hpp"
#include "common/utf8.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

InstallEnv InstallEnv::from_process() {
  InstallEnv env;
  env.registry = package::RegistryEnv::from_process();
  env.bundles = runtime::BundleRoots::from_process();
  // An unset variable stays nullopt, which is not the same as one set to an empty string; key_path
  // treats both as unusable.
  env.xdg_config_home = env::raw("XDG_CONFIG_HOME");
  env.home = env::raw("HOME");
  return env;
}

std::expected<fs::path, InstallError> registry_dir(Scope scope, const InstallEnv& env) {
  if (scope == Scope::System) {
    auto dir = package::system_registry_dir(env.registry);
    if (!dir) {
      return std::unexpected(InstallError::of(
          "no system registry: VESK_APPS_DATA_DIR is set without VESK_APPS_SYSTEM_DIR, so the launcher reads only "
          "the user registry"));
    }
    return *dir;
  }
  auto dir = package::user_registry_dir(env.registry);
  if (!dir)
    return std::unexpected(
        InstallError::of(package::RegistryError{package::RegistryError::Kind::NoUserDir, "", ""}.message()));
  return *dir;
}

std::expected<fs::path, InstallError> bundle_root(Scope scope, const InstallEnv& env) {
  // The system root is returned as it is, so a System scope never fails here.
  if (scope == Scope::System) return env.bundles.system_root;
  auto root = runtime::user_bundle_root(env.bundles);
  if (!root) return std::unexpected(InstallError::of(root.error().message()));
  return *root;
}

fs::path trust_list_path(const InstallEnv& env) {
  return runtime::trusted_publishers_path(env.bundles);
}

std::expected<fs::path, InstallError> key_path(Scope scope, const InstallEnv& env) {
  if (scope == Scope::System) return env.system_key_file;
  fs::path config;
  // Only an absolute XDG_CONFIG_HOME counts; a relative one falls through to HOME. For example,
  // XDG_CONFIG_HOME=cfg with HOME=/home/a gives /home/a/.config/vesk/runtime-signing.key.
  if (env.xdg_config_home && !env.xdg_config_home->empty() && env.xdg_config_home->front() == '/') {
    config = *env.xdg_config_home;
  } else if (env.home && !env.home->empty() && env.home->front() == '/') {
    config = fs::path(*env.home) / ".config";
  } else {
    return std::unexpected(InstallError::of("HOME / XDG_CONFIG_HOME not set — cannot locate the signing key"));
  }
  return config / "vesk" / "runtime-signing.key";
}

std::expected<void, InstallError> require_scope_allowed(Scope scope) {
  if (scope == Scope::System && ::geteuid() != 0) {
    return std::unexpected(
        InstallError::of("--system needs root: the system registry, bundles and trust list are root's"));
  }
  return {};
}

}  // namespace vesk::install
