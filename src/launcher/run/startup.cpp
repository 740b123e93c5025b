// The start-up steps before logging and parsing; see startup.hpp.
#include "launcher/run/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/env.hpp"
#include "common/fd_io.hpp"
#include "common/parse_decimal.hpp"
#include "common/sys_error.hpp"

namespace vesk::run {

std::optional<int> parse_descriptor_number(std::string_view text) {
  const auto value = parse_signed_decimal(text, DecimalSign::PlusOrMinus, static_cast<std::uint64_t>(INT_MAX) + 1);
  if (!value || *value > INT_MAX || *value < INT_MIN) return std::nullopt;
  return static_cast<int>(*value);
}

std::expected<void, std::string> consume_launch_registration() {
  // Unset or not UTF-8: no handoff, and the variable stays where it is.
  auto value = env::utf8(REGISTRATION_FD_VARIABLE);
  if (!value) return {};
  ::unsetenv(REGISTRATION_FD_VARIABLE);

  auto fd = parse_descriptor_number(*value);
  if (!fd) return std::unexpected("invalid launch-registration descriptor");
  const std::string failed = "launch-registration handoff failed: ";
  if (*fd < 3) return std::unexpected(failed + "invalid input parameter");

  // Block until the launching party writes its one byte; its value is ignored.
  std::uint8_t byte = 0;
  auto got = read_exact(*fd, std::span<std::uint8_t>(&byte, 1));
  ::close(*fd);
  if (!got) return std::unexpected(failed + got.error().message());
  return {};
}

}  // namespace vesk::run
