// SigningIdentity: an identity loaded for signing, held in memory only.
//
// Built from a record and its secret (inline for version 1, from the secret
// provider for version 2): a single-device Ed25519 key whose derived public
// key must be the one the record claims, a threshold (FROST) share whose
// envelope must agree with the record, or no key at all (describe only).
// Key material lives in SecretBuffers and is wiped when the identity is
// dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "identity/frost_codec.hpp"
#include "identity/record.hpp"
#include "identity/secret_buffer.hpp"

namespace vesk::identity {

using Signature = std::array<std::uint8_t, 64>;

struct SingleDeviceKey {
  SecretBuffer seed;      // the 32-byte Ed25519 secret key
  SecretBuffer expanded;  // libsodium's 64-byte form: seed, then public key
};
struct VerifyOnly {};
struct ThresholdShare {
  frost::KeyPackage key_package;
  frost::PublicKeyPackage public_key_package;
};
// An identity that signs through another broker; never built here, and
// refused for signing.
struct BrokerBacked {};

struct SigningIdentity {
  std::string display_name;
  std::array<std::uint8_t, 3> avatar_color{};
  PublicKey group_public_key{};
  std::uint16_t threshold = 0;
  std::uint16_t total_shares = 0;
  std::uint16_t share_index = 0;
  std::variant<SingleDeviceKey, VerifyOnly, ThresholdShare, BrokerBacked> form;

  // True only when a single-device Ed25519 secret key is loaded.
  bool holds_single_device_key() const;
};

// Why building or loading failed: an IdentityError (its own text), or
// another I/O-style error (a rejected device share, a provider failure).
using BuildError = std::variant<IdentityError, IoError>;
std::string build_error_text(const BuildError& e);
IoError build_error_io(const BuildError& e);

// Builds from `record` with `secret` in place of its secret bytes.
std::expected<SigningIdentity, BuildError> build_signing_identity(const IdentityRecord& record,
                                                                  std::span<const std::uint8_t> secret);

// Reads the record at `path` and builds it, taking a version-2 record's
// secret from its provider (`path_value` is the PATH for `secret-tool`).
std::expected<SigningIdentity, BuildError> load_signing_identity(const std::filesystem::path& path,
                                                                 const std::optional<std::string>& path_value);

// Signs `message` as received (RFC 8032 Ed25519, no prehash, no context).
// Refusals: unsupported "threshold signing requires the multi-device
// orchestrator" (no key), would block "threshold signature requires a
// confirmed broker quorum" (threshold share), permission denied "refusing
// to chain identity brokers" (broker-backed).
std::expected<Signature, IoError> sign_message(const SigningIdentity& identity, std::span<const std::uint8_t> message);

// The compact describe JSON: display_name, avatar_color, group_public_key,
// threshold, total_shares, share_index, single_device.
std::string describe_json(const SigningIdentity& identity);

}  // namespace vesk::identity
