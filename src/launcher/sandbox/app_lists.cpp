// The platform's app lists; see app_lists.hpp.
#include "launcher/sandbox/app_lists.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/file_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk::sandbox {

namespace {

// Only a trailing "*" is a wildcard: "org.vesk.*" matches "org.vesk.Music", and a lone "*" matches
// every id.
bool entry_matches(std::string_view entry, std::string_view app_id) {
  if (entry.ends_with('*')) {
    entry.remove_suffix(1);
    return app_id.starts_with(entry);
  }
  return entry == app_id;
}

}  // namespace

bool app_list_matches(std::string_view text, std::string_view app_id) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A carriage return before the line feed is removed before the comment is cut.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "#" anywhere on the line starts a comment, so an entry cannot contain "#".
    line = trim_unicode_whitespace(line.substr(0, line.find('#')));
    if (!line.empty() && entry_matches(line, app_id)) return true;
  }
  return false;
}

bool app_on_list(const std::filesystem::path& list_file, std::span<const std::string_view> builtin,
                 std::string_view app_id) {
  // A readable file decides alone: the built-in entries are not added, and an empty file matches
  // nothing.
  if (auto text = read_file_text(list_file)) return app_list_matches(*text, app_id);
  // Built-in entries are compared exactly; "*" has no meaning there.
  return std::find(builtin.begin(), builtin.end(), app_id) != builtin.end();
}

std::filesystem::path app_list_path(const char* variable, const char* default_path) {
  if (auto value = env::raw(variable)) return std::filesystem::path(*value);
  return default_path;
}

}  // namespace vesk::sandbox
