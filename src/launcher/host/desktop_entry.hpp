// One desktop entry file (the freedesktop.org desktop entry format) parsed into the
// fields the launcher uses: the "Desktop Entry" group with its localized
// names, lists and switches, and the "Desktop Action" groups.
//
// Every file comes from outside (a distribution package, a Flatpak export, a
// program writing into the user's data directory), so the parser never
// trusts its shape: it takes text, reads it in one pass and rejects only a
// file without a "Desktop Entry" group; everything else it does not
// understand is ignored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

// The launcher's environment, read by name (raw bytes; nothing when unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

// The desktop names this platform announces for OnlyShowIn/NotShowIn.
inline constexpr std::string_view CURRENT_DESKTOP = "maredo";

enum class EntryType { Application, Link, Directory, Other };

// "Application", "Link", "Directory" or "Other".
std::string_view entry_type_name(EntryType type);

// A "Desktop Action NAME" group.
struct DesktopAction {
  std::string action;  // NAME, the text after "Desktop Action "
  std::optional<std::string> name;
  std::optional<std::string> exec;

  bool operator==(const DesktopAction&) const = default;
};

struct DesktopEntry {
  std::string id;    // the desktop-file id
  std::string path;  // the file's path
  EntryType type = EntryType::Other;
  std::optional<std::string> name;
  std::optional<std::string> generic_name;
  std::optional<std::string> comment;
  std::vector<std::string> keywords;
  std::optional<std::string> icon;
  std::optional<std::string> exec;  // absent when missing or empty
  std::optional<std::string> try_exec;
  std::vector<std::string> categories;
  std::vector<std::string> mime_types;
  std::vector<std::string> only_show_in;
  std::vector<std::string> not_show_in;
  std::optional<std::string> startup_wm_class;
  bool no_display = false;
  bool hidden = false;
  bool terminal = false;
  std::optional<std::string> flatpak_app_id;
  std::vector<DesktopAction> actions;
};

// The locale candidates for localized keys, best first, from the first of
// LC_ALL, LC_MESSAGES and LANG that is non-empty after trimming: for
// lang_COUNTRY.ENCODING@MODIFIER the candidates lang_COUNTRY@MODIFIER,
// lang_COUNTRY, lang@MODIFIER, lang (absent parts left out); none for "C",
// "POSIX" or no locale at all.
std::vector<std::string> locale_candidates(const EnvLookup& env);

// The candidates of one locale value (see locale_candidates).
std::vector<std::string> locale_candidates_of(std::string_view locale);

// `value` with \s \n \t \r \\ replaced by space, line feed, tab, carriage
// return and backslash, read once from left to right (so "\\s" is "\s");
// any other backslash sequence stays as it is.
std::string unescape_string(std::string_view value);

// A list value split at ";" (a "\;" is a literal semicolon), each item
// unescaped as a string and trimmed; empty items dropped.
std::vector<std::string> split_list(std::string_view value);

// Parses the text of the file at `path` whose desktop-file id is `id`,
// choosing localized values by `locales` (best first). Nothing when the text
// has no "Desktop Entry" group. The text must already be valid UTF-8.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, const std::string& id, const std::string& path,
                                                const std::vector<std::string>& locales);

}  // namespace vesk::host
