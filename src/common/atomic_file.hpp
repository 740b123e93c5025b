// Replacing a file so that readers see either the old content or the new one,
// never a part: the data goes to a fresh temporary file in the same directory,
// reaches the disk, and is renamed over the final name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/fd_io.hpp"

namespace vesk {

// Writes `data` as the file `name` (one path component) in the directory
// `dirfd` with exactly the permission bits `mode` (the umask does not apply):
// a new temporary file created exclusively without following links, written,
// fsync'd, renamed onto `name`, then the directory fsync'd. On failure the
// temporary file is gone and `name` is untouched, unless only the final
// directory fsync failed (the new file is then in place). A `name` that is
// empty, ".", ".." or holds "/" is EINVAL.
[[nodiscard]] std::expected<void, FdError> write_file_atomically(int dirfd, std::string_view name,
                                                                 std::string_view data, mode_t mode);

// Whether a failed fsync of the directory, after the rename, is an error.
enum class DirectorySync {
  Required,    // reported (the new file is in place all the same)
  BestEffort,  // ignored: the write counts as done once the rename is
};

// write_file_atomically through the temporary file `temp_name` (one path
// component) that a file format fixes: created exclusively, so an existing
// one is EEXIST and never written through or retried; removed on failure.
// The directory fsync follows `sync`.
[[nodiscard]] std::expected<void, FdError> write_file_atomically_as(int dirfd, std::string_view name,
                                                                    std::string_view temp_name, std::string_view data,
                                                                    mode_t mode, DirectorySync sync);

// write_file_atomically for the file at `path`, in the directory that holds it
// (links on the way to that directory are followed).
[[nodiscard]] std::expected<void, FdError> write_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view data, mode_t mode);

}  // namespace vesk
