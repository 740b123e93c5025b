// Verifying a runtime bundle: a directory with a `lib/` payload and a
// signed `bundle.toml` (file list, hashes or sizes, root hash, Ed25519
// signature, publisher).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/runtime/bundle_error.hpp"
#include "launcher/runtime/bundle_manifest.hpp"

namespace vesk::runtime {

struct BundleVerifyOptions {
  std::optional<std::string> required_publisher;  // hex key; compared ASCII case-insensitively
  std::optional<std::string> expected_arch;
  bool require_signature = true;
  bool hash_contents = true;  // false: compare sizes only
};

// Verifies the bundle in `dir` under `options`; returns its parsed manifest or
// the first failure in the fixed check order (manifest, arch, payload walk,
// listed files in file order, unlisted files, root hash, signature, publisher,
// unsigned). Listed files are hashed on several threads when there are many.
std::expected<BundleManifest, BundleError> verify_bundle(const std::filesystem::path& dir,
                                                         const BundleVerifyOptions& options);

}  // namespace vesk::runtime
