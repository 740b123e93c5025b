// The identity store: the per-user directory that holds identity records
// (`<id>.json`), the active-identity selector (`active`), the lifecycle lock
// (`.identity.lock`) and the file fallback's secrets (`secrets/`).
//
// The store lives in the user's configuration directory, which other
// programs of the user can write to, so every file is opened without
// following links and checked on the open descriptor (regular file, the
// user's, no group or other bits); a selector that fails the check is
// ignored rather than trusted. Writers serialise on the lifecycle lock;
// readers rely on records being replaced by an atomic rename.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"

namespace vesk::identity {

inline constexpr std::string_view DEFAULT_IDENTITY_ID = "primary";

// The store root from the given XDG_CONFIG_HOME and HOME values (raw bytes,
// absent when unset): `$XDG_CONFIG_HOME/vesk/identity` when that is absolute,
// else `$HOME/.config/vesk/identity` when HOME is absolute, else not found.
std::expected<std::filesystem::path, IoError> identity_root(const std::optional<std::string>& xdg_config_home,
                                                            const std::optional<std::string>& home);
// The same, from the process environment.
std::expected<std::filesystem::path, IoError> identity_root_from_env();

// Succeeds for 1 to 64 bytes: a lowercase letter, then lowercase letters,
// digits, '_' or '-'; otherwise invalid input.
std::expected<void, IoError> validate_id(std::string_view id);

// `<root>/<id>.json`.
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view id);

// The record of the identity the `active` selector names (or of "primary"
// when the selector is missing or unusable), when it is a regular file.
std::optional<std::filesystem::path> active_record_path(const std::filesystem::path& root);

// Holds the store's exclusive lifecycle lock; unlocks and closes on release.
class IdentityLifecycleLock {
 public:
  explicit IdentityLifecycleLock(UniqueFd fd) : fd_(std::move(fd)) {}
  IdentityLifecycleLock(IdentityLifecycleLock&&) noexcept = default;
  IdentityLifecycleLock& operator=(IdentityLifecycleLock&&) noexcept;
  ~IdentityLifecycleLock();

 private:
  UniqueFd fd_;
};

// Creates the root (mode 0700, checked to be the user's real directory),
// opens or creates the private lock file and waits for its exclusive lock.
[[nodiscard]] std::expected<IdentityLifecycleLock, IoError> acquire_lifecycle_lock(const std::filesystem::path& root);

// Replaces the file at `path` with `bytes` so that readers see either the old
// or the new content: exclusive temporary file `.<name>.<pid>.<n>.tmp` in the
// same directory (mode 0600), write, fsync, rename, fsync of the directory.
// On failure the temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, IoError> write_atomically(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace vesk::identity
