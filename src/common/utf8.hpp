// UTF-8 validation and the lossy text form used wherever a path or other
// raw bytes are written into a message or a command line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text: its bytes, with invalid UTF-8 replaced by U+FFFD.
inline std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace vesk
