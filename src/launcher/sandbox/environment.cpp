// Every value that crosses is outside input written into bwrap's argument
// list, so each crosses only in a checked form: forwarded variables as text
// (invalid UTF-8 replaced), continuity variables only when their value has
// the exact form the platform defines, the tool context only as a JSON
// object of bounded size (anything else is dropped with a warning).
#include "launcher/sandbox/environment.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/parse_decimal.hpp"
#include "common/utf8.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::sandbox {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) { return env::raw(name); };
}

void add_forwarded_variables(bwrap::SandboxCommand& command, const EnvLookup& env) {
  for (const char* name : FORWARDED_VARIABLES) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    command.push_setenv(name, utf8_lossy(*value));
  }
}

bool continuity_value_ok(std::string_view name, std::string_view value) {
  if (value.empty() || value.size() > 65536) return false;
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  if (name == "VESK_CONTINUITY_INSTANCE") return value.size() <= 32 && all_digits(value);
  if (name == "VESK_CONTINUITY_RESUME_SCHEMA") {
    if (value.size() > 5) return false;
    const auto n = parse_decimal(value, 65535);
    return n && *n >= 1;
  }
  if (name == "VESK_CONTINUITY_RESUME_HEX") {
    return std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  return false;
}

void add_continuity_variables(bwrap::SandboxCommand& command, const EnvLookup& env) {
  for (const char* name : CONTINUITY_VARIABLES) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    if (continuity_value_ok(name, *value)) command.push_setenv(name, *value);
  }
}

std::expected<void, LaunchError> splice_workspace_id(bwrap::SandboxCommand& command,
                                                     const std::optional<std::string>& workspace_id) {
  if (!workspace_id) return {};
  return command.splice([&](bwrap::SandboxCommand& c) { c.push_setenv("VESK_WORKSPACE_ID", *workspace_id); });
}

std::expected<void, LaunchError> splice_tool_context(bwrap::SandboxCommand& command, const EnvLookup& env) {
  auto value = env("VESK_TOOL_CONTEXT");
  if (!value || !is_valid_utf8(*value)) return {};
  if (value->size() > 4096) {
    log::warn(log_target::RUN, "dropping oversized VESK_TOOL_CONTEXT");
    return {};
  }
  const auto parsed = nlohmann::json::parse(*value, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log::warn(log_target::RUN, "dropping malformed VESK_TOOL_CONTEXT");
    return {};
  }
  return command.splice([&](bwrap::SandboxCommand& c) { c.push_setenv("VESK_TOOL_CONTEXT", *value); });
}

}  // namespace vesk::sandbox
