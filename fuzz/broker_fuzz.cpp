// The identity broker's request frames: the input is everything the app
// sends on its socket before it shuts its side down, served by the real
// loop with a single-device identity; the replies are drained by a thread.
#include <sodium.h>
#include <sys/socket.h>

#include <thread>

#include "common/unique_fd.hpp"
#include "fuzz/fuzz_support.hpp"
#include "identity/broker.hpp"
#include "identity/record.hpp"
#include "identity/signing_identity.hpp"

namespace {

vesk::identity::SigningIdentity make_identity() {
  using namespace vesk::identity;
  VESK_FUZZ_CHECK(sodium_init() >= 0);
  std::array<std::uint8_t, 32> seed;
  seed.fill(21);
  std::uint8_t secret[64];
  IdentityRecord r;
  crypto_sign_seed_keypair(r.threshold_identity.group_public_key.data(), secret, seed.data());
  r.display_name = "Fuzz \"Broker\"";
  r.avatar_color = {12, 34, 56};
  r.threshold_identity.single_device = true;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.secret_bytes = SecretBuffer::copy_of(seed);
  r.created_at = "2026-01-02T03:04:05Z";
  r.schema_version = 1;
  auto built = build_signing_identity(r, seed);
  VESK_FUZZ_CHECK(built.has_value());
  return std::move(*built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  static const identity::SigningIdentity signer = make_identity();
  if (size > 65536) return 0;
  int pair[2];
  VESK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  UniqueFd app(pair[0]);
  UniqueFd broker(pair[1]);
  const int buffer = 1 << 20;
  ::setsockopt(app.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const auto n = ::send(app.get(), data + sent, size - sent, MSG_NOSIGNAL);
    VESK_FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(app.get(), SHUT_WR);
  std::thread drain([fd = app.get()] {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  (void)identity::run_broker_loop(std::move(broker), signer);
  drain.join();
  return 0;
}
