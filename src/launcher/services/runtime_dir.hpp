// The user's runtime directory: XDG_RUNTIME_DIR when it holds an absolute
// path, else /run/user/<euid>. An empty or relative value counts as unset, as
// the base-directory rules say: otherwise the service sockets and the grants
// directory would be looked up relative to whatever the current directory is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::services {

std::filesystem::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir, uid_t euid);

// runtime_dir with this process's XDG_RUNTIME_DIR (raw bytes) and effective user id.
std::filesystem::path process_runtime_dir();

}  // namespace vesk::services
