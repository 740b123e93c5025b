// Finding the executor image beside the launcher; see executor_image.hpp.
#include "launcher/sandbox/executor_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/sys_error.hpp"
#include "common/utf8.hpp"

namespace vesk::sandbox {

// Example: launcher /opt/v/bin/vesk-launcher gives /opt/v/libexec/vesk/vesk-sandbox-exec (the ".."
// folded by lexically_normal), then /opt/v/bin/vesk-sandbox-exec.
std::vector<std::filesystem::path> executor_image_candidates(const std::filesystem::path& launcher_exe) {
  const std::filesystem::path dir = launcher_exe.parent_path();
  return {(dir / EXECUTOR_IMAGE_LIBEXEC_DIR / EXECUTOR_IMAGE_NAME).lexically_normal(), dir / EXECUTOR_IMAGE_NAME};
}

std::expected<std::filesystem::path, LaunchError> find_executor_image(const std::filesystem::path& launcher_exe) {
  const auto candidates = executor_image_candidates(launcher_exe);
  for (const auto& path : candidates) {
    // stat follows symbolic links, so a link to a regular file qualifies; faccessat with
    // AT_EACCESS checks execute permission against the effective ids, and the first candidate
    // passing both checks wins.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) {
      return path;
    }
  }
  // Reached only when no candidate passed, so the message lists every candidate in search order.
  std::string looked;
  for (const auto& path : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += display_path(path);
  }
  return std::unexpected(LaunchError::io("the sandbox executor " + std::string(EXECUTOR_IMAGE_NAME) +
                                         " is missing beside the launcher (looked for " + looked + ")"));
}

std::expected<std::filesystem::path, LaunchError> own_executor_image() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(LaunchError::io("current_exe: " + sys_error_text(errno)));
  return find_executor_image(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace vesk::sandbox
