/*
 * Implements the wiping buffer: each path that drops or replaces the heap block (destructor, move
 * assignment, clear, growth) zeroes it first, and every copy gets a fresh block of its own.
 */
#include "identity/secret_buffer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::identity {

// A zero size allocates no block, so data() is null; make_unique on an array value-initializes, so
// the bytes start as zeros.
SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size), capacity_(size) {}

SecretBuffer SecretBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBuffer b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(copy_of(other.span())) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  // The temporary copy arrives through move assignment, which wipes this buffer's old block before
  // taking the new one.
  if (this != &other) *this = copy_of(other.span());
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe_all();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  wipe_all();
}

void SecretBuffer::wipe_all() noexcept {
  // Wipes the whole capacity, not only size_, so the spare bytes of a grown block are covered too.
  if (data_) sodium_memzero(data_.get(), capacity_);
}

void SecretBuffer::push_back(std::uint8_t byte) {
  if (size_ == capacity_) {
    // Capacity goes 0, 32, 64, 128: the first byte pushed into an empty buffer allocates 32.
    const std::size_t grown = std::max<std::size_t>(32, capacity_ * 2);
    auto block = std::make_unique<std::uint8_t[]>(grown);
    if (size_) std::memcpy(block.get(), data_.get(), size_);
    wipe_all();
    data_ = std::move(block);
    capacity_ = grown;
  }
  data_[size_++] = byte;
}

void SecretBuffer::truncate(std::size_t n) noexcept {
  if (n >= size_) return;
  sodium_memzero(data_.get() + n, size_ - n);
  size_ = n;
}

void SecretBuffer::clear() noexcept {
  wipe_all();
  data_.reset();
  size_ = capacity_ = 0;
}

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size_) return false;
  // Two empty spans are equal, and this keeps a null data_ away from sodium_memcmp.
  if (size_ == 0) return true;
  return sodium_memcmp(data_.get(), other.data(), size_) == 0;
}

}  // namespace vesk::identity
