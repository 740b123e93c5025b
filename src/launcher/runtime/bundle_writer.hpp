// Producing runtime bundles: listing a payload directory into a
// BundleManifest (hashes, sizes, root hash), signing it with an Ed25519 seed
// and writing `bundle.toml`. The launcher never produces bundles; tests, the
// demo and packaging tools do.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "launcher/runtime/runtime_bundle.hpp"

namespace vesk::runtime {

// The manifest of the payload in `dir`: every entry below it except
// `bundle.toml`, sorted by path, with its BLAKE3 hash and size, and the root
// hash; unsigned. Entries other than directories and regular files are
// NotRegularFile; names that are not UTF-8 are Io.
std::expected<BundleManifest, BundleError> make_bundle_manifest(const std::filesystem::path& dir, std::string version,
                                                                std::string arch, std::uint64_t produced_at);

// Fills `publisher_hex` and `signature_hex` of `manifest` with the key pair of
// the 32-byte Ed25519 `seed`, signing the digest of its version and root hash.
// Fails, leaving the manifest unsigned, when libsodium cannot be initialised.
std::expected<void, BundleError> sign_bundle_manifest(BundleManifest& manifest, std::span<const std::uint8_t, 32> seed);

// Writes `manifest` to `dir`/bundle.toml, replacing any earlier one
// atomically (a unique temporary file, synced, then renamed).
std::expected<void, BundleError> write_bundle_manifest(const std::filesystem::path& dir,
                                                       const BundleManifest& manifest);

// The architecture name of this build ("x86_64" or "aarch64");
// NoHostSourceTable on any other.
std::expected<std::string, BundleError> host_bundle_arch();

}  // namespace vesk::runtime
