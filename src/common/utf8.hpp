// UTF-8 validation and the lossy text form used wherever a path or other
// raw bytes are written into a message or a command line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code point of the well-formed UTF-8 sequence at byte `i` of `bytes`,
// with `i` advanced past it; nothing, and `i` unchanged, when the bytes there
// are ill-formed. `i` must be below bytes.size().
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& i);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text: its bytes, with invalid UTF-8 replaced by U+FFFD.
inline std::string display_path(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

}  // namespace vesk
