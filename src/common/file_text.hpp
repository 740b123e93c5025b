// Reading a whole file of outside input as UTF-8 text or as bytes, through
// the bounded reader (regular files only, at most 1 MiB), with errors in the
// system's text form.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk {

// The whole content of `path`; the error is a system error text
// ("... (os error N)"), "not a regular file", "larger than 1048576 bytes" or
// "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// The whole content of `path` as bytes; the error is the errno value (EINVAL
// for a file that is not regular, EFBIG for one larger than 1 MiB).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace vesk
