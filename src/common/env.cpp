/*
 * Environment reads in layers: raw gives the bytes, and the others build on utf8, so any value
 * that is not valid UTF-8 counts as unset everywhere but raw.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace vesk::env {

std::optional<std::string> raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> utf8(const char* name) {
  auto v = raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> utf8_nonempty(const char* name) {
  auto v = utf8(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_switch_on(const char* name) {
  auto v = utf8(name);
  // Exact match only: "TRUE", "yes" or " 1" are off.
  return v && (*v == "1" || *v == "true");
}

}  // namespace vesk::env
