// Atomic replacement through a temporary file. The temporary name is
// "." + the final name (cut to 200 bytes) + "." + 16 random hex digits +
// ".tmp", created with O_EXCL|O_NOFOLLOW so that nothing planted under that
// name is ever written through; a name already taken is retried with new
// random digits.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/unique_fd.hpp"

namespace vesk {

namespace {

// A name already taken is retried with fresh random digits up to this many times; after that the
// write fails with EEXIST.
constexpr int MAX_NAME_ATTEMPTS = 64;
// Keeps the temporary name bounded however long the final name is: a 255-byte name gives 1 + 200 +
// 1 + 16 + 4 = 222 bytes.
constexpr std::size_t MAX_NAME_STEM = 200;

// Only a single entry directly inside dirfd passes; "." and ".." would name the directory itself
// or its parent.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<std::string, FdError> temporary_name(std::string_view name) {
  std::uint64_t random = 0;
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so this loops until all 8 bytes
  // are in; EINTR is retried and any other error is returned.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&random) + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FdError::system(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = ".";
  out += name.substr(0, MAX_NAME_STEM);
  out += '.';
  // Emits the 64 bits as 16 digits, lowest nibble first: a value ending in 0xab starts the digits
  // with "ba".
  for (int i = 0; i < 16; ++i, random >>= 4) out += DIGITS[random & 0xf];
  out += ".tmp";
  return out;
}

// Writes, syncs and renames the open temporary file `fd` (named `temp`).
std::expected<void, FdError> fill_and_rename(int dirfd, UniqueFd fd, const std::string& temp, const std::string& name,
                                             std::string_view data, mode_t mode) {
  // fchmod sets exactly `mode`, which the umask may have narrowed when openat created the file.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(FdError::system(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  // The data reaches the disk before the rename, so the final name is never left on a partly
  // written file.
  if (::fsync(fd.get()) != 0) return std::unexpected(FdError::system(errno));
  if (const int err = fd.close(); err != 0) return std::unexpected(FdError::system(err));
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return std::unexpected(FdError::system(errno));
  return {};
}

}  // namespace

std::expected<void, FdError> write_file_atomically(int dirfd, std::string_view name, std::string_view data,
                                                   mode_t mode) {
  if (!is_single_component(name)) return std::unexpected(FdError::system(EINVAL));
  const std::string final_name(name);
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    auto temp = temporary_name(name);
    if (!temp) return std::unexpected(temp.error());
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, so nothing
    // already under the name is opened.
    UniqueFd fd(::openat(dirfd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(FdError::system(errno));
    }
    // The rename is the last step of fill_and_rename, so on any failure here `name` still holds
    // its old file and only the temporary one is removed.
    if (auto done = fill_and_rename(dirfd, std::move(fd), *temp, final_name, data, mode & 07777); !done) {
      ::unlinkat(dirfd, temp->c_str(), 0);
      return done;
    }
    // This fsync makes the rename itself durable; if it fails, the new file is already in place.
    if (::fsync(dirfd) != 0) return std::unexpected(FdError::system(errno));
    return {};
  }
  return std::unexpected(FdError::system(EEXIST));
}

std::expected<void, FdError> write_file_atomically_as(int dirfd, std::string_view name, std::string_view temp_name,
                                                      std::string_view data, mode_t mode, DirectorySync sync) {
  if (!is_single_component(name) || !is_single_component(temp_name) || name == temp_name) {
    return std::unexpected(FdError::system(EINVAL));
  }
  const std::string final_name(name);
  const std::string temp(temp_name);
  UniqueFd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return std::unexpected(FdError::system(errno));
  if (auto done = fill_and_rename(dirfd, std::move(fd), temp, final_name, data, mode & 07777); !done) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return done;
  }
  // With DirectorySync::BestEffort a failed directory fsync is ignored and the write counts as
  // done.
  if (::fsync(dirfd) != 0 && sync == DirectorySync::Required) return std::unexpected(FdError::system(errno));
  return {};
}

std::expected<void, FdError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode) {
  // A bare file name has no parent path, so it is written in the current directory.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(FdError::system(errno));
  // A path ending in "/" has an empty filename(), which write_file_atomically rejects as EINVAL.
  return write_file_atomically(dir.get(), path.filename().native(), data, mode);
}

}  // namespace vesk
