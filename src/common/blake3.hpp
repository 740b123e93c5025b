// BLAKE3 hashing (default mode: no key, no derived key) with 32-byte digests
// and extended output. Whole chunks are hashed several at a time with the
// widest vector unit the processor offers (SSE4.1, AVX2 or AVX-512, picked at
// run time); a portable path serves everything else and every processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

// Instruction sets the multi-chunk paths can use, from narrowest to widest.
enum class Blake3Level : std::uint8_t { Portable, Sse41, Avx2, Avx512 };

// The widest level this processor (and its operating system) supports.
Blake3Level blake3_best_level();

// Incremental hasher. Feed input with update() in pieces of any size; the
// result depends only on the concatenated bytes.
class Blake3 {
 public:
  // Uses the best level of this processor.
  Blake3();
  // Uses at most `level`; a level the processor lacks falls back to the best
  // one it has. The digest is the same at every level.
  explicit Blake3(Blake3Level level);

  // Appends `len` bytes at `data` to the input.
  void update(const void* data, std::size_t len);
  // Appends `data` to the input.
  void update(std::span<const std::uint8_t> data);

  // The 32-byte digest of the input so far; the hasher may keep taking input.
  std::array<std::uint8_t, 32> finalize() const;
  // Fills `out` with the first out.size() bytes of the extended output; its
  // first 32 bytes are the digest.
  void finalize(std::span<std::uint8_t> out) const;
  // The digest as 64 lower-case hexadecimal digits.
  std::string finalize_hex() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  struct Output;

  void start_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* data, std::size_t len);
  Output chunk_output() const;
  void merge_stack(std::uint64_t chunk_counter);
  void push_cv(const std::uint32_t* cv, std::uint64_t chunk_counter);
  Output root_output() const;

  Blake3Level level_;
  ChunkState chunk_;
  // Chaining values of finished subtrees, largest first. Merging is lazy:
  // the newest entries stay apart until more input shows they are not the
  // last ones, so the root can still be compressed with its root flag.
  std::array<std::array<std::uint32_t, 8>, 56> stack_;
  std::size_t stack_len_ = 0;
};

// The 32-byte digest of `data`.
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data);

// The digest of the bytes of `data` as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view data);

// The digest of everything read from `fd` until end of file, starting at its
// current offset; read errors are returned as their errno value.
std::expected<std::array<std::uint8_t, 32>, int> blake3_file(int fd);

}  // namespace vesk
