// SecretBuffer: bytes that held key material. Its memory is overwritten with
// zeros (sodium_memzero, which the compiler may not drop) whenever it is
// released: on destruction, on clear(), on truncation, and when growing moves
// the bytes to a larger block. Nothing else ever sees the old block, so no
// copy of the secret is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vesk::identity {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  static SecretBuffer copy_of(std::span<const std::uint8_t> bytes);

  SecretBuffer(const SecretBuffer& other);
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Appends one byte; a full buffer moves to a block twice its size and the
  // old block is wiped first.
  void push_back(std::uint8_t byte);
  // Keeps the first `n` bytes (n <= size()) and wipes the rest.
  void truncate(std::size_t n) noexcept;
  // Wipes and frees everything.
  void clear() noexcept;

  // Same length and bytes, compared in constant time for equal lengths.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  void wipe_all() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vesk::identity
