// The publisher trust list the launcher reads (one Ed25519 public key in hex
// per line; blank lines and "#" lines skipped). Changes are made under a
// lock on the directory that holds it and written atomically; lines the
// installer does not touch (comments, other keys) stay as they were.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_error.hpp"

namespace vesk::install {

// `key_hex` as stored: 64 hex digits of a valid Ed25519 point, lower-cased;
// an error saying what is wrong otherwise.
std::expected<std::string, InstallError> normalise_publisher_key(std::string_view key_hex);

// Adds `key_hex` to the list at `path` (created 0644 with its directory when
// missing); false when it was already there (compared ASCII case-insensitively).
std::expected<bool, InstallError> trust_add(const std::filesystem::path& path, std::string_view key_hex);

// Removes every line holding `key_hex`; false when none did.
std::expected<bool, InstallError> trust_remove(const std::filesystem::path& path, std::string_view key_hex);

// The keys the launcher reads from `path` (empty when there is no list).
std::vector<std::string> trust_list(const std::filesystem::path& path);

}  // namespace vesk::install
