// Whole-buffer reads and writes with EINTR retries, and the bounded file
// reader. The reader opens with O_NONBLOCK so that opening a FIFO returns at
// once instead of waiting for a writer; fstat then refuses anything but a
// regular file before the first read, and the read loop asks for one byte
// more than the cap so a file that grows after fstat is caught too.
#include "common/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace vesk {

namespace {

constexpr int INPUT_OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::string FdError::message() const {
  switch (kind) {
    case Kind::System:
      return sys_error_text(err);
    case Kind::EndOfStream:
      return "failed to fill whole buffer";
    case Kind::NotRegularFile:
      return "not a regular file";
    case Kind::TooLarge:
      return "larger than " + std::to_string(limit) + " bytes";
  }
  return sys_error_text(err);
}

std::expected<void, FdError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    if (n == 0) return std::unexpected(FdError::system(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FdError> pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    if (n == 0) return std::unexpected(FdError::system(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<off_t>(n);
  }
  return {};
}

std::expected<void, FdError> read_exact(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    if (n == 0) return std::unexpected(FdError::end_of_stream());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, FdError> read_all(int fd, std::size_t max) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // Asking for one byte past the cap is enough to see the input is too large.
    const std::size_t room = max - out.size();
    const std::size_t want = room < buf.size() ? room + 1 : buf.size();
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > room) return std::unexpected(FdError::too_large(max));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, FdError> read_open_file_bounded(int fd, std::size_t max) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FdError::system(errno));
  // A directory keeps the system's own error, the one read(2) would give.
  if (S_ISDIR(st.st_mode)) return std::unexpected(FdError::system(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FdError::not_regular_file());
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max) {
    return std::unexpected(FdError::too_large(max));
  }
  // O_NONBLOCK has no effect on regular files; reads block as usual.
  return read_all(fd, max);
}

std::expected<std::string, FdError> read_file_bounded(const std::filesystem::path& path, std::size_t max) {
  UniqueFd fd(::open(path.c_str(), INPUT_OPEN_FLAGS));
  if (!fd) return std::unexpected(FdError::system(errno));
  return read_open_file_bounded(fd.get(), max);
}

std::expected<std::string, FdError> read_file_bounded_at(int dirfd, const std::string& name, std::size_t max,
                                                         LinkRule links) {
  const int flags = INPUT_OPEN_FLAGS | (links == LinkRule::NoFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) return std::unexpected(FdError::system(errno));
  return read_open_file_bounded(fd.get(), max);
}

}  // namespace vesk
