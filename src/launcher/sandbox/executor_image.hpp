// Where the in-sandbox executor's own small image lies. The launcher binds it
// at /vesk-launcher (instead of its own, larger image) and bwrap starts it
// there as "/vesk-launcher __sandbox-exec ...". It is found beside the
// launcher's executable, never through PATH or the environment: whoever can
// replace it can run code in every sandbox, so it must come from the same
// place as the launcher itself.
//   installed tree: <prefix>/bin/vesk-launcher, <prefix>/libexec/vesk/vesk-sandbox-exec
//   build tree:     <build>/src/vesk-launcher,  <build>/src/vesk-sandbox-exec
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "launcher/launch_error.hpp"

namespace vesk::sandbox {

inline constexpr std::string_view EXECUTOR_IMAGE_NAME = "vesk-sandbox-exec";
// The installed image's directory, relative to the launcher's directory.
inline constexpr std::string_view EXECUTOR_IMAGE_LIBEXEC_DIR = "../libexec/vesk";

// The places looked at for `launcher_exe` (the launcher's executable path), in
// order: the installed tree's libexec directory, then the launcher's own
// directory.
std::vector<std::filesystem::path> executor_image_candidates(const std::filesystem::path& launcher_exe);

// The first candidate that is a regular file we may execute; otherwise the
// I/O launch error naming every path looked at.
std::expected<std::filesystem::path, LaunchError> find_executor_image(const std::filesystem::path& launcher_exe);

// find_executor_image for the running launcher (/proc/self/exe); the I/O
// launch error "current_exe: ..." when its path cannot be read.
std::expected<std::filesystem::path, LaunchError> own_executor_image();

}  // namespace vesk::sandbox
