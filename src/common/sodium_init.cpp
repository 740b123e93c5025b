// sodium_init runs inside a function-local static, which the language
// initialises exactly once even when threads race to it.
#include "common/sodium_init.hpp"

#include <sodium.h>

namespace vesk {

std::expected<void, std::string> ensure_sodium() {
  static const bool ready = ::sodium_init() >= 0;
  if (!ready) return std::unexpected(std::string("libsodium could not be initialised"));
  return {};
}

}  // namespace vesk
