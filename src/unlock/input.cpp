#include "unlock/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/text.hpp"

namespace vesk::unlock {
namespace {

// Decodes one UTF-8 sequence at the front of `s` (strictly). On success
// stores the code point and its length; false when the bytes are not UTF-8.
bool decode_one(std::string_view s, char32_t& cp, std::size_t& len) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return false;  // continuation byte, C0, C1 or F5..FF
  }
  if (s.size() < len) {
    return false;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_one(bytes, cp, len)) {
      return false;
    }
    bytes.remove_prefix(len);
  }
  return true;
}

bool is_blank(std::string_view text) noexcept {
  return trim_unicode_whitespace(text).empty();
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::string(fallback);
  }
  return std::string(value);
}

std::string user_name(const char* arg) {
  if (arg != nullptr && !is_blank(arg)) {
    return std::string(arg);
  }
  return env_or("USER", "");
}

bool read_password_line(int fd, SecretBuffer& out) noexcept {
  out.truncate(0);
  // One byte per read: nothing past the first line is consumed, and the
  // password is never in any buffer but `out`.
  for (;;) {
    if (out.spare_size() == 0 && !out.reserve_more(1)) {
      out.truncate(0);
      return false;
    }
    const ssize_t n = ::read(fd, out.spare(), 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.truncate(0);
      return false;
    }
    if (n == 0) {
      break;  // end of input ends the line
    }
    out.commit(1);
    if (out.data()[out.size() - 1] == '\n') {
      break;
    }
  }
  const std::string_view line(reinterpret_cast<const char*>(out.data()), out.size());
  if (!is_valid_utf8(line)) {
    out.truncate(0);
    return false;
  }
  std::size_t len = out.size();
  if (len != 0 && out.data()[len - 1] == '\n') {
    --len;
    if (len != 0 && out.data()[len - 1] == '\r') {
      --len;
    }
  }
  out.truncate(len);
  return true;
}

}  // namespace vesk::unlock
