// The Exec line of a desktop entry turned into an argument vector: split by
// the entry's quoting rules (no shell is involved), then the field codes
// (%f %F %u %U %i %c %k %%) replaced by the file and URL to open, the icon,
// the name and the entry's path.
//
// A file name given to open is outside input (a downloaded file names
// itself). Outside quotes a code's value only ever becomes (part of) one
// argument. An argument with a double-quoted part may be handed to a shell
// (Exec=sh -c "cd /opt/tool && ./tool %f"), and the launcher cannot know in
// which of the inner command's quoting contexts a code stands: unquoted,
// inside the inner command's own single quotes (where quotes we add end
// them), or inside its double quotes (where $(...) and `...` still run). So
// every value expanded into such an argument must be plain (is_plain_value),
// or the launch is refused; a plain value cannot run as code in any of those
// contexts. It still arrives as before: %f, %u and a quoted %F or %U quoted
// for a POSIX shell, as GLib does, so a name with spaces stays one word.
// A file to open that begins with "-" is passed as "./-...", and a URL that
// begins with "-" is refused, so that neither is read as an option.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

// One argument of a split Exec line; `quoted[i]` tells whether byte i of
// `text` stood inside a double-quoted part.
struct ExecArg {
  std::string text;
  std::vector<bool> quoted;

  bool operator==(const ExecArg&) const = default;
};

enum class ExecSplitError { UnterminatedQuote, Empty };

// "Exec value has an unterminated quote" or "Exec value is empty, so there
// is no program to run".
std::string_view exec_split_reason(ExecSplitError error);

// Splits an (already unescaped) Exec value at runs of Unicode white space;
// double-quoted parts keep white space and take \" \$ \` \\ as escapes.
std::expected<std::vector<ExecArg>, ExecSplitError> split_exec(std::string_view exec);

// What the field codes expand to.
struct FieldValues {
  std::vector<std::string> files;
  std::vector<std::string> urls;
  std::optional<std::string> icon;
  std::string name;          // %c
  std::string desktop_file;  // %k
};

// The file list and URL list of one launch: the file given to open ("./"
// before a name beginning with "-"), and the URL given to open or else that
// file as a URL.
FieldValues field_values(const std::optional<std::string>& open, const std::optional<std::string>& open_url);

// `file` as a URL: unchanged when it contains "://", otherwise "file://"
// followed by the text with every byte but ASCII letters, digits and
// - . _ ~ / percent-encoded. The text is not made absolute.
std::string file_url(std::string_view file);

// `text` quoted for a POSIX shell: between single quotes, each ' as '\''.
std::string shell_single_quote(std::string_view text);

// True when `value` is made only of ASCII letters and digits, space,
// / . _ - + , : @ = % ~ and non-ASCII letters (with their combining marks):
// no shell reads any of them as more than a word character or a space.
bool is_plain_value(std::string_view value);

// Why a value could not be expanded: `code` is the field code's letter.
struct FieldCodeRefusal {
  enum class Kind {
    NotPlainInQuotes,  // a value that is not plain in an argument with a quoted part
    OptionLikeUrl,     // a URL beginning with "-"
  };
  Kind kind;
  char code;

  bool operator==(const FieldCodeRefusal&) const = default;
};

// The arguments with their field codes expanded, arguments left empty
// removed, and the Flatpak file-forwarding markers @@ and @@u dropped; a
// refusal when a value may not stand where its code is.
std::expected<std::vector<std::string>, FieldCodeRefusal> expand_field_codes(const std::vector<ExecArg>& args,
                                                                             const FieldValues& values);

}  // namespace vesk::host
