// Text in double quotation marks with backslash escapes for quotation marks,
// backslashes and control characters: the one quoted form used in messages
// and log values.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// `text` (invalid UTF-8 replaced by U+FFFD) between double quotation marks;
// `"`, `\`, line feed, carriage return, tab and NUL as \" \\ \n \r \t \0, the
// other C0 controls, DEL and the C1 controls as \u{hex}.
std::string quote_escaped(std::string_view text);

}  // namespace vesk
