/*
 * Picks the per-user runtime directory, falling back to /run/user/<euid> when XDG_RUNTIME_DIR is
 * missing, empty or relative.
 */
#include "launcher/services/runtime_dir.hpp"

#include <unistd.h>

#include "common/env.hpp"

namespace vesk::services {

std::filesystem::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir, uid_t euid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') return *xdg_runtime_dir;
  // With euid 1000 and no usable value, this gives "/run/user/1000".
  return "/run/user/" + std::to_string(euid);
}

std::filesystem::path process_runtime_dir() {
  return runtime_dir(env::raw("XDG_RUNTIME_DIR"), ::geteuid());
}

}  // namespace vesk::services
