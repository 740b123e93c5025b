/*
 * Wipes before memory is released. The buffer grows only by allocating a new block, copying the
 * contents and zeroing the whole old capacity before freeing it. Shrinking zeros the dropped tail,
 * so no released memory holds password bytes.
 */
#include "unlock/secret.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesk::unlock {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

SecretBuffer::~SecretBuffer() {
  wipe(data_, capacity_);
  std::free(data_);
}

bool SecretBuffer::reserve_more(std::size_t extra) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Guards size_ + extra + 1 against wrapping past the largest size_t.
  if (extra > kMax - size_ - 1) {
    return false;
  }
  const std::size_t needed = size_ + extra + 1;  // + the spare terminator byte
  if (needed <= capacity_) {
    return true;
  }
  std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
  while (capacity < needed) {
    // Doubles from 256 until the need fits. For example, a full 256-byte block (size 255, extra 1)
    // needs 257 and grows to 512. Near the top of size_t it jumps straight to `needed` instead of
    // overflowing.
    capacity = capacity > kMax / 2 ? needed : capacity * 2;
  }
  // Never realloc: it could release the old block without wiping it.
  auto* fresh = static_cast<unsigned char*>(std::malloc(capacity));
  if (fresh == nullptr) {
    return false;
  }
  if (size_ != 0) {
    std::memcpy(fresh, data_, size_);
  }
  wipe(data_, capacity_);
  std::free(data_);
  data_ = fresh;
  capacity_ = capacity;
  return true;
}

void SecretBuffer::truncate(std::size_t n) noexcept {
  if (n < size_) {
    wipe(data_ + n, size_ - n);
    size_ = n;
  }
}

const char* SecretBuffer::c_str() noexcept {
  // An empty buffer gets its first block here so the terminator has a byte. If that allocation
  // fails, a static empty string is returned.
  if (capacity_ == 0 && !reserve_more(0)) {
    return "";
  }
  data_[size_] = '\0';
  return reinterpret_cast<const char*>(data_);
}

}  // namespace vesk::unlock
