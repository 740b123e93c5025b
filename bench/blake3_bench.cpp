// Single-threaded BLAKE3 throughput of vesk::blake3_file against
// `b3sum --no-mmap --num-threads 1` on the same 256 MiB file of random bytes
// (already in the page cache), best of several runs each; prints both
// throughputs and the ratio ours / b3sum. Also prints the in-memory
// throughput of every level this processor supports.
//
// Usage: blake3_bench [FILE]   (default: a scratch file in $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/blake3.hpp"
#include "common/hex.hpp"

namespace {

// 256u << 20 is 268,435,456 bytes (256 MiB), a multiple of 8 as the fill loop in main needs, since
// it writes 8 bytes per step with no bounds check.
constexpr std::size_t FILE_LEN = 256u << 20;
constexpr int RUNS = 5;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decimal gigabytes over the whole buffer, so it only fits timings of all FILE_LEN bytes: 0.1 s
// gives 268,435,456 / 0.1 / 1e9 ≈ 2.68 GB/s.
double gb_per_s(double secs) {
  return static_cast<double>(FILE_LEN) / secs / 1e9;
}

const char* level_name(vesk::Blake3Level level) {
  switch (level) {
    case vesk::Blake3Level::Portable:
      return "portable";
    case vesk::Blake3Level::Sse41:
      return "sse4.1";
    case vesk::Blake3Level::Avx2:
      return "avx2";
    case vesk::Blake3Level::Avx512:
      return "avx512";
  }
  return "?";
}

// Loops because write may take fewer bytes than asked; the first call returning zero or less ends
// it with false.
bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) {
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs `command` and returns the first word of its output ("" on failure).
std::string first_word_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "";
  }
  char word[256] = {};
  int got = std::fscanf(pipe, "%255s", word);
  int status = ::pclose(pipe);
  // A nonzero exit status also yields "", which main reads as b3sum being unavailable.
  return got == 1 && status == 0 ? word : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  // Only a scratch file is unlinked after the benchmarks.
  const bool scratch = argc < 2;
  if (scratch) {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps parallel runs apart, e.g. /tmp/blake3_bench.1234.
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/blake3_bench." + std::to_string(::getpid());
  } else {
    path = argv[1];
  }

  std::vector<std::uint8_t> data(FILE_LEN);
  // Fixed seed 1 gives the same bytes every run; each 64-bit word is stored low byte first.
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < FILE_LEN; i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t k = 0; k < 8; ++k) {
      data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, data.data(), data.size()) || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }

  // Starting at 1e9 seconds lets the first run's time replace it through std::min.
  double ours = 1e9;
  std::string ours_hex;
  for (int run = 0; run < RUNS; ++run) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    // Only the hashing is timed; opening and closing the file stay outside the window.
    auto digest = vesk::blake3_file(fd);
    const double secs = seconds_since(start);
    ::close(fd);
    if (!digest) {
      std::fprintf(stderr, "blake3_file: error %d\n", digest.error());
      return 1;
    }
    ours = std::min(ours, secs);
    // The last run's digest is kept for the comparison with b3sum at the end.
    ours_hex = vesk::hex_encode(*digest);
  }

  // Runs through the shell via popen, so the path is single-quoted.
  const std::string command = "b3sum --no-mmap --num-threads 1 '" + path + "'";
  double peer = 1e9;
  std::string peer_hex;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = Clock::now();
    // This time includes starting the process and reading the pipe, unlike the in-process timing
    // above.
    peer_hex = first_word_of(command);
    peer = std::min(peer, seconds_since(start));
  }

  std::printf("file: %s, %zu MiB, best of %d runs\n", path.c_str(), FILE_LEN >> 20, RUNS);
  for (auto level :
       {vesk::Blake3Level::Portable, vesk::Blake3Level::Sse41, vesk::Blake3Level::Avx2, vesk::Blake3Level::Avx512}) {
    // Relies on the enum order Portable < Sse41 < Avx2 < Avx512 to skip levels above the best
    // supported one.
    if (level > vesk::blake3_best_level()) {
      continue;
    }
    double best = 1e9;
    // The portable level is timed once instead of RUNS times.
    for (int run = 0; run < (level == vesk::Blake3Level::Portable ? 1 : RUNS); ++run) {
      const auto start = Clock::now();
      vesk::Blake3 hasher(level);
      hasher.update(data);
      (void)hasher.finalize();
      best = std::min(best, seconds_since(start));
    }
    std::printf("in memory, %-8s  %6.2f GB/s\n", level_name(level), gb_per_s(best));
  }
  if (scratch) {
    ::unlink(path.c_str());
  }

  std::printf("vesk::blake3_file (%s)           %6.2f GB/s\n", level_name(vesk::blake3_best_level()), gb_per_s(ours));
  // An empty digest means b3sum failed or is missing; this exits 0 without a comparison.
  if (peer_hex.empty()) {
    std::printf("b3sum --no-mmap --num-threads 1  not available\n");
    return 0;
  }
  std::printf("b3sum --no-mmap --num-threads 1  %6.2f GB/s\n", gb_per_s(peer));
  // Ratio of times b3sum / ours equals throughput ours / b3sum: 0.08 s against 0.10 s gives 0.800.
  std::printf("ratio ours/b3sum                 %6.3f\n", peer / ours);
  if (peer_hex != ours_hex) {
    std::printf("DIGESTS DIFFER: ours %s, b3sum %s\n", ours_hex.c_str(), peer_hex.c_str());
    return 1;
  }
  return 0;
}
