// The targets of the launcher's log events, one name per module path. The
// filter in SPDLOG_LEVEL selects by these names ("launcher" covers every
// "launcher::..." target), so they are part of what users and the platform's
// tools rely on: add a target here, never spell one inline. The executor has
// no logging.
#pragma once

#include <string_view>

namespace vesk::log_target {

inline constexpr std::string_view RUN = "launcher::run";
inline constexpr std::string_view CAPABILITIES = "launcher::capabilities";
inline constexpr std::string_view NETGATE = "launcher::netgate";
inline constexpr std::string_view SANDBOX = "launcher::sandbox";
inline constexpr std::string_view SERVICES = "launcher::services";
inline constexpr std::string_view CAPABILITY_RESULT = "vesk_launcher::capabilities";
inline constexpr std::string_view LANDLOCK = "vesk_launcher::landlock";
inline constexpr std::string_view EGRESS = "vesk_launcher::netgate";
inline constexpr std::string_view GPU = "vesk_launcher::gpu";
inline constexpr std::string_view APPDIR = "vesk_launcher::appdir";

}  // namespace vesk::log_target
