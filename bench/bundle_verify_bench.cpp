// Wall time of verify_bundle with content hashing against `b3sum` hashing
// the same payload files, measured in the same run.
//
// Builds a signed bundle of 256 MiB of random bytes in 1600 files (64 of
// 2 MiB, 512 of 192 KiB, 1024 of 32 KiB, in 16 directories) below $TMPDIR or
// /tmp, warms the page cache, then times, alternating, best of RUNS each:
//   - vesk::runtime::verify_bundle (hash_contents, signature required);
//   - `b3sum FILE...` with its default settings (memory-mapped, all cores);
//   - for reference, `b3sum --no-mmap` (all cores) and
//     `b3sum --no-mmap --num-threads 1`: with many small files b3sum's
//     default memory mapping costs more than it saves.
// Prints the times, the ratio verify / b3sum default (goal: at most 1.25)
// and the ratio against the fastest b3sum variant, and removes the bundle
// afterwards.
//
// Usage: bundle_verify_bench [RUNS]   (default 5)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/runtime/bundle_writer.hpp"
#include "launcher/runtime/runtime_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct FileClass {
  int count;
  std::size_t size;
};
constexpr FileClass FILE_CLASSES[] = {{64, 2u << 20}, {512, 192u << 10}, {1024, 32u << 10}};
constexpr int DIRS = 16;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the payload; returns the relative file paths and the total size.
bool make_payload(const fs::path& dir, std::vector<std::string>& files, std::size_t& total) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::vector<std::uint8_t> buffer;
  int n = 0;
  for (const auto& cls : FILE_CLASSES) {
    buffer.resize(cls.size);
    for (int i = 0; i < cls.count; ++i, ++n) {
      for (std::size_t off = 0; off + 8 <= buffer.size(); off += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.data() + off, &state, 8);
      }
      std::string rel = "lib/d" + std::to_string(n % DIRS) + "/f" + std::to_string(n) + ".so";
      fs::create_directories((dir / rel).parent_path());
      int fd = ::open((dir / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool ok = write_all(fd, buffer.data(), buffer.size());
      ::close(fd);
      if (!ok) return false;
      files.push_back(rel);
      total += buffer.size();
    }
  }
  return true;
}

// Runs b3sum with `extra` options on `files` inside `dir`; output discarded.
bool run_b3sum(const fs::path& dir, const std::vector<std::string>& extra, const std::vector<std::string>& files) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("b3sum"));
  for (const auto& e : extra) argv.push_back(const_cast<char*>(e.c_str()));
  for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execvp("b3sum", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::runtime;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vesk-bundle-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::vector<std::string> files;
  std::size_t total = 0;
  if (!make_payload(dir, files, total)) {
    std::fprintf(stderr, "could not write the payload below %s\n", dir.c_str());
    return 1;
  }
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5a);
  auto manifest = make_bundle_manifest(dir, "bench", "x86_64", 0);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    return 1;
  }
  if (auto s = sign_bundle_manifest(*manifest, seed); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  if (auto w = write_bundle_manifest(dir, *manifest); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }

  BundleVerifyOptions options;  // content hashing, signature required
  const std::vector<std::string> b3_default;
  const std::vector<std::string> b3_no_mmap = {"--no-mmap"};
  const std::vector<std::string> b3_single = {"--no-mmap", "--num-threads", "1"};

  // Warm-up: page cache and a check that both sides succeed.
  if (auto r = verify_bundle(dir, options); !r) {
    std::fprintf(stderr, "verify_bundle failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (!run_b3sum(dir, b3_default, files)) {
    std::fprintf(stderr, "b3sum failed or is not installed\n");
    return 1;
  }

  double best_verify = 1e9, best_b3 = 1e9, best_b3_no_mmap = 1e9, best_b3_single = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = verify_bundle(dir, options);
    best_verify = std::min(best_verify, seconds_since(start));
    if (!r) return 1;

    start = Clock::now();
    if (!run_b3sum(dir, b3_default, files)) return 1;
    best_b3 = std::min(best_b3, seconds_since(start));

    start = Clock::now();
    if (!run_b3sum(dir, b3_no_mmap, files)) return 1;
    best_b3_no_mmap = std::min(best_b3_no_mmap, seconds_since(start));

    start = Clock::now();
    if (!run_b3sum(dir, b3_single, files)) return 1;
    best_b3_single = std::min(best_b3_single, seconds_since(start));
  }

  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("bundle: %zu files, %.0f MiB, %u hardware threads, best of %d runs\n", files.size(), mib,
              std::thread::hardware_concurrency(), runs);
  std::printf("verify_bundle (hash_contents)   %7.1f ms  %6.2f GB/s\n", best_verify * 1e3, total / best_verify / 1e9);
  std::printf("b3sum (default threads, mmap)   %7.1f ms  %6.2f GB/s\n", best_b3 * 1e3, total / best_b3 / 1e9);
  std::printf("b3sum --no-mmap                 %7.1f ms  %6.2f GB/s\n", best_b3_no_mmap * 1e3,
              total / best_b3_no_mmap / 1e9);
  std::printf("b3sum --no-mmap --num-threads 1 %7.1f ms  %6.2f GB/s\n", best_b3_single * 1e3,
              total / best_b3_single / 1e9);
  const double fastest = std::min({best_b3, best_b3_no_mmap, best_b3_single});
  std::printf("ratio verify / b3sum (default)  %7.3f  (goal <= 1.25)\n", best_verify / best_b3);
  std::printf("ratio verify / fastest b3sum    %7.3f\n", best_verify / fastest);
  return 0;
}
