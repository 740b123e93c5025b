// Which non-ASCII code points are letters: the Unicode general categories
// L (letters) and M (the combining marks written with them, as in a name
// stored decomposed). Used where text may pass only when it is made of
// letters, whatever the script.
#pragma once

namespace vesk {

// True when `cp` (above U+007F) is a letter or a mark; false for ASCII.
bool is_non_ascii_letter(char32_t cp) noexcept;

}  // namespace vesk
