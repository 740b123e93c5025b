// The directory is created, then judged through a descriptor opened with
// O_NOFOLLOW: whatever was at the name before (a link, a file, another
// user's directory) is refused rather than used, and the mode is set on the
// directory that was checked, not on whatever the name points to later.
#include "common/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

namespace {

std::unexpected<PrivateDirError> failed(PrivateDirError::Step step, int err) {
  return std::unexpected(PrivateDirError{step, err});
}

}  // namespace

std::expected<UniqueFd, PrivateDirError> make_private_dir(const std::filesystem::path& dir, ParentDirs parents) {
  using Step = PrivateDirError::Step;
  if (parents == ParentDirs::Create) {
    std::filesystem::path partial;
    for (const auto& part : dir.parent_path()) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failed(Step::Create, errno);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(Step::Create, errno);

  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link or anything but a directory at the name. With O_DIRECTORY the
    // kernel reports a link as ENOTDIR too; say ELOOP for a link.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return failed(Step::NotSafe, link ? ELOOP : ENOTDIR);
    }
    return failed(Step::Inspect, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(Step::Inspect, errno);
  if (!S_ISDIR(st.st_mode)) return failed(Step::NotSafe, ENOTDIR);
  // Another user's directory could be read or replaced by its owner.
  if (st.st_uid != ::geteuid()) return failed(Step::NotSafe, EPERM);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return failed(Step::Secure, errno);
  return fd;
}

}  // namespace vesk
