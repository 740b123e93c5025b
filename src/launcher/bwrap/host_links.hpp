// Files that may be symbolic links on the host, bound into a sandbox whose
// trees are read-only.
//
// bwrap cannot mount onto a destination that is a symbolic link inside a
// read-only tree bind ("Can't create file at ..."): Debian's
// /lib64/ld-linux-x86-64.so.2 is an absolute link, and so are vendor GPU
// manifests installed through alternatives. Such a file is bound at the file
// it resolves to instead; the link itself stays visible through the tree and
// leads there inside the sandbox as it does on the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/bwrap/sandbox_command.hpp"

namespace vesk::bwrap {

// Follows `path` on the host while it is a symbolic link and returns the
// first path that is not one, in lexically normal form. Nothing when the
// path does not exist, a link cannot be read, or the chain is longer than 40.
std::optional<std::string> resolve_host_links(const std::filesystem::path& path);

// Appends `option` with the file `path` resolves to as both source and
// destination; returns that path. Nothing is appended, and nothing is
// returned, when `path` does not resolve.
std::optional<std::string> push_resolved_bind(SandboxCommand& command, std::string_view option,
                                              const std::filesystem::path& path);

}  // namespace vesk::bwrap
