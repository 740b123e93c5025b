// Filesystem grants: the binds for the paths the user granted and the two
// notices that tell the app where the user's home and workspace roots are.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/permissions/capabilities.hpp"

namespace vesk::permissions {

// True when `path` equals `base` or lies below it, compared by components.
bool path_at_or_below(std::string_view path, std::string_view base);

// "--ro-bind-try" for each ro path; "--dev-bind-try" for rw paths at or below
// /dev, "--bind-try" for the other rw paths.
void add_granted_binds(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps);

// Sets VESK_USER_HOME when `home` is covered by a grant; returns what it announced.
std::optional<std::string> announce_user_home(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps,
                                              const std::optional<std::string>& home);

// Sets VESK_WORKSPACE_ROOTS to the granted pieces of `roots` (":"-separated).
std::optional<std::string> announce_workspace_roots(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps,
                                                    const std::optional<std::string>& roots);

// The grants step as one splice: the per-app directory's binds
// (`app_dir_binds`) and the notices for `home` and `workspace_roots`. The
// granted paths themselves are bound by the base command.
std::expected<void, LaunchError> splice_grants(bwrap::SandboxCommand& command, const std::filesystem::path& app_dir,
                                               const WorkspaceCapabilities& caps,
                                               const std::optional<std::string>& home,
                                               const std::optional<std::string>& workspace_roots);

}  // namespace vesk::permissions
