// The reverse-DNS app id rule; see app_id.hpp.
#include "launcher/package/app_id.hpp"

namespace vesk::package {

namespace {

bool is_component_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Checks each piece between dots in turn. An empty piece, from a leading, trailing or doubled dot,
// rejects the id. "org.example" has 2 components and passes; "app" has 1 and fails.
bool is_reverse_dns_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id.find('.', start);
    // When no dot remains, substr(start, npos) takes the rest of the id.
    const std::string_view component = id.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (component.empty()) return false;
    for (char c : component) {
      if (!is_component_byte(c)) return false;
    }
    ++components;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components >= 2;
}

}  // namespace vesk::package
