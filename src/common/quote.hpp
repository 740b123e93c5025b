// The quoted forms of text used in messages, log values and shell-like
// command lines: text in double quotation marks with backslash escapes, a
// bracketed list of such texts, and words quoted for a POSIX shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// `text` (invalid UTF-8 replaced by U+FFFD) between double quotation marks;
// `"`, `\`, line feed, carriage return, tab and NUL as \" \\ \n \r \t \0, the
// other C0 controls, DEL and the C1 controls as \u{hex}.
std::string quote_escaped(std::string_view text);

// `entries` as ["a", "b"]: each one quote_escaped, separated by ", ", in
// square brackets ("[]" when empty).
std::string quote_list(const std::vector<std::string>& entries);

// Appends `text` to `out` as a compact JSON string: between double quotation
// marks, with \" \\ \n \r \t \b \f and \u00XX for the other C0 controls;
// every other byte as it is (the caller passes valid UTF-8).
void append_json_string(std::string& out, std::string_view text);

// `word` for a log line that shows a command: unchanged when it is non-empty
// and holds none of blank, tab, line feed, ' " \ $ `; otherwise in single
// quotes, each ' written as '\''. For display only: other shell
// metacharacters (; | & < > ( ) * ?) stay unquoted, so this is not a way to
// build text a shell will run.
std::string shell_quote(std::string_view word);

// `words` each shell_quote'd, separated by single spaces.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace vesk
