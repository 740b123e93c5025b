// The host-library fallback for packages without a runtime bundle: bind the
// host's own loader and core C library files into the sandbox. A mounted
// runtime bundle supersedes it (the switch is then ignored, and a log event
// says so).
//
// The system read profile already binds /lib, /lib64, /usr/lib and /usr/lib64
// as whole read-only trees, so these binds matter mostly for the Landlock
// plan, which admits every listed file that exists. A file that is a symbolic
// link on the host (Debian's /lib64/ld-linux-x86-64.so.2 is an absolute one)
// is not bound: bwrap can not mount over a link inside a read-only tree bind
// ("Can't create file at ..."), and the tree bind already shows the link.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "launcher/bwrap/profile.hpp"
#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::runtime {

// Whether the runtime step mounted a bundle for this launch.
enum class BundleMount { None, Mounted };

// The fallback step. With `minimal_libs` off: nothing. With a bundle mounted:
// an INFO event on "launcher::run" and nothing else. Otherwise, as one splice,
// a "--ro-bind" of each entry of bwrap::MINIMAL_HOST_LIBS that exists under
// `host_root` (following links) and is not itself a symbolic link, at its
// path in the sandbox. Returns the sandbox paths of every entry that exists,
// bound or not, for the Landlock plan. Fails only with LostEntrypointToken,
// when there are binds to add and `command` is empty.
std::expected<std::vector<std::filesystem::path>, LaunchError> bind_minimal_host_libs(
    bwrap::SandboxCommand& command, bool minimal_libs, BundleMount bundle,
    const std::filesystem::path& host_root = "/");

}  // namespace vesk::runtime
