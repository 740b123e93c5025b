// A runtime bundle's bundle.toml. What parses is written back and must
// parse to the same fields; its signature fields go through the hex decoder
// as verification does.
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "fuzz/fuzz_support.hpp"
#include "launcher/runtime/bundle_manifest.hpp"

namespace {

// An absent field is skipped; when decoding fails, the error message must still be valid UTF-8
// whatever the input bytes.
void decode_field(const std::optional<std::string>& field) {
  if (!field) return;
  if (auto bytes = vesk::hex_decode(*field); !bytes) VESK_FUZZ_CHECK(vesk::is_valid_utf8(bytes.error().message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto manifest = runtime::parse_bundle_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;
  // Round trip: text written from the parsed manifest must parse again.
  auto again = runtime::parse_bundle_manifest(runtime::bundle_manifest_toml(*manifest));
  VESK_FUZZ_CHECK(again.has_value());
  // The file counts are compared here so the indexing of again->files below stays in bounds.
  VESK_FUZZ_CHECK(again->version == manifest->version && again->arch == manifest->arch &&
                  again->root_hash == manifest->root_hash && again->produced_at == manifest->produced_at &&
                  again->publisher_hex == manifest->publisher_hex && again->signature_hex == manifest->signature_hex &&
                  again->files.size() == manifest->files.size());
  for (std::size_t i = 0; i < manifest->files.size(); ++i) {
    const auto& a = manifest->files[i];
    const auto& b = again->files[i];
    VESK_FUZZ_CHECK(a.path == b.path && a.hash == b.hash && a.size == b.size);
  }
  (void)runtime::bundle_root_hash(manifest->files);
  (void)runtime::bundle_signing_digest(manifest->version, manifest->root_hash);
  // Both signature fields go through the same hex decoding that verification applies.
  decode_field(manifest->publisher_hex);
  decode_field(manifest->signature_hex);
  return 0;
}
