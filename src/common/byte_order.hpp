// Four-byte unsigned numbers in a fixed byte order, as the wire formats and
// file formats carry them (frame lengths, counts). Header-only: the functions
// are a few shifts each.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vesk {

// The big-endian number in the four bytes at `p`.
constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// `n` as four bytes, most significant first.
constexpr std::array<std::uint8_t, 4> be32_bytes(std::uint32_t n) noexcept {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// `n` as four bytes, least significant first.
constexpr std::array<std::uint8_t, 4> le32_bytes(std::uint32_t n) noexcept {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

// Appends the four bytes `b` to `out`.
inline void append_bytes(std::string& out, const std::array<std::uint8_t, 4>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vesk
