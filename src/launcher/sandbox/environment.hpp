// The sandboxed app's environment: which of the launcher's variables cross
// into the sandbox (copied, or validated first), and the two request-derived
// variables spliced in after the base command.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "launcher/bwrap/sandbox_command.hpp"
#include "launcher/launch_error.hpp"

namespace vesk::sandbox {

// Looks up one variable of the launcher's environment as raw bytes.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_env();

// Copied as they are, in this order (the last is the logging filter variable).
inline constexpr std::array<const char*, 13> FORWARDED_VARIABLES = {
    "LANG",       "LANGUAGE", "LC_ALL", "LC_COLLATE", "LC_CTYPE",  "LC_MESSAGES", "LC_MONETARY",
    "LC_NUMERIC", "LC_TIME",  "TZ",     "TERM",       "COLORTERM", "SPDLOG_LEVEL"};

// Forwarded only after validation, in this order.
inline constexpr std::array<const char*, 3> CONTINUITY_VARIABLES = {
    "VESK_CONTINUITY_INSTANCE", "VESK_CONTINUITY_RESUME_SCHEMA", "VESK_CONTINUITY_RESUME_HEX"};

// Appends a --setenv triple for each forwarded variable that is set and non-empty.
void add_forwarded_variables(bwrap::SandboxCommand& command, const EnvLookup& env);

// True when `value` is acceptable for continuity variable `name`.
bool continuity_value_ok(std::string_view name, std::string_view value);

// Appends a --setenv triple for each accepted continuity variable.
void add_continuity_variables(bwrap::SandboxCommand& command, const EnvLookup& env);

// Splices VESK_WORKSPACE_ID when a workspace id is given.
std::expected<void, LaunchError> splice_workspace_id(bwrap::SandboxCommand& command,
                                                     const std::optional<std::string>& workspace_id);

// Splices VESK_TOOL_CONTEXT when the launcher's value is a JSON object of at
// most 4096 bytes; other values are dropped (with a WARN when oversized or malformed).
std::expected<void, LaunchError> splice_tool_context(bwrap::SandboxCommand& command, const EnvLookup& env);

}  // namespace vesk::sandbox
