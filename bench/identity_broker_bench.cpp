// Cost of signing through the identity broker against signing in-process
// with libsodium, measured in the same run.
//
// Starts a broker loop on a socket pair with a single-device key, then
// times, alternating, best of RUNS each, ITERATIONS requests of a 64-byte
// and of a 1 MiB message:
//   - a sign request and its response over the socket (frame, thread hop,
//     the signature);
//   - crypto_sign_detached on the same message in this thread.
// Prints the times per signature and the ratio broker / direct (the frame
// and thread overhead; it shrinks as the message grows and hashing dominates).
//
// Usage: identity_broker_bench [RUNS]   (default 5)
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "identity/broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vesk;
using namespace vesk::identity;

bool sign_via_broker(int fd, const std::vector<std::uint8_t>& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::vector<std::uint8_t> frame(5 + message.size());
  frame[0] = BROKER_SIGN;
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(message.begin(), message.end(), frame.begin() + 5);
  for (std::size_t done = 0; done < frame.size();) {
    ssize_t w = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  std::uint8_t response[5 + 64];
  for (std::size_t got = 0; got < sizeof response;) {
    ssize_t r = ::recv(fd, response + got, sizeof response - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return response[0] == BROKER_STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (sodium_init() < 0) return 1;
  IdentityRecord record;
  std::uint8_t seed[32], sk[64];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(record.threshold_identity.group_public_key.data(), sk, seed);
  record.threshold_identity.single_device = true;
  auto identity = build_signing_identity(record, seed);
  if (!identity) return 1;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  UniqueFd app(pair[1]);
  std::thread broker([fd = UniqueFd(pair[0]), id = std::move(*identity)]() mutable {
    (void)run_broker_loop(std::move(fd), std::move(id));
  });

  struct Size {
    std::size_t bytes;
    int iterations;
  } sizes[] = {{64, 20000}, {1 << 20, 200}};
  for (const auto& size : sizes) {
    std::vector<std::uint8_t> message(size.bytes, 0x61);
    double best_broker = 1e9, best_direct = 1e9;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      for (int i = 0; i < size.iterations; ++i) {
        if (!sign_via_broker(app.get(), message)) return 1;
      }
      best_broker = std::min(best_broker, std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      std::uint8_t sig[64];
      for (int i = 0; i < size.iterations; ++i) crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
      best_direct = std::min(best_direct, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("message %7zu bytes: broker %9.2f us/signature, direct %9.2f us/signature, ratio %.2f\n", size.bytes,
                best_broker / size.iterations * 1e6, best_direct / size.iterations * 1e6, best_broker / best_direct);
  }
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(seed, sizeof seed);
  app.reset();
  broker.join();
  return 0;
}
