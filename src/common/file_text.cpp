// Whole-file reads of outside input on top of read_file_bounded, mapping its
// errors onto the two forms callers print: a text, or an errno value.
#include "common/file_text.hpp"

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/utf8.hpp"

namespace vesk {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_file_bounded(path);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case FdError::Kind::NotRegularFile:
      return std::unexpected(EINVAL);
    case FdError::Kind::TooLarge:
      return std::unexpected(EFBIG);
    default:
      return std::unexpected(bytes.error().err != 0 ? bytes.error().err : EIO);
  }
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bounded(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace vesk
