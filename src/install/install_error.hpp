// InstallError: what vesk-install reports when it refuses or fails. The text
// names the file and what is wrong; a system error, when there is one, is
// kept as its cause and printed after the text.
#pragma once

#include <string>

namespace vesk::install {

struct InstallError {
  std::string text;  // what failed, naming the file
  int os_error = 0;  // the errno value behind it, 0 when none

  // `text`, then ": <strerror text> (os error N)" when there is a system error.
  std::string message() const;

  static InstallError of(std::string text) { return InstallError{std::move(text), 0}; }
  static InstallError sys(std::string text, int err) { return InstallError{std::move(text), err}; }
};

}  // namespace vesk::install
