// Text of operating-system errors, in the one form every message uses:
// "<strerror text> (os error N)".
#pragma once

#include <string>

namespace vesk {

// Returns the description of errno value `err` followed by " (os error N)".
std::string sys_error_text(int err);

}  // namespace vesk
