// Start-up steps that run before logging and parsing: the launch-registration
// handoff and the check for the in-sandbox executor mode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::run {

inline constexpr const char* REGISTRATION_FD_VARIABLE = "VESK_INTERNAL_LAUNCH_REGISTRATION_FD";

// Parses a descriptor number: optional "+" or "-", then decimal digits only,
// within the signed 32-bit range.
std::optional<int> parse_descriptor_number(std::string_view text);

// Runs the registration handoff: succeeds when it went through or was
// skipped; otherwise the error is the diagnostic (without the program
// prefix) to print before exiting with status 126.
std::expected<void, std::string> consume_launch_registration();

}  // namespace vesk::run
