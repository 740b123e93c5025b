// FROST packages and the device-share envelope. The first byte selects the
// decoder (0: key package, 1: public key package, 2: envelope, whose total
// share count is the second byte); the rest is its input.
#include "fuzz/fuzz_support.hpp"
#include "identity/frost_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::identity;
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)frost::decode_key_package(rest);
      break;
    case 1:
      if (auto p = frost::decode_public_key_package(rest)) {
        for (std::size_t i = 1; i < p->verifying_shares.size(); ++i)
          VESK_FUZZ_CHECK(p->verifying_shares[i - 1].identifier != p->verifying_shares[i].identifier);
      }
      break;
    default: {
      if (rest.empty()) return 0;
      const std::uint16_t total = rest[0];
      if (auto share = frost::parse_device_share_envelope(rest.subspan(1), total)) {
        VESK_FUZZ_CHECK(share->share_index >= 1 && share->share_index <= total);
        VESK_FUZZ_CHECK(share->public_key_package.verifying_shares.size() == total);
      }
      break;
    }
  }
  return 0;
}
