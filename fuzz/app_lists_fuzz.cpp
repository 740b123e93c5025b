// The platform's app lists: list text, then after a NUL byte the app id to
// match (a fixed id when there is none).
#include "fuzz/fuzz_support.hpp"
#include "launcher/sandbox/app_lists.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  const auto [text, id] = fuzz::cut_at_nul(fuzz::as_text(data, size));
  (void)sandbox::app_list_matches(text, id.empty() ? std::string_view("org.vesk.Browser") : id);
  return 0;
}
