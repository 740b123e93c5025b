// The installed-package registry: the system's registry text, then after a
// NUL byte the user's, each parsed and the two merged as a lookup does.
#include "fuzz/fuzz_support.hpp"
#include "launcher/package/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  const auto [system_text, user_text] = fuzz::cut_at_nul(fuzz::as_text(data, size));
  auto system = package::parse_registry(system_text);
  auto user = package::parse_registry(user_text);
  if (!system) (void)system.error().message();
  if (!user) (void)user.error().message();
  if (!system || !user) return 0;
  const std::size_t system_count = system->size();
  auto merged = package::merge_registries(std::move(*system), std::move(*user));
  VESK_FUZZ_CHECK(merged.size() >= system_count);
  return 0;
}
