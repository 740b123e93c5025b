// vesk-identity-fixture: makes identity records for the integration tests
// and checks signatures the broker returned.
//   single FILL NAME     a version-1 single-device record whose seed is 32
//                        bytes of FILL (decimal), on standard output
//   threshold            a version-1 record of share 1 of a fresh 2-of-3 set
//   verify-only FILL     a version-2 verify-only record for FILL's key
//   public-key FILL      the public key of FILL's seed, in hex
//   verify FILL SIG MSG  exit 0 when SIG (hex) is FILL's key's Ed25519
//                        signature of the text MSG, else 1
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../unit/identity/identity_records.hpp"
#include "common/hex.hpp"

using namespace vesk::identity;
using namespace vesk::identity::testing;

namespace {

void print(const IdentityRecord& r) {
  const auto bytes = serialize_record(r);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

Seeded from_fill(const char* fill) {
  return seeded(static_cast<std::uint8_t>(std::atoi(fill)));
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "single" && argc == 4) {
    print(single_device_record(from_fill(argv[2]), argv[3]));
  } else if (cmd == "threshold" && argc == 2) {
    print(threshold_record(make_frost_set(3), 0));
  } else if (cmd == "verify-only" && argc == 3) {
    print(verify_only_record(from_fill(argv[2]).public_key));
  } else if (cmd == "public-key" && argc == 3) {
    std::printf("%s\n", vesk::hex_encode(from_fill(argv[2]).public_key).c_str());
  } else if (cmd == "verify" && argc == 5) {
    auto sig = vesk::hex_decode(argv[3]);
    const std::string msg = argv[4];
    if (!sig || sig->size() != crypto_sign_BYTES) return 1;
    return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                       from_fill(argv[2]).public_key.data()) == 0
               ? 0
               : 1;
  } else {
    std::fprintf(stderr, "usage: vesk-identity-fixture single|threshold|verify-only|public-key|verify ...\n");
    return 2;
  }
  return 0;
}
