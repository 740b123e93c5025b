/*
 * Formats an InstallError as its text, appending the system error's description only when os_error
 * is nonzero.
 */
#include "install/install_error.hpp"

#include "common/sys_error.hpp"

namespace vesk::install {

std::string InstallError::message() const {
  if (os_error == 0) return text;
  return text + ": " + sys_error_text(os_error);
}

}  // namespace vesk::install
