#include "common/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(sys_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace vesk
