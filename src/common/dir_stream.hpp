// DirStream: the one owner of a directory stream (DIR*). It reads a directory
// through a descriptor of its own, skips "." and "..", and reports read
// errors as errno values instead of ending the listing silently.
#pragma once

#include <dirent.h>

#include <expected>
#include <optional>
#include <string>

namespace vesk {

// One directory entry: its name and its d_type (DT_REG, DT_DIR, DT_LNK, ...;
// DT_UNKNOWN when the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class DirStream {
 public:
  // Lists the directory `dirfd` refers to through a new open file description
  // of it, so the caller's descriptor and its position stay untouched.
  static std::expected<DirStream, int> from_fd(int dirfd);

  // Opens the directory `name` below `dirfd` (AT_FDCWD for the working
  // directory) without following a link in its last component.
  static std::expected<DirStream, int> open_at(int dirfd, const std::string& name);

  DirStream(DirStream&& other) noexcept;
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  // The next entry other than "." and ".."; nothing at the end of the
  // directory; the errno value when reading fails.
  std::expected<std::optional<DirEntry>, int> next();

  // The type of `entry` (a DT_* value): its d_type, or, when that is
  // DT_UNKNOWN, the type lstat-style fstatat reports for it.
  std::expected<unsigned char, int> type_of(const DirEntry& entry) const;

  // The stream's directory descriptor, for *at calls on its entries; owned by
  // the stream.
  int fd() const noexcept;

 private:
  explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
  // Takes over the descriptor `fd` (closing it on failure); errno when fd < 0.
  static std::expected<DirStream, int> adopt(int fd);

  DIR* dir_ = nullptr;
};

}  // namespace vesk
