// The hex decoder (bundle signature fields, keyring values): the reason a
// text does not decode is shown to the user and must stay valid UTF-8.
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  const auto text = fuzz::as_text(data, size);
  auto bytes = hex_decode(text);
  if (bytes) {
    VESK_FUZZ_CHECK(bytes->size() * 2 == size);
    auto again = hex_decode(hex_encode(*bytes));
    VESK_FUZZ_CHECK(again && *again == *bytes);
  } else {
    VESK_FUZZ_CHECK(is_valid_utf8(bytes.error().message()));
  }
  std::uint8_t out[32];
  if (auto r = hex_decode_into(text, out); !r) VESK_FUZZ_CHECK(is_valid_utf8(r.error().message()));
  return 0;
}
