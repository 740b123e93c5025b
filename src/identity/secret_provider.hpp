// Secret providers: where the key material of a secured identity lives.
//
// `SecretServiceProvider` keeps each secret in the desktop Secret Service
// through the `secret-tool` command (as lowercase hexadecimal text on its
// standard input, never on a command line); `FileSecretProvider` keeps it as
// a private file in the identity store's `secrets/` directory, for systems
// without a Secret Service.
//
// Threats handled here: a locator is checked before any command runs or file
// is touched; `secret-tool` is resolved once to an absolute path from the
// absolute PATH entries (an empty or relative entry would otherwise run a
// program planted in the current directory and hand it the key); key files
// are opened without following links or blocking and checked on the
// descriptor; a key file is written to a temporary file and linked into place
// only once complete, so a crash or a full disk never leaves a torn entry that
// would lock the user out; `store` says whether it created the entry, so a
// rollback never deletes a key that was there before; a `secret-tool` that
// exits early yields an error, not SIGPIPE. Every buffer that held a secret
// or its hexadecimal text is wiped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "identity/record.hpp"
#include "identity/secret_buffer.hpp"

namespace vesk::identity {

inline constexpr std::string_view SECRET_SERVICE_BACKEND = "secret-service-v1";
inline constexpr std::string_view FILE_BACKEND = "broker-file-v1";
inline constexpr std::string_view TPM_BACKEND = "tpm2-sealed-v1";

// Largest valid secret: a device-share envelope with two 64 KiB packages.
inline constexpr std::size_t MAX_SECRET_SIZE = 16 + 2 * 65'536;

// What `store` did.
enum class StoreOutcome {
  Created,         // the entry is new: a rollback may remove it
  AlreadyPresent,  // the same secret was already stored: leave it alone
};

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  // True when secrets live in plain files in the identity store.
  virtual bool is_file_fallback() const = 0;
  // The identifier written into SecretReference.backend.
  virtual std::string_view backend_name() const = 0;
  // Keeps `secret` under `locator`. An entry that exists with the same bytes
  // is AlreadyPresent; with different bytes, already exists "a different key
  // already uses this identity locator".
  virtual std::expected<StoreOutcome, IoError> store(std::string_view locator,
                                                     std::span<const std::uint8_t> secret) = 0;
  virtual std::expected<SecretBuffer, IoError> load(std::string_view locator) = 0;
  virtual std::expected<void, IoError> remove(std::string_view locator) = 0;
};

// Succeeds for exactly 64 ASCII hexadecimal digits of either case; else
// invalid input "invalid identity secret locator".
std::expected<void, IoError> validate_locator(std::string_view locator);

// The first regular file `<entry>/secret-tool` for the absolute entries of
// `path_value` (a PATH value), in order.
std::optional<std::filesystem::path> find_secret_tool(const std::optional<std::string>& path_value);

class SecretServiceProvider final : public SecretProvider {
 public:
  // Runs `program` (absolute; when absent, every operation fails as a
  // program that cannot be started: not found).
  explicit SecretServiceProvider(std::optional<std::filesystem::path> program) : program_(std::move(program)) {}
  bool is_file_fallback() const override { return false; }
  std::string_view backend_name() const override { return SECRET_SERVICE_BACKEND; }
  std::expected<StoreOutcome, IoError> store(std::string_view locator, std::span<const std::uint8_t> secret) override;
  std::expected<SecretBuffer, IoError> load(std::string_view locator) override;
  std::expected<void, IoError> remove(std::string_view locator) override;

 private:
  std::optional<std::filesystem::path> program_;
};

class FileSecretProvider final : public SecretProvider {
 public:
  // Secrets live in `dir` (`<store root>/secrets`), one `<locator>.key` each.
  explicit FileSecretProvider(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bool is_file_fallback() const override { return true; }
  std::string_view backend_name() const override { return FILE_BACKEND; }
  std::expected<StoreOutcome, IoError> store(std::string_view locator, std::span<const std::uint8_t> secret) override;
  std::expected<SecretBuffer, IoError> load(std::string_view locator) override;
  std::expected<void, IoError> remove(std::string_view locator) override;

 private:
  std::filesystem::path dir_;
};

// The provider a version-2 record in `record_dir` names. `path_value` is the
// PATH used to find `secret-tool`.
std::expected<std::unique_ptr<SecretProvider>, IoError> provider_for_backend(
    const std::filesystem::path& record_dir, const SecretReference& ref, const std::optional<std::string>& path_value);

// The provider the securing step tries first: the Secret Service when
// `secret-tool` is found on `path_value`, else the file fallback in
// `<root>/secrets`.
std::unique_ptr<SecretProvider> default_provider(const std::filesystem::path& root,
                                                 const std::optional<std::string>& path_value);

}  // namespace vesk::identity
