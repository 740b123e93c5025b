// The inputs of vesk-unlock: the user name, the
// service and library names from the environment, and the password line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "unlock/secret.hpp"

namespace vesk::unlock {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Empty, or every character Unicode White_Space. Bytes that are not valid
// UTF-8 are not white space.
bool is_blank(std::string_view text) noexcept;

// The value of the environment variable `name`, or `fallback` when it is
// unset or not UTF-8. A variable set but empty gives the empty string.
std::string env_or(const char* name, std::string_view fallback);

// The user name: `arg` when present and not blank, else USER (empty when USER
// is unset or not UTF-8). `arg` is used exactly as passed.
std::string user_name(const char* arg);

// Reads the first line of `fd` into `out`, without consuming input past its
// LF, then removes one trailing LF and, before it, one CR. End of input ends
// the line (no input gives the empty password). False when reading fails or
// the line is not UTF-8; `out` is then emptied (and wiped).
bool read_password_line(int fd, SecretBuffer& out) noexcept;

}  // namespace vesk::unlock
