// Reading and writing whole buffers through file descriptors, retrying
// interrupted calls, and the one bounded reader for files of outside input
// (manifests, registries, capability files, app lists, bundle.toml): regular
// files only, never larger than a cap, opened so that a FIFO or a device named
// in their place can neither block nor flood the reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

// The default cap of read_file_bounded: 1 MiB.
inline constexpr std::size_t MAX_INPUT_FILE_SIZE = 1024 * 1024;

// Why a read or write through a descriptor failed.
struct FdError {
  enum class Kind {
    System,          // a system call failed with `err`
    EndOfStream,     // the input ended before the buffer was full
    NotRegularFile,  // a file of input is a FIFO, device, socket, ...
    TooLarge,        // the input holds more than `limit` bytes
  };
  Kind kind = Kind::System;
  int err = 0;
  std::size_t limit = 0;

  static FdError system(int err) { return {Kind::System, err, 0}; }
  static FdError end_of_stream() { return {Kind::EndOfStream, 0, 0}; }
  static FdError not_regular_file() { return {Kind::NotRegularFile, 0, 0}; }
  static FdError too_large(std::size_t limit) { return {Kind::TooLarge, 0, limit}; }

  // System: "<strerror> (os error N)"; EndOfStream: "failed to fill whole
  // buffer"; NotRegularFile: "not a regular file"; TooLarge: "larger than N bytes".
  std::string message() const;
};

// Writes all of `data` to `fd`; a write that makes no progress is EIO.
[[nodiscard]] std::expected<void, FdError> write_all(int fd, std::string_view data);

// Writes all of `data` to `fd` starting at file position `offset`, leaving the
// descriptor's own offset where it was; no progress is EIO.
[[nodiscard]] std::expected<void, FdError> pwrite_all(int fd, std::string_view data, off_t offset);

// Fills all of `out` from `fd`; EndOfStream when the input ends first (the
// bytes read so far are in `out`).
[[nodiscard]] std::expected<void, FdError> read_exact(int fd, std::span<std::uint8_t> out);

// Everything `fd` yields until end of input; TooLarge as soon as it yields
// more than `max` bytes.
std::expected<std::string, FdError> read_all(int fd, std::size_t max);

// Whether the last component of a name may be a symbolic link.
enum class LinkRule { Follow, NoFollow };

// The whole content of the file at `path`, at most `max` bytes: a directory is
// the system error EISDIR, any other non-regular file NotRegularFile, a file
// larger than `max` (or growing past it while read) TooLarge.
std::expected<std::string, FdError> read_file_bounded(const std::filesystem::path& path,
                                                      std::size_t max = MAX_INPUT_FILE_SIZE);

// read_file_bounded for `name` relative to the directory descriptor `dirfd`,
// following a link in the last component only when `links` is Follow.
std::expected<std::string, FdError> read_file_bounded_at(int dirfd, const std::string& name,
                                                         std::size_t max = MAX_INPUT_FILE_SIZE,
                                                         LinkRule links = LinkRule::Follow);

// read_file_bounded for a descriptor the caller already opened (from its
// current offset); the same checks on what it refers to.
std::expected<std::string, FdError> read_open_file_bounded(int fd, std::size_t max = MAX_INPUT_FILE_SIZE);

}  // namespace vesk
