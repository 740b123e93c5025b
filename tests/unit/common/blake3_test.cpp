// BLAKE3 against the published test vectors, against b3sum on random inputs
// around every block, chunk and subtree boundary, streaming against one-shot
// hashing, and every vector level against the portable one.
#include "common/blake3.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "common/hex.hpp"

namespace {

using vesk::Blake3;
using vesk::Blake3Level;
using Bytes = std::vector<std::uint8_t>;
using vesk::testing_support::TempDir;

// The input of the published vectors: byte i is i % 251.
Bytes vector_input(std::size_t len) {
  Bytes data(len);
  for (std::size_t i = 0; i < len; ++i) {
    data[i] = static_cast<std::uint8_t>(i % 251);
  }
  return data;
}

// Uses a fixed seed, so a failing input is the same on every run. Each byte is the low eight bits
// of one mt19937_64 output.
Bytes random_bytes(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes data(len);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(rng());
  }
  return data;
}

// Gives readable names for failure messages, with "?" for a value outside the four named levels.
std::string level_name(Blake3Level level) {
  switch (level) {
    case Blake3Level::Portable:
      return "portable";
    case Blake3Level::Sse41:
      return "sse4.1";
    case Blake3Level::Avx2:
      return "avx2";
    case Blake3Level::Avx512:
      return "avx512";
  }
  return "?";
}

// Every level this processor runs, portable first.
std::vector<Blake3Level> supported_levels() {
  std::vector<Blake3Level> levels;
  for (auto level : {Blake3Level::Portable, Blake3Level::Sse41, Blake3Level::Avx2, Blake3Level::Avx512}) {
    // Relies on the enum's order: a level runs when it compares no higher than
    // blake3_best_level(). For example, a best level of Avx2 yields Portable, Sse41 and Avx2.
    if (level <= vesk::blake3_best_level()) {
      levels.push_back(level);
    }
  }
  return levels;
}

// Hashes in one shot at a forced level. An out_len above 32 exercises extended output; 131 bytes
// gives 262 hex digits.
std::string hash_hex(Blake3Level level, std::span<const std::uint8_t> data, std::size_t out_len = 32) {
  Blake3 hasher(level);
  hasher.update(data);
  Bytes out(out_len);
  hasher.finalize(out);
  return vesk::hex_encode(out);
}

bool have_b3sum() {
  // std::system returns 0 only when the shell ran b3sum and it exited 0. The tests that need it
  // use this to skip themselves instead of failing.
  return std::system("b3sum --version >/dev/null 2>&1") == 0;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed or short write marks the test as failed. Because this is a void helper, the ASSERT
  // returns only from this function.
  ASSERT_TRUE(file.good()) << path;
}

// b3sum's hex output of `out_len` bytes for each input, in order; all inputs
// go through one b3sum process.
std::vector<std::string> b3sum(const std::vector<std::span<const std::uint8_t>>& inputs, std::size_t out_len) {
  TempDir dir;
  // The files are named by index and passed in index order. --no-names makes each output line just
  // the hex digest, --length sets the output size in bytes, and --no-mmap makes b3sum read the
  // files instead of mapping them. The directory path is single-quoted for the shell.
  std::string command =
      "cd '" + dir.path.string() + "' && b3sum --no-mmap --no-names --length " + std::to_string(out_len);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    write_file(dir.path / std::to_string(i), inputs[i]);
    command += " " + std::to_string(i);
  }
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return lines;
  }
  std::string line;
  // Splits the output on newlines one character at a time; text after the last newline is not kept
  // as a line.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  EXPECT_EQ(lines.size(), inputs.size());
  // Pads with empty strings or trims to one entry per input, so callers can index expected[i]
  // safely. A missing line then shows up as a failed comparison.
  lines.resize(inputs.size());
  return lines;
}

TEST(Blake3, PublishedDigests) {
  struct Case {
    std::size_t len;
    const char* digest;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
  };
  // Every runnable level must reproduce the 32-byte published digests for the inputs of length 0,
  // 1 and 1023.
  for (auto level : supported_levels()) {
    for (const auto& c : cases) {
      EXPECT_EQ(hash_hex(level, vector_input(c.len)), c.digest) << level_name(level) << " len " << c.len;
    }
  }
  // The one-call helpers must agree with the hasher as well: blake3_hex on an empty string, and
  // blake3 on a one-byte input.
  EXPECT_EQ(vesk::blake3_hex(""), cases[0].digest);
  EXPECT_EQ(vesk::hex_encode(vesk::blake3(vector_input(1))), cases[1].digest);
}

// The lengths of the published vectors, with their 131-byte extended output.
TEST(Blake3, PublishedVectorLengthsMatchB3sum) {
  if (!have_b3sum()) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  // Covers one byte below and above each multiple of the 1024-byte chunk up to eight chunks, plus
  // a few larger lengths.
  const std::size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072, 3073,  4096,  4097,
                                 5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};
  std::vector<Bytes> inputs;
  for (std::size_t len : lengths) {
    inputs.push_back(vector_input(len));
  }
  // The 131-byte outputs span more than two 64-byte output blocks, and a single b3sum run produces
  // every expected line.
  const auto expected = b3sum({inputs.begin(), inputs.end()}, 131);
  for (auto level : supported_levels()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string extended = hash_hex(level, inputs[i], 131);
      EXPECT_EQ(extended, expected[i]) << level_name(level) << " len " << lengths[i];
      Blake3 hasher(level);
      hasher.update(inputs[i]);
      // The default 32-byte digest must equal the first 64 hex digits of the extended output at
      // the same level.
      EXPECT_EQ(hasher.finalize_hex(), extended.substr(0, 64)) << level_name(level);
    }
  }
}

// Lengths one below, at and one above every chunk count up to 300 (subtrees
// of up to 256 chunks are hashed in one batch) and every power of two up to
// 4 MiB, plus block boundaries inside the first chunk.
std::vector<std::size_t> boundary_lengths() {
  // The lengths around 64, 128 and 512 fall on block boundaries inside the first 1024-byte chunk.
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 127, 128, 129, 511, 512, 513};
  // Gives 900 lengths; for example, k = 256 adds 262143, 262144 and 262145.
  for (std::size_t k = 1; k <= 300; ++k) {
    lengths.insert(lengths.end(), {1024 * k - 1, 1024 * k, 1024 * k + 1});
  }
  // p doubles from 2^19 to 2^22, so the largest length is 2^22 + 1. The data below has exactly
  // that size.
  for (std::size_t p = std::size_t{1} << 19; p <= std::size_t{1} << 22; p <<= 1) {
    lengths.insert(lengths.end(), {p - 1, p, p + 1});
  }
  return lengths;
}

TEST(Blake3, RandomInputsAtBoundariesMatchB3sum) {
  if (!have_b3sum()) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  const auto lengths = boundary_lengths();
  const Bytes data = random_bytes((std::size_t{1} << 22) + 1, 0xb1a4e3);
  std::vector<std::span<const std::uint8_t>> inputs;
  for (std::size_t len : lengths) {
    // Each input starts elsewhere, so equal prefixes do not hide faults.
    inputs.emplace_back(data.data() + (len * 7919) % (data.size() - len + 1), len);
  }
  const auto expected = b3sum(inputs, 32);
  for (auto level : supported_levels()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // ASSERT stops at the first mismatch, so a broken level does not produce hundreds of
      // failures.
      ASSERT_EQ(hash_hex(level, inputs[i]), expected[i]) << level_name(level) << " len " << lengths[i];
    }
  }
}

// Runs without b3sum: the vector levels against the portable one.
TEST(Blake3, EveryLevelMatchesPortable) {
  const Bytes data = random_bytes(300 * 1024 + 1, 42);
  // The chunk counts sit around powers of two and around 256, the largest batch. The data is 300 *
  // 1024 + 1 bytes, so the longest length fits. The 100-byte output also compares extended output.
  for (std::size_t chunks : {2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 255, 256, 257, 300}) {
    for (std::size_t len : {chunks * 1024 - 1, chunks * 1024, chunks * 1024 + 1}) {
      const auto input = std::span(data).first(len);
      const std::string portable = hash_hex(Blake3Level::Portable, input, 100);
      for (auto level : supported_levels()) {
        EXPECT_EQ(hash_hex(level, input, 100), portable) << level_name(level) << " len " << len;
      }
    }
  }
}

TEST(Blake3, StreamingMatchesOneShot) {
  // Totals ending inside a chunk, on a chunk boundary, and past one batch.
  const std::size_t totals[] = {1024, 3000, 3072, 8192, 65536 + 1000, 256 * 1024, 300 * 1024 + 17};
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4096, 8191, 8192, 65537};
  const Bytes data = random_bytes(300 * 1024 + 17, 7);
  for (auto level : supported_levels()) {
    for (std::size_t total : totals) {
      const auto input = std::span(data).first(total);
      const std::string one_shot = hash_hex(level, input);
      for (std::size_t piece : pieces) {
        Blake3 hasher(level);
        for (std::size_t pos = 0; pos < total; pos += piece) {
          // The last piece is cut to what remains. For example, total 3000 with piece 1024 feeds
          // 1024, 1024 and then 952.
          hasher.update(input.subspan(pos, std::min(piece, total - pos)));
        }
        EXPECT_EQ(hasher.finalize_hex(), one_shot) << level_name(level) << " total " << total << " piece " << piece;
      }
      // Ever-changing piece sizes, including empty ones.
      Blake3 hasher(level);
      std::size_t pos = 0;
      for (std::size_t i = 0; pos < total; ++i) {
        // The factor i % 3 makes every third piece empty: i = 0 feeds 0, i = 1 feeds 7, i = 2
        // feeds 126, and i = 3 feeds 0 again. The nonzero pieces still move pos forward, so the
        // loop ends.
        const std::size_t piece = std::min(pieces[i % std::size(pieces)] * (i % 3), total - pos);
        hasher.update(input.subspan(pos, piece));
        pos += piece;
      }
      EXPECT_EQ(hasher.finalize_hex(), one_shot) << level_name(level) << " total " << total;
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const Bytes data = random_bytes(5000, 3);
  const auto head = std::span(data).first(2048);
  const auto tail = std::span(data).subspan(2048);
  for (auto level : supported_levels()) {
    Blake3 hasher(level);
    hasher.update(head);
    // Finalizing twice gives the same digest, and a later update continues from the head. So
    // finalize does not consume or reset the state.
    EXPECT_EQ(hasher.finalize_hex(), hash_hex(level, head)) << level_name(level);
    EXPECT_EQ(hasher.finalize_hex(), hash_hex(level, head)) << level_name(level);
    hasher.update(tail);
    EXPECT_EQ(hasher.finalize_hex(), hash_hex(level, data)) << level_name(level);
  }
}

TEST(Blake3, FileMatchesMemoryFromTheCurrentOffset) {
  TempDir dir;
  const Bytes data = random_bytes(1024 * 1024 + 123, 9);
  const auto path = dir.path / "content";
  write_file(path, data);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // blake3_file hashes from the descriptor's current offset to the end of the file.
  auto whole = vesk::blake3_file(fd);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, vesk::blake3(data));
  // After seeking to 1000, the second call must hash only bytes 1000 onward. This shows it reads
  // from the current offset, not from the start.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  auto rest = vesk::blake3_file(fd);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, vesk::blake3(std::span(data).subspan(1000)));
  ::close(fd);
}

TEST(Blake3, FileReadErrorsAreErrnoValues) {
  // Failures come back as bare errno values: -1 gives EBADF, and a directory descriptor gives
  // EISDIR.
  EXPECT_EQ(vesk::blake3_file(-1).error(), EBADF);
  TempDir dir;
  const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vesk::blake3_file(fd).error(), EISDIR);
  ::close(fd);
}

// One test per vector level: a level this processor lacks shows up as
// skipped in the report instead of dropping out of the loops above unseen.
class Blake3AtLevel : public testing::TestWithParam<Blake3Level> {};

TEST_P(Blake3AtLevel, PublishedDigests) {
  const Blake3Level level = GetParam();
  // A level above the processor's best one is reported as skipped; it is not forced to run.
  if (level > vesk::blake3_best_level()) {
    GTEST_SKIP() << "this processor lacks " << level_name(level) << "; only the levels up to "
                 << level_name(vesk::blake3_best_level()) << " are checked here";
  }
  EXPECT_EQ(hash_hex(level, vector_input(0)), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_hex(level, vector_input(1023)), "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11");
}

// The name generator gives each instance a level suffix, so the report lists entries such as
// EveryLevel/Blake3AtLevel.PublishedDigests/Avx2.
INSTANTIATE_TEST_SUITE_P(EveryLevel, Blake3AtLevel,
                         testing::Values(Blake3Level::Portable, Blake3Level::Sse41, Blake3Level::Avx2,
                                         Blake3Level::Avx512),
                         [](const testing::TestParamInfo<Blake3Level>& info) {
                           switch (info.param) {
                             case Blake3Level::Portable:
                               return std::string("Portable");
                             case Blake3Level::Sse41:
                               return std::string("Sse41");
                             case Blake3Level::Avx2:
                               return std::string("Avx2");
                             case Blake3Level::Avx512:
                               return std::string("Avx512");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
