// Reading a whole file as UTF-8 text, with errors in the system's text form.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk {

// The whole content of `path`; the error is a system error text
// ("... (os error N)") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// The whole content of `path` as bytes; the error is the errno value.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace vesk
