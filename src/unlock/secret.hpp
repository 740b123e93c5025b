// A growable byte buffer for the password that wipes every byte it ever held
// before the memory goes back to the allocator (the password never
// outlives its use). It keeps one spare byte past the contents so that it can
// be used as a C string in place, without another copy.
#pragma once

#include <cstddef>

namespace vesk::unlock {

// Overwrites n bytes at p with zeros in a way the compiler may not drop.
void wipe(void* p, std::size_t n) noexcept;

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // Makes room for at least `extra` more bytes past size(); false when the
  // allocation fails. The old block is wiped before it is released.
  bool reserve_more(std::size_t extra) noexcept;
  // The free space after the contents (capacity minus size, less the spare
  // byte kept for the terminator).
  unsigned char* spare() noexcept { return data_ + size_; }
  std::size_t spare_size() const noexcept { return capacity_ == 0 ? 0 : capacity_ - 1 - size_; }
  // Grows the contents by n bytes already written into spare().
  void commit(std::size_t n) noexcept { size_ += n; }
  // Shrinks the contents to n bytes and wipes everything past them.
  void truncate(std::size_t n) noexcept;

  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // The contents followed by a NUL byte; valid until the next change.
  const char* c_str() noexcept;

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vesk::unlock
