// The package manifest: TOML text from a package, parsed and normalised.
#include "fuzz/fuzz_support.hpp"
#include "launcher/package/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto manifest = package::parse_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  (void)manifest->entrypoint.offers_gui();
  (void)manifest->entrypoint.offers_cli();
  if (auto fs = package::check_no_fs_block(*manifest); !fs) (void)fs.error().message();
  return 0;
}
