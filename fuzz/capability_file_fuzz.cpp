// The capability file: a JSON array of overrides. What parses is written
// back and must read as the same overrides, then resolved for a launch.
#include "fuzz/fuzz_support.hpp"
#include "launcher/permissions/capability_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto overrides = permissions::parse_capability_file(fuzz::as_text(data, size));
  if (!overrides) {
    (void)overrides.error().message();
    return 0;
  }
  if (auto text = permissions::write_capability_file(*overrides)) {
    auto again = permissions::parse_capability_file(*text);
    VESK_FUZZ_CHECK(again.has_value());
    VESK_FUZZ_CHECK(*again == *overrides);
  } else {
    (void)text.error().message();
  }
  auto no_devices = [](std::string_view) { return std::vector<std::string>{}; };
  (void)permissions::resolve_capabilities("org.vesk.Fuzz", *overrides, 1'700'000'000, no_devices);
  return 0;
}
