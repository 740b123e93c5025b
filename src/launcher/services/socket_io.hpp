// Unix stream sockets for the service connections: connect, send everything,
// receive an exact count. Descriptors are close-on-exec; sends never raise
// SIGPIPE; interrupted calls are retried. Errors are errno values (ENODATA
// for an end of stream before the count was reached).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vesk::services {

// A stream socket connected to `path` (ENAMETOOLONG when the path does not fit).
std::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path);

// Sends all of `bytes` on the socket `fd`.
std::expected<void, int> send_all(int fd, std::string_view bytes);

// Receives exactly `size` bytes from `fd` into `out`.
std::expected<void, int> recv_exact(int fd, void* out, std::size_t size);

}  // namespace vesk::services
