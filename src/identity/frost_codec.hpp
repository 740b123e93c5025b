// The FROST(Ed25519, SHA-512) key package and public key package in their
// canonical binary form (the layout written by the common FROST library and
// described in FROST-FORMAT.md), and the device-share envelope that carries
// both as the secret of a threshold identity.
//
// We only decode and validate: a threshold share is never used to sign here.
// Decoding is strict because the bytes come from a file or a keyring entry
// another program wrote: header and ciphersuite checked, scalars canonical,
// identifiers nonzero, points valid prime-order group elements (libsodium's
// crypto_core_ed25519_is_valid_point), verifying shares in ascending
// identifier order without repeats, and no byte left over.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/secret_buffer.hpp"

namespace vesk::identity::frost {

using Bytes32 = std::array<std::uint8_t, 32>;

struct KeyPackage {
  Bytes32 identifier{};
  SecretBuffer signing_share;  // 32 bytes
  Bytes32 verifying_share{};
  Bytes32 group_verifying_key{};
  std::uint16_t min_signers = 0;
};

struct VerifyingShare {
  Bytes32 identifier{};
  Bytes32 share{};
};

struct PublicKeyPackage {
  std::vector<VerifyingShare> verifying_shares;  // ascending identifiers
  Bytes32 group_verifying_key{};
  std::optional<std::uint16_t> min_signers;
};

// The error texts are this codec's description of the fault, e.g.
// "malformed scalar encoding".
std::expected<KeyPackage, std::string> decode_key_package(std::span<const std::uint8_t> bytes);
std::expected<PublicKeyPackage, std::string> decode_public_key_package(std::span<const std::uint8_t> bytes);

// A validated device share: both packages and this device's share index.
struct DeviceShare {
  KeyPackage key_package;
  PublicKeyPackage public_key_package;
  std::uint16_t share_index = 0;
};

// Parses and checks a device-share envelope against the record's total
// share count. The error text is the rejection as users see it, e.g.
// "FROST internal error: invalid device-share envelope" or
// "invalid share index: 9 (must be 1..=total_shares)".
std::expected<DeviceShare, std::string> parse_device_share_envelope(std::span<const std::uint8_t> bytes,
                                                                    std::uint16_t total_shares);

}  // namespace vesk::identity::frost
