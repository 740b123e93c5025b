// The creatability walk; see dir_check.hpp.
#include "common/dir_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

std::expected<void, int> check_directories_creatable(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  std::filesystem::path parent;
  bool last_was_directory = true;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    if (!last_was_directory) return std::unexpected(ENOTDIR);
    parent = partial;
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      last_was_directory = S_ISDIR(st.st_mode);
      continue;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    // The first missing component: whatever is below it is ours to make once
    // this one can be made.
    const std::filesystem::path where = parent.empty() ? std::filesystem::path(".") : parent;
    if (::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::unexpected(errno);
    return {};
  }
  return {};
}

}  // namespace vesk
