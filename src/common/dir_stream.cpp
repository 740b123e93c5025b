// Directory streams over descriptors: fdopendir takes over a descriptor opened
// here (never the caller's), and closedir closes it with the stream.
#include "common/dir_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace vesk {

// Callers pass the openat result directly, so fd < 0 means that open failed and errno still holds
// its error; if fdopendir fails, no stream owns the descriptor yet, so it is closed here.
std::expected<DirStream, int> DirStream::adopt(int fd) {
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return DirStream(dir);
}

std::expected<DirStream, int> DirStream::from_fd(int dirfd) {
  return adopt(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::expected<DirStream, int> DirStream::open_at(int dirfd, const std::string& name) {
  return adopt(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DirStream::DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

// The self-check keeps self-assignment from closing the very stream it would then hold.
DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirStream::~DirStream() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::expected<std::optional<DirEntry>, int> DirStream::next() {
  if (dir_ == nullptr) return std::unexpected(EBADF);
  for (;;) {
    // readdir returns null both at the end and on error; only a nonzero errno after the call marks
    // the error, so it must be cleared first.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<DirEntry>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return DirEntry{std::string(name), entry->d_type};
  }
}

std::expected<unsigned char, int> DirStream::type_of(const DirEntry& entry) const {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link report DT_LNK, as d_type would, rather than its target's
  // type.
  if (::fstatat(fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return static_cast<unsigned char>(IFTODT(st.st_mode));
}

int DirStream::fd() const noexcept {
  // -1 for a moved-from stream.
  return dir_ != nullptr ? ::dirfd(dir_) : -1;
}

}  // namespace vesk
