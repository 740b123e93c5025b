// Shared pieces of the fuzz targets: the input as text, splitting it into
// parts, a check that fails loudly, and a quiet logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace vesk::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` cut at every NUL byte (an input without one is one part).
inline std::vector<std::string> split_on_nul(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto nul = text.find('\0', start);
    parts.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

// `text` up to its first NUL byte, and the rest after it (empty when none).
inline std::pair<std::string_view, std::string_view> cut_at_nul(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// A property of the code under test that must hold for every input.
[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}
#define VESK_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::vesk::fuzz::check_failed(#cond, __FILE__, __LINE__))

// Log events are formatted (that code runs on hostile text too) and dropped.
inline void quiet_logging() {
  log::Filter all;
  all.fallback = log::Level::Trace;
  log::set_filter(all);
  log::set_sink([](std::string_view) {});
}

}  // namespace vesk::fuzz

// libFuzzer calls this once before the first input. Each target is one
// translation unit, so the definition is the program's only one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logging();
  return 0;
}
