// `bundle.toml`: the signed list of a runtime bundle's payload files with
// their sizes and BLAKE3 hashes, its text form, the root hash over the list
// and the digest a publisher signs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::runtime {

// Domain-separation label of the signed digest: "vesk-runtime-bundle-1" and one zero byte.
inline constexpr std::string_view BUNDLE_SIGNATURE_LABEL{"vesk-runtime-bundle-1\0", 22};

// One payload file of `bundle.toml`.
struct BundleFile {
  std::string path;  // relative to the bundle directory, "/"-separated
  std::string hash;  // 64 lower-case hex digits of the content's BLAKE3 hash
  std::uint64_t size = 0;
};

// The parsed `bundle.toml`.
struct BundleManifest {
  std::string version;
  std::string arch;
  std::string root_hash;
  std::vector<BundleFile> files;
  std::uint64_t produced_at = 0;
  std::optional<std::string> publisher_hex;
  std::optional<std::string> signature_hex;

  // Both signature fields are present.
  bool is_signed() const { return publisher_hex.has_value() && signature_hex.has_value(); }
};

// Parses the text of a `bundle.toml`; the error is the ManifestParse text's detail.
std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view text);

// The text of `manifest` as a `bundle.toml`, keys in their declared order.
std::string bundle_manifest_toml(const BundleManifest& manifest);

// The root hash over `files`: sorted by path (byte order), BLAKE3 of
// "path\thash\n" for each, as 64 lower-case hex digits.
std::string bundle_root_hash(std::span<const BundleFile> files);

// The 32-byte digest a publisher signs: BLAKE3 of the label, `version` and `root_hash`.
std::array<std::uint8_t, 32> bundle_signing_digest(std::string_view version, std::string_view root_hash);

}  // namespace vesk::runtime
