// BLAKE3 hasher: the chunk state, the stack of subtree chaining values and
// the root output, over a portable compression function. Runs of whole chunks
// go to hash_subtree(), which compresses many chunks and then many parent
// nodes at once through the vector kernels of blake3_x86.cpp.
#include "common/blake3.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/blake3_lanes.hpp"
#include "common/hex.hpp"

namespace vesk {

using namespace blake3_lanes;

namespace {

// Largest run of chunks hashed as one subtree: its chaining values live on
// the stack of hash_subtree() (8 KiB).
constexpr std::size_t MAX_SUBTREE_CHUNKS = 256;

// Read size of blake3_file(): large enough that every read is hashed as
// whole subtrees with all vector lanes busy.
constexpr std::size_t FILE_READ_LEN = 256 * 1024;

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

void load_words(const std::uint8_t* bytes, std::uint32_t* words, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    words[i] = load_le32(bytes + 4 * i);
  }
}

void store_words(const std::uint32_t* words, std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    store_le32(bytes + 4 * i, words[i]);
  }
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// One compression of `block` (64 bytes, zero-padded past block_len) under
// chaining value `cv`; writes all 16 output words (the first 8 are the next
// chaining value, all 16 are extended output at the root).
void compress(const std::uint32_t* cv, const std::uint8_t* block, std::uint32_t block_len, std::uint64_t counter,
              std::uint32_t flags, std::uint32_t* out) {
  std::uint32_t m[16];
  load_words(block, m, 16);
  const auto counter_lo = static_cast<std::uint32_t>(counter);
  const auto counter_hi = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4],      cv[5],      cv[6],     cv[7],  //
                         IV[0], IV[1], IV[2], IV[3], counter_lo, counter_hi, block_len, flags};
  for (const auto& s : MSG_SCHEDULE) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// The first input of `job`, one block after the other, on the portable path.
void compress_one(const LaneJob& job, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::copy_n(job.key, 8, cv);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) {
      flags |= job.flags_start;
    }
    if (b + 1 == job.blocks) {
      flags |= job.flags_end;
    }
    std::uint32_t words[16];
    compress(cv, job.input + b * BLOCK_LEN, BLOCK_LEN, job.counter, flags, words);
    std::copy_n(words, 8, cv);
  }
  store_words(cv, out, 8);
}

void advance(LaneJob& job, std::size_t inputs) {
  job.input += inputs * job.stride;
  job.counter += inputs * job.counter_step;
}

// Runs `count` inputs of `job`, as many at a time as `level` allows.
void compress_many(Blake3Level level, LaneJob job, std::size_t count, std::uint8_t* out) {
#if defined(__x86_64__)
  if (level >= Blake3Level::Avx512) {
    for (; count >= 16; count -= 16, out += 16 * CV_LEN) {
      compress_lanes_avx512(job, out);
      advance(job, 16);
    }
  }
  if (level >= Blake3Level::Avx2) {
    for (; count >= 8; count -= 8, out += 8 * CV_LEN) {
      compress_lanes_avx2(job, out);
      advance(job, 8);
    }
  }
  if (level >= Blake3Level::Sse41) {
    for (; count >= 4; count -= 4, out += 4 * CV_LEN) {
      compress_lanes_sse41(job, out);
      advance(job, 4);
    }
  }
#else
  (void)level;
#endif
  for (; count > 0; --count, out += CV_LEN) {
    compress_one(job, out);
    advance(job, 1);
  }
}

LaneJob chunk_job(const std::uint8_t* input, std::uint64_t counter) {
  return LaneJob{input, CHUNK_LEN, BLOCKS_PER_CHUNK, IV, counter, 1, 0, CHUNK_START, CHUNK_END};
}

// Hashes the `n` whole chunks at `input` (n a power of two, 2 <= n <=
// MAX_SUBTREE_CHUNKS; the first has chunk counter `counter`) up to the two
// children of the subtree's top node, whose chaining values go to `out`
// (64 bytes: left, right). Each tree level is one batch of compressions.
void hash_subtree(Blake3Level level, const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                  std::uint8_t* out) {
  alignas(64) std::uint8_t cvs[MAX_SUBTREE_CHUNKS * CV_LEN];
  alignas(64) std::uint8_t parents[MAX_SUBTREE_CHUNKS / 2 * CV_LEN];
  compress_many(level, chunk_job(input, counter), n, cvs);
  std::uint8_t* children = cvs;
  std::uint8_t* next = parents;
  for (; n > 2; n /= 2) {
    // Two adjacent child values form the 64-byte block of their parent.
    compress_many(level, LaneJob{children, 2 * CV_LEN, 1, IV, 0, 0, PARENT, 0, 0}, n / 2, next);
    std::swap(children, next);
  }
  std::memcpy(out, children, 2 * CV_LEN);
}

Blake3Level detect_level() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    return Blake3Level::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) {
    return Blake3Level::Avx2;
  }
  if (__builtin_cpu_supports("sse4.1")) {
    return Blake3Level::Sse41;
  }
#endif
  return Blake3Level::Portable;
}

}  // namespace

// A compression not yet run: the chaining value of a node, or at the root
// any number of output blocks (the counter then numbers the output block).
struct Blake3::Output {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint8_t, 64> block;
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> chaining_value() const {
    std::uint32_t words[16];
    compress(cv.data(), block.data(), block_len, counter, flags, words);
    std::array<std::uint32_t, 8> result;
    std::copy_n(words, 8, result.begin());
    return result;
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    for (std::size_t pos = 0; pos < out.size(); pos += BLOCK_LEN, ++output_block) {
      std::uint32_t words[16];
      compress(cv.data(), block.data(), block_len, output_block, flags | ROOT, words);
      std::uint8_t bytes[BLOCK_LEN];
      store_words(words, bytes, 16);
      std::memcpy(out.data() + pos, bytes, std::min(BLOCK_LEN, out.size() - pos));
    }
  }

  static Output parent(const std::uint32_t* left, const std::uint32_t* right) {
    Output node{};
    std::copy_n(IV, 8, node.cv.begin());
    store_words(left, node.block.data(), 8);
    store_words(right, node.block.data() + CV_LEN, 8);
    node.block_len = BLOCK_LEN;
    node.counter = 0;
    node.flags = PARENT;
    return node;
  }
};

Blake3Level blake3_best_level() {
  static const Blake3Level best = detect_level();
  return best;
}

Blake3::Blake3() : Blake3(blake3_best_level()) {}

Blake3::Blake3(Blake3Level level) : level_(std::min(level, blake3_best_level())) {
  start_chunk(0);
}

void Blake3::start_chunk(std::uint64_t counter) {
  std::copy_n(IV, 8, chunk_.cv.begin());
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Adds `len` bytes (at most what the chunk still lacks). The last block stays
// buffered: only a later byte tells that it is not the chunk's end.
void Blake3::chunk_update(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (chunk_.block_len == BLOCK_LEN) {
      std::uint32_t words[16];
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? CHUNK_START : 0;
      compress(chunk_.cv.data(), chunk_.block.data(), BLOCK_LEN, chunk_.counter, flags, words);
      std::copy_n(words, 8, chunk_.cv.begin());
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min(BLOCK_LEN - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

Blake3::Output Blake3::chunk_output() const {
  std::uint32_t flags = CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0);
  return Output{chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter, flags};
}

// Readies the stack for a node whose first chunk is number `chunk_counter`:
// the subtrees before that node fill exactly the set bits of the number, so
// the newest entries merge until that many are left.
void Blake3::merge_stack(std::uint64_t chunk_counter) {
  const auto keep = static_cast<std::size_t>(std::popcount(chunk_counter));
  while (stack_len_ > keep) {
    stack_[stack_len_ - 2] =
        Output::parent(stack_[stack_len_ - 2].data(), stack_[stack_len_ - 1].data()).chaining_value();
    --stack_len_;
  }
}

// Pushes the chaining value of a subtree whose first chunk is number
// `chunk_counter`.
void Blake3::push_cv(const std::uint32_t* cv, std::uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  std::copy_n(cv, 8, stack_[stack_len_].begin());
  ++stack_len_;
}

void Blake3::update(const void* data, std::size_t len) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    if (chunk_.len() == CHUNK_LEN) {
      // More input follows, so the buffered chunk is not the last one.
      push_cv(chunk_output().chaining_value().data(), chunk_.counter);
      start_chunk(chunk_.counter + 1);
    }
    // Partial chunks go through the chunk state, and so does a lone first
    // chunk that may turn out to be the whole input (then it is the root).
    if (chunk_.len() > 0 || len < CHUNK_LEN || (chunk_.counter == 0 && len == CHUNK_LEN)) {
      if (chunk_.len() == 0) {
        // This chunk is the rightmost node so far: everything left of it
        // must already form the tree's left subtrees.
        merge_stack(chunk_.counter);
      }
      std::size_t take = std::min(CHUNK_LEN - chunk_.len(), len);
      chunk_update(input, take);
      input += take;
      len -= take;
      continue;
    }
    // Whole chunks at a chunk boundary: the largest power-of-two run that
    // fits and keeps the tree's alignment (a subtree of n chunks starts at
    // a multiple of n).
    const std::uint64_t counter = chunk_.counter;
    std::size_t n = std::bit_floor(std::min(len / CHUNK_LEN, MAX_SUBTREE_CHUNKS));
    if (counter != 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, counter & (~counter + 1)));
    }
    std::uint8_t cvs[2 * CV_LEN];
    std::uint32_t words[16];
    if (n == 1) {
      compress_many(level_, chunk_job(input, counter), 1, cvs);
      load_words(cvs, words, 8);
      push_cv(words, counter);
    } else {
      // Both halves go on the stack separately: if the input ends here,
      // their parent is the root.
      hash_subtree(level_, input, n, counter, cvs);
      load_words(cvs, words, 16);
      push_cv(words, counter);
      push_cv(words + 8, counter + n / 2);
    }
    start_chunk(counter + n);
    input += n * CHUNK_LEN;
    len -= n * CHUNK_LEN;
  }
}

void Blake3::update(std::span<const std::uint8_t> data) {
  update(data.data(), data.size());
}

Blake3::Output Blake3::root_output() const {
  // The rightmost node is the chunk in progress, or, when the input ended on
  // a chunk boundary past the first chunk, the parent of the top two entries.
  std::size_t i = stack_len_;
  Output node;
  if (chunk_.len() > 0 || stack_len_ == 0) {
    node = chunk_output();
  } else {
    node = Output::parent(stack_[i - 2].data(), stack_[i - 1].data());
    i -= 2;
  }
  while (i > 0) {
    --i;
    node = Output::parent(stack_[i].data(), node.chaining_value().data());
  }
  return node;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  root_output().root_bytes(out);
}

std::array<std::uint8_t, 32> Blake3::finalize() const {
  std::array<std::uint8_t, 32> digest;
  finalize(digest);
  return digest;
}

std::string Blake3::finalize_hex() const {
  return hex_encode(finalize());
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data) {
  Blake3 hasher;
  hasher.update(data);
  return hasher.finalize();
}

std::string blake3_hex(std::string_view data) {
  Blake3 hasher;
  hasher.update(data.data(), data.size());
  return hasher.finalize_hex();
}

std::expected<std::array<std::uint8_t, 32>, int> blake3_file(int fd) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(FILE_READ_LEN);
  Blake3 hasher;
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), FILE_READ_LEN);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (got == 0) {
      return hasher.finalize();
    }
    hasher.update(buffer.get(), static_cast<std::size_t>(got));
  }
}

}  // namespace vesk
