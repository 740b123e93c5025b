// ASCII case mapping, Unicode white space and joining. White space is matched
// as exact UTF-8 byte sequences of the 25 White_Space characters, so no
// decoder is needed and malformed bytes are never taken for white space.
#include "common/text.hpp"

namespace vesk {

std::size_t unicode_whitespace_at(std::string_view s, std::size_t i) noexcept {
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && u(i + 1) == 0x80) {
    const unsigned d = u(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (unicode_whitespace_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
  std::size_t n;
  while (!s.empty() && (n = unicode_whitespace_at(s, 0)) != 0) s.remove_prefix(n);
  while (!s.empty() && (n = whitespace_before(s, s.size())) != 0) s.remove_suffix(n);
  return s;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace vesk
