// Identity records and key material for tests and test tools: records made
// from a seed, and a consistent FROST 2-of-3 share set made with libsodium's
// group operations, packed the way FROST-FORMAT.md describes.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/record.hpp"

namespace vesk::identity::testing {

// Copies the string's bytes without a terminator.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Seeded {
  std::array<std::uint8_t, 32> seed{};
  PublicKey public_key{};
};

// Every seed byte is `fill`. libsodium derives the Ed25519 public key from that seed, and the
// 64-byte secret key is not kept.
inline Seeded seeded(std::uint8_t fill) {
  Seeded s;
  s.seed.fill(fill);
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(s.public_key.data(), sk, s.seed.data());
  return s;
}

// A version-1 single-device record holding `seed`'s key inline.
inline IdentityRecord single_device_record(const Seeded& k, std::string name = "Alice") {
  IdentityRecord r;
  r.display_name = std::move(name);
  r.avatar_color = {12, 34, 56};
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key = k.public_key;
  // A single device has threshold 1 of 1 and share index 0. The secret is the raw 32-byte seed,
  // not a FROST envelope.
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.share_index = 0;
  r.threshold_identity.secret_bytes = SecretBuffer::copy_of(k.seed);
  r.created_at = "2026-01-02T03:04:05Z";
  r.schema_version = 1;
  return r;
}

// A consistent FROST share set: f(x) = s + a1 x, shares f(1..n).
struct FrostSet {
  // The group key is s·B, where B is the Ed25519 base point.
  std::array<std::uint8_t, 32> group_key{};
  // Little-endian scalars holding only their first byte, so identifier i is the value i.
  std::vector<std::array<std::uint8_t, 32>> identifiers;  // scalars 1..n
  std::vector<std::array<std::uint8_t, 32>> secret_shares;
  std::vector<std::array<std::uint8_t, 32>> verifying_shares;
};

// Random s and a1 define f(x) = s + a1·x. Share i is f(i), and its verifying share is f(i)·B. For
// n = 3 the shares are s + a1, s + 2·a1 and s + 3·a1. Any two determine s, which makes the set
// 2-of-n.
inline FrostSet make_frost_set(int n) {
  FrostSet set;
  std::uint8_t s[32], a1[32];
  crypto_core_ed25519_scalar_random(s);
  crypto_core_ed25519_scalar_random(a1);
  // The noclamp variant multiplies by the scalar as given, so the group key matches shares
  // computed with scalar arithmetic.
  crypto_scalarmult_ed25519_base_noclamp(set.group_key.data(), s);
  for (int i = 1; i <= n; ++i) {
    std::array<std::uint8_t, 32> id{};
    id[0] = static_cast<std::uint8_t>(i);
    std::uint8_t t[32], share[32];
    crypto_core_ed25519_scalar_mul(t, a1, id.data());
    crypto_core_ed25519_scalar_add(share, s, t);
    std::array<std::uint8_t, 32> sh{}, vs{};
    std::copy(share, share + 32, sh.begin());
    crypto_scalarmult_ed25519_base_noclamp(vs.data(), share);
    set.identifiers.push_back(id);
    set.secret_shares.push_back(sh);
    set.verifying_shares.push_back(vs);
  }
  return set;
}

inline void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

inline std::vector<std::uint8_t> frost_header() {
  // The version byte followed by the 4-byte ciphersuite. The codec tests corrupt these at offsets
  // 0 and 1.
  return {0x00, 0xb1, 0x69, 0xf0, 0xda};
}

// The key package of participant `i` (0-based) with `min_signers`.
inline std::vector<std::uint8_t> key_package(const FrostSet& set, int i, std::uint8_t min_signers) {
  auto out = frost_header();
  append(out, set.identifiers[i]);
  append(out, set.secret_shares[i]);
  append(out, set.verifying_shares[i]);
  append(out, set.group_key);
  out.push_back(min_signers);
  return out;
}

// The public key package of the set; `min_signers` 0 leaves it out.
inline std::vector<std::uint8_t> public_key_package(const FrostSet& set, std::uint8_t min_signers) {
  auto out = frost_header();
  // The share count is a single byte, followed by (identifier, verifying share) pairs in the set's
  // order, which is increasing identifier order.
  out.push_back(static_cast<std::uint8_t>(set.identifiers.size()));
  for (std::size_t i = 0; i < set.identifiers.size(); ++i) {
    append(out, set.identifiers[i]);
    append(out, set.verifying_shares[i]);
  }
  append(out, set.group_key);
  // A nonzero value writes option tag 01 and the value. Zero writes nothing, which decodes as no
  // min_signers.
  if (min_signers) {
    out.push_back(0x01);
    out.push_back(min_signers);
  }
  return out;
}

// The 8-byte magic, then both package lengths as 4-byte big-endian numbers, then the two packages
// back to back.
inline std::vector<std::uint8_t> envelope(std::span<const std::uint8_t> kp, std::span<const std::uint8_t> pkp) {
  std::vector<std::uint8_t> out = bytes_of("VESKFRS2");
  auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be(static_cast<std::uint32_t>(kp.size()));
  be(static_cast<std::uint32_t>(pkp.size()));
  append(out, kp);
  append(out, pkp);
  return out;
}

// A version-1 threshold record for participant `i` of a 2-of-3 set.
inline IdentityRecord threshold_record(const FrostSet& set, int i) {
  IdentityRecord r;
  r.display_name = "Team";
  r.avatar_color = {1, 2, 3};
  r.threshold_identity.single_device = false;
  r.threshold_identity.group_public_key = set.group_key;
  r.threshold_identity.threshold = 2;
  r.threshold_identity.total_shares = static_cast<std::uint16_t>(set.identifiers.size());
  // share_index is one more than `i`, matching the identifier that key_package writes for
  // participant `i`.
  r.threshold_identity.share_index = static_cast<std::uint16_t>(i + 1);
  // The secret is a whole FROST envelope, with min_signers 2 in both packages.
  auto env = envelope(key_package(set, i, 2), public_key_package(set, 2));
  r.threshold_identity.secret_bytes = SecretBuffer::copy_of(env);
  r.schema_version = 1;
  return r;
}

// A version-2 verify-only record.
inline IdentityRecord verify_only_record(const PublicKey& key) {
  IdentityRecord r;
  r.display_name = "Viewer";
  r.threshold_identity.single_device = false;
  r.threshold_identity.group_public_key = key;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.share_index = 0;
  // No secret bytes are set, so this record can only verify.
  r.schema_version = 2;
  return r;
}

}  // namespace vesk::identity::testing
