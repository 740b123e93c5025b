// Internals shared by the BLAKE3 hasher (blake3.cpp) and its vector kernels
// (blake3_x86.cpp): constants, the message schedule, and the description of a
// batch of equally long inputs whose compressions run side by side, one input
// per vector lane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk::blake3_lanes {

inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;
inline constexpr std::size_t BLOCKS_PER_CHUNK = CHUNK_LEN / BLOCK_LEN;
inline constexpr std::size_t CV_LEN = 32;

inline constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of a compression.
inline constexpr std::uint8_t CHUNK_START = 1 << 0;
inline constexpr std::uint8_t CHUNK_END = 1 << 1;
inline constexpr std::uint8_t PARENT = 1 << 2;
inline constexpr std::uint8_t ROOT = 1 << 3;

// MSG_SCHEDULE[r][i]: which message word takes position i in round r. Round 0
// uses the words in order; each later round applies the fixed permutation to
// the previous round's order.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> MSG_SCHEDULE = [] {
  constexpr std::uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    schedule[0][i] = i;
  }
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) {
      schedule[r][i] = schedule[r - 1][PERMUTATION[i]];
    }
  }
  return schedule;
}();

// A batch of inputs laid out `stride` bytes apart, each `blocks` blocks long.
// Input i starts from the key as chaining value, uses block counter
// `counter + i * counter_step`, and compresses every block with `flags`, plus
// `flags_start` on its first block and `flags_end` on its last. The result of
// input i is its final chaining value: 32 bytes at out + 32 * i.
// Whole chunks: stride CHUNK_LEN, 16 blocks, step 1, CHUNK_START / CHUNK_END.
// Parent nodes: stride 64 over pairs of child values, 1 block, step 0, PARENT.
struct LaneJob {
  const std::uint8_t* input;
  std::size_t stride;
  std::size_t blocks;
  const std::uint32_t* key;
  std::uint64_t counter;
  std::uint64_t counter_step;
  std::uint8_t flags;
  std::uint8_t flags_start;
  std::uint8_t flags_end;
};

#if defined(__x86_64__)
// Each runs the first 4, 8 or 16 inputs of `job`. Callers check the
// processor first.
void compress_lanes_sse41(const LaneJob& job, std::uint8_t* out);
void compress_lanes_avx2(const LaneJob& job, std::uint8_t* out);
void compress_lanes_avx512(const LaneJob& job, std::uint8_t* out);
#endif

}  // namespace vesk::blake3_lanes
