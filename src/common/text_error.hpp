// The error of a step whose whole content is its display text (composed
// where the failure happens), plus the system error behind it when there is
// one. Each module names its own instance, so the errors of two steps stay
// two types: `using GateStartError = TextError<struct GateStartErrorTag>;`.
#pragma once

#include <string>

namespace vesk {

template <class Tag>
struct TextError {
  std::string text;  // the exact user-facing text
  int err = 0;       // the errno behind it; 0 when there is none or the text already holds it

  const std::string& message() const { return text; }
};

}  // namespace vesk
