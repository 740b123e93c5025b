#include "common/sys_error.hpp"

#include <cstring>

namespace vesk {

std::string sys_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly a static string).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vesk
