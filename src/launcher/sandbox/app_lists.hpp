// The platform-owned app lists: the JIT entitlement list and the list of
// apps that parse untrusted content. One entry per line, "#" comments,
// "prefix*" entries; a list that cannot be read falls back to the built-in
// entries.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

namespace vesk::sandbox {

// Where the lists live.
inline constexpr const char* JIT_ENTITLED_FILE = "/usr/lib/vesk/jit-entitled.conf";
inline constexpr const char* JIT_ENTITLED_FILE_VARIABLE = "VESK_JIT_ENTITLED_FILE";
inline constexpr const char* UNTRUSTED_PARSERS_FILE = "/usr/lib/vesk/untrusted-parsers.conf";
inline constexpr const char* UNTRUSTED_PARSERS_FILE_VARIABLE = "VESK_UNTRUSTED_PARSERS_FILE";

// Entries used when a list file cannot be read as UTF-8 text.
inline constexpr std::array<std::string_view, 1> BUILTIN_JIT_ENTITLED = {"org.vesk.Browser"};
inline constexpr std::array<std::string_view, 3> BUILTIN_UNTRUSTED_PARSERS = {"org.vesk.Browser", "org.vesk.Music",
                                                                              "org.vesk.Video"};

// True when a line of list text `text` matches `app_id`: lines split at line
// feeds, each cut at its first "#" and trimmed; an entry ending in "*" matches
// ids beginning with the rest, any other entry matches the id byte for byte.
bool app_list_matches(std::string_view text, std::string_view app_id);

// True when the list in `list_file` matches `app_id`; when the file cannot be
// read or is not UTF-8, the `builtin` entries are matched exactly instead.
bool app_on_list(const std::filesystem::path& list_file, std::span<const std::string_view> builtin,
                 std::string_view app_id);

// The path of a list: the value of `variable` when it is set (any value),
// otherwise `default_path`.
std::filesystem::path app_list_path(const char* variable, const char* default_path);

}  // namespace vesk::sandbox
