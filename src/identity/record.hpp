// Identity records: the JSON file that describes one identity of the user,
// its strict reading and its exact written form.
//
// A record names the Ed25519 key the identity signs as and either carries
// the key material inline (schema version 1) or a reference to the secret
// provider holding it (version 2, "secured"). Records are outside input
// planted in the user's configuration directory, so reading is strict: the
// file must be a private regular file of the user (opened without following
// links and without blocking, so a FIFO cannot hang the reader), at most
// 1 MiB, and well-formed JSON with every required key and no key twice.
// Key material read from a record only ever lives in SecretBuffers, and the
// file's bytes are wiped after parsing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "identity/secret_buffer.hpp"

namespace vesk::identity {

using PublicKey = std::array<std::uint8_t, 32>;

// Largest record file accepted.
inline constexpr std::size_t MAX_RECORD_SIZE = 1'048'576;

struct SecretReference {
  std::string backend;  // the provider's identifier, e.g. "broker-file-v1"
  std::string locator;  // 64 hexadecimal digits naming the secret there
};

struct SerializableIdentity {
  bool single_device = false;
  PublicKey group_public_key{};
  std::uint16_t threshold = 0;
  std::uint16_t total_shares = 0;
  std::uint16_t share_index = 0;
  SecretBuffer secret_bytes;
};

struct IdentityRecord {
  std::string display_name;
  std::array<std::uint8_t, 3> avatar_color{};
  SerializableIdentity threshold_identity;
  std::string created_at;
  std::uint32_t schema_version = 0;
  std::optional<SecretReference> secret_ref;
};

// The error of reading and validating records; message() is the user's text.
class IdentityError {
 public:
  enum class Kind {
    ReadFailed,            // wraps the I/O error
    MalformedJson,         // the parser's description
    UnknownSchemaVersion,  // the number
    NeedsHostSecretProvider,
    BadSecretLength,    // the byte count
    PublicKeyMismatch,  // derived key, claimed key
  };

  static IdentityError read_failed(IoError cause);
  static IdentityError malformed_json(std::string description);
  static IdentityError unknown_schema_version(std::uint32_t version);
  static IdentityError needs_host_secret_provider();
  static IdentityError bad_secret_length(std::size_t length);
  static IdentityError public_key_mismatch(const PublicKey& derived, const PublicKey& claimed);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  // The I/O-style form: ReadFailed keeps its cause's category; the others
  // are invalid data with message() as text.
  IoError to_io_error() const;

 private:
  IdentityError(Kind kind, std::string text, std::optional<IoError> cause = std::nullopt)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> cause_;
};

// Decodes record JSON (without the schema-version check). The error is the
// parser's description with line and column ("missing field `display_name`
// at line 3 column 1").
std::expected<IdentityRecord, std::string> parse_record(std::string_view json);

// Reads, checks and parses the record file at `path`: ReadFailed,
// MalformedJson or UnknownSchemaVersion.
std::expected<IdentityRecord, IdentityError> read_record(const std::filesystem::path& path);

// The record's written form: pretty-printed, two-space indent, keys in their
// fixed order, `secret_ref` left out when absent and `secret_bytes` when
// empty, no final newline. A buffer, since a version-1 record holds its key.
SecretBuffer serialize_record(const IdentityRecord& record);

// `key` as 64 lowercase hexadecimal digits.
std::string public_key_hex(const PublicKey& key);

}  // namespace vesk::identity
