// BLAKE3 vector kernels for x86-64: 4 inputs at a time with SSE4.1, 8 with
// AVX2, 16 with AVX-512. Vector register k of the state holds state word k of
// every input, one input per lane, so the compression is the scalar one with
// each operation widened. Message blocks arrive row by row (one input's block
// per register) and are transposed into that word-per-register form; the
// final chaining values are transposed back. Each function carries its own
// target attribute; the dispatcher in blake3.cpp calls a kernel only after
// checking the processor.
#if defined(__x86_64__)

// g++ 12 flags its own AVX-512 intrinsics, which start from a deliberately
// undefined register value, as reading an uninitialized variable. The
// suppression has to precede <immintrin.h>, where the report points.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "common/blake3_lanes.hpp"

namespace vesk::blake3_lanes {

namespace {

// Per-lane block counters of a job: low words and high words.
struct Counters {
  // The 64-byte alignment lets the kernels use aligned vector loads on these arrays;
  // _mm512_load_si512 in particular needs a 64-byte boundary.
  alignas(64) std::uint32_t lo[16];
  alignas(64) std::uint32_t hi[16];
};

// Fills only the first `lanes` entries; the kernels load exactly that many. Lane i gets `counter +
// i * counter_step`, split into the 32-bit halves that state words 12 and 13 take. For example,
// counter 0xFFFFFFFF with step 1 gives lane 1 the value 0x100000000, so lo 0 and hi 1. With step 0
// (parent nodes) every lane shares one counter. The 64-bit arithmetic wraps modulo 2^64.
Counters lane_counters(const LaneJob& job, std::size_t lanes) {
  Counters c;
  for (std::size_t i = 0; i < lanes; ++i) {
    std::uint64_t counter = job.counter + i * job.counter_step;
    c.lo[i] = static_cast<std::uint32_t>(counter);
    c.hi[i] = static_cast<std::uint32_t>(counter >> 32);
  }
  return c;
}

// Flags for block index `block`, the same for every lane. For a 16-block chunk, block 0 adds
// `flags_start` and block 15 adds `flags_end`. When `blocks` is 1, both tests hold on block 0 and
// both sets are added.
std::uint32_t block_flags(const LaneJob& job, std::size_t block) {
  std::uint32_t flags = job.flags;
  if (block == 0) {
    flags |= job.flags_start;
  }
  if (block + 1 == job.blocks) {
    flags |= job.flags_end;
  }
  return flags;
}

// ---------------------------------------------------------------- SSE4.1

#define VESK_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

VESK_SSE41 __m128i add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
VESK_SSE41 __m128i xor_(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
VESK_SSE41 __m128i set1(std::uint32_t x) {
  return _mm_set1_epi32(static_cast<int>(x));
}
// A right rotation by 16 of each 32-bit word, done as a byte shuffle: output bytes 0..3 take input
// bytes 2,3,0,1, which swaps the 16-bit halves.
VESK_SSE41 __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// 12 is not a multiple of 8, so no byte shuffle fits. The rotation is built from a right shift by
// 12 ORed with a left shift by 20.
VESK_SSE41 __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
// Output byte 0 takes input byte 1, byte 1 takes byte 2, and so on, which is a right rotation by 8
// within each word.
VESK_SSE41 __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
VESK_SSE41 __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// The mixing step on state rows a, b, c and d with message words x and y. Each add, xor and
// rotation runs on all lanes at once, so every lane gets the scalar result for its own input.
VESK_SSE41 void g(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// The first four calls mix the columns and the last four the diagonals. Message words are picked
// through MSG_SCHEDULE[r], so `m` itself is never permuted between rounds.
VESK_SSE41 void round(__m128i* v, const __m128i* m, std::size_t r) {
  const auto& s = MSG_SCHEDULE[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// In place: afterwards r[k] lane j holds what r[j] lane k held.
VESK_SSE41 void transpose4(__m128i* r) {
  // unpacklo_epi32 interleaves the low words: t0 = r0[0], r1[0], r0[1], r1[1]. Then
  // unpacklo_epi64(t0, t2) yields r0[0], r1[0], r2[0], r3[0], which is word 0 of all four rows.
  __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
  __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
  __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
  __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

// ------------------------------------------------------------------ AVX2

#define VESK_AVX2 __attribute__((target("avx2"), always_inline)) inline

VESK_AVX2 __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
VESK_AVX2 __m256i xor_(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
VESK_AVX2 __m256i set1_256(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}
VESK_AVX2 __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                                 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
VESK_AVX2 __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
VESK_AVX2 __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                                                 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
VESK_AVX2 __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

VESK_AVX2 void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

VESK_AVX2 void round(__m256i* v, const __m256i* m, std::size_t r) {
  const auto& s = MSG_SCHEDULE[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// In place: afterwards r[k] lane j holds what r[j] lane k held.
VESK_AVX2 void transpose8(__m256i* r) {
  // The 256-bit unpacks work within each 128-bit half, so these two levels transpose rows 0-3 and
  // rows 4-7 separately, one 4x4 block per half.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // u_k: word k (low half) and word k + 4 (high half) of rows 0-3 or 4-7.
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves of both sources and 0x31 the high halves. So r[0] is word 0 of rows
  // 0-3 followed by word 0 of rows 4-7, and r[4] is word 4 of the same rows.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// --------------------------------------------------------------- AVX-512

#define VESK_AVX512 __attribute__((target("avx512f"), always_inline)) inline

VESK_AVX512 __m512i add(__m512i a, __m512i b) {
  return _mm512_add_epi32(a, b);
}
VESK_AVX512 __m512i xor_(__m512i a, __m512i b) {
  return _mm512_xor_si512(a, b);
}
VESK_AVX512 __m512i set1_512(std::uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}

VESK_AVX512 void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = add(add(v[a], v[b]), x);
  // AVX-512F has a native per-word rotate, so this variant needs no shuffles or shift pairs.
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

VESK_AVX512 void round(__m512i* v, const __m512i* m, std::size_t r) {
  const auto& s = MSG_SCHEDULE[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// In place: afterwards r[k] lane j holds what r[j] lane k held.
VESK_AVX512 void transpose16(__m512i* r) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4 * g + k], 128-bit lane q: word 4q + k of rows 4g..4g+3.
  __m512i u[16];
  for (int g4 = 0; g4 < 16; g4 += 4) {
    u[g4 + 0] = _mm512_unpacklo_epi64(t[g4], t[g4 + 2]);
    u[g4 + 1] = _mm512_unpackhi_epi64(t[g4], t[g4 + 2]);
    u[g4 + 2] = _mm512_unpacklo_epi64(t[g4 + 1], t[g4 + 3]);
    u[g4 + 3] = _mm512_unpackhi_epi64(t[g4 + 1], t[g4 + 3]);
  }
  // For each k, a 4x4 transpose of 128-bit lanes across the row groups.
  for (int k = 0; k < 4; ++k) {
    // 0x44 takes 128-bit lanes 0,1 of the first source, then 0,1 of the second. 0xEE does the same
    // with lanes 2,3.
    __m512i ab01 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    __m512i ab23 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
    __m512i cd01 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    __m512i cd23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
    // 0x88 picks lanes 0 and 2 of each source, so r[k] = word k of rows 0-3, 4-7, 8-11 and 12-15,
    // in that order. 0xDD picks lanes 1 and 3, which gives word 4 + k.
    r[k] = _mm512_shuffle_i32x4(ab01, cd01, 0x88);
    r[4 + k] = _mm512_shuffle_i32x4(ab01, cd01, 0xDD);
    r[8 + k] = _mm512_shuffle_i32x4(ab23, cd23, 0x88);
    r[12 + k] = _mm512_shuffle_i32x4(ab23, cd23, 0xDD);
  }
}

}  // namespace

// Reads 4 inputs of `job.blocks` blocks each and writes 4 * 32 bytes to `out`. `job.key` must hold
// 8 words. Every lane starts from the same key as its chaining value.
__attribute__((target("sse4.1"))) void compress_lanes_sse41(const LaneJob& job, std::uint8_t* out) {
  const Counters counters = lane_counters(job, 4);
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(counters.lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(counters.hi));
  __m128i h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = set1(job.key[i]);
  }
  const __m128i iv[4] = {set1(IV[0]), set1(IV[1]), set1(IV[2]), set1(IV[3])};
  const __m128i block_len = set1(BLOCK_LEN);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    // Block b of input j starts at input + j * stride + b * 64.
    const std::uint8_t* block = job.input + b * BLOCK_LEN;
    __m128i m[16];
    // Each 64-byte block is split into four 16-byte quarters. Transposing quarter q across the 4
    // inputs gives message words 4q..4q+3, each register holding one word for all inputs. On x86
    // the loads read the words little-endian.
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < 4; ++j) {
        m[4 * q + j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + j * job.stride + 16 * q));
      }
      transpose4(m + 4 * q);
    }
    // State rows: chaining value, the first four IV words, counter low and high, block length, and
    // flags. The length is always 64, so every block of a job is treated as full.
    __m128i v[16] = {h[0],  h[1],  h[2],  h[3],  h[4],       h[5],       h[6],      h[7],  //
                     iv[0], iv[1], iv[2], iv[3], counter_lo, counter_hi, block_len, set1(block_flags(job, b))};
#pragma GCC unroll 7
    for (std::size_t r = 0; r < 7; ++r) {
      round(v, m, r);
    }
    // The new chaining value is the first half of the state XORed with the second half.
    for (int i = 0; i < 8; ++i) {
      h[i] = xor_(v[i], v[i + 8]);
    }
  }
  // Transposing h[0..3] and h[4..7] gives each lane its words 0-3 and 4-7, stored as bytes 0-15
  // and 16-31 of its 32-byte result.
  transpose4(h);
  transpose4(h + 4);
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * CV_LEN), h[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * CV_LEN + 16), h[4 + j]);
  }
}

// Same flow as the SSE4.1 kernel with 8 lanes. The output is 8 * 32 bytes.
__attribute__((target("avx2"))) void compress_lanes_avx2(const LaneJob& job, std::uint8_t* out) {
  const Counters counters = lane_counters(job, 8);
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(counters.lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(counters.hi));
  __m256i h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = set1_256(job.key[i]);
  }
  const __m256i iv[4] = {set1_256(IV[0]), set1_256(IV[1]), set1_256(IV[2]), set1_256(IV[3])};
  const __m256i block_len = set1_256(BLOCK_LEN);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    const std::uint8_t* block = job.input + b * BLOCK_LEN;
    __m256i m[16];
    // Each 32-byte half of a block, transposed across 8 inputs, yields message words 8 * half
    // through 8 * half + 7.
    for (int half = 0; half < 2; ++half) {
      for (int j = 0; j < 8; ++j) {
        m[8 * half + j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + j * job.stride + 32 * half));
      }
      transpose8(m + 8 * half);
    }
    __m256i v[16] = {h[0],  h[1],  h[2],  h[3],  h[4],       h[5],       h[6],      h[7],  //
                     iv[0], iv[1], iv[2], iv[3], counter_lo, counter_hi, block_len, set1_256(block_flags(job, b))};
#pragma GCC unroll 7
    for (std::size_t r = 0; r < 7; ++r) {
      round(v, m, r);
    }
    for (int i = 0; i < 8; ++i) {
      h[i] = xor_(v[i], v[i + 8]);
    }
  }
  // One 8x8 transpose turns h into one row per lane. A row is exactly the 32-byte chaining value,
  // so each register is stored whole.
  transpose8(h);
  for (int j = 0; j < 8; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * CV_LEN), h[j]);
  }
}

// Same flow with 16 lanes, writing 16 * 32 bytes.
__attribute__((target("avx512f"))) void compress_lanes_avx512(const LaneJob& job, std::uint8_t* out) {
  const Counters counters = lane_counters(job, 16);
  const __m512i counter_lo = _mm512_load_si512(counters.lo);
  const __m512i counter_hi = _mm512_load_si512(counters.hi);
  // Sixteen entries because transpose16 needs 16 rows. The compression itself only uses h[0..7].
  __m512i h[16];
  for (int i = 0; i < 8; ++i) {
    h[i] = set1_512(job.key[i]);
  }
  const __m512i iv[4] = {set1_512(IV[0]), set1_512(IV[1]), set1_512(IV[2]), set1_512(IV[3])};
  const __m512i block_len = set1_512(BLOCK_LEN);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    const std::uint8_t* block = job.input + b * BLOCK_LEN;
    __m512i m[16];
    // A 64-byte row is a whole block, so one load per input and a single 16x16 transpose give all
    // 16 message words.
    for (int j = 0; j < 16; ++j) {
      m[j] = _mm512_loadu_si512(block + j * job.stride);
    }
    transpose16(m);
    __m512i v[16] = {h[0],  h[1],  h[2],  h[3],  h[4],       h[5],       h[6],      h[7],  //
                     iv[0], iv[1], iv[2], iv[3], counter_lo, counter_hi, block_len, set1_512(block_flags(job, b))};
#pragma GCC unroll 7
    for (std::size_t r = 0; r < 7; ++r) {
      round(v, m, r);
    }
    for (int i = 0; i < 8; ++i) {
      h[i] = xor_(v[i], v[i + 8]);
    }
  }
  // Rows 8-15 are padding: lane j's chaining value is the low half of h[j].
  for (int i = 8; i < 16; ++i) {
    h[i] = _mm512_setzero_si512();
  }
  transpose16(h);
  for (int j = 0; j < 16; ++j) {
    // After the transpose, h[j] holds lane j's words 0-15. The low 256 bits are its 8
    // chaining-value words, so only those are stored.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * CV_LEN), _mm512_castsi512_si256(h[j]));
  }
}

}  // namespace vesk::blake3_lanes

#endif  // __x86_64__
