// The one way the environment is read: raw bytes, the UTF-8 view, and the
// "1"/"true" switch rule of the platform's VESK_* switches.
#pragma once

#include <optional>
#include <string>

namespace vesk::env {

// The variable's value as raw bytes, or nothing when it is unset.
std::optional<std::string> raw(const char* name);

// The value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> utf8(const char* name);

// The value when it is set, valid UTF-8 and non-empty; otherwise nothing.
std::optional<std::string> utf8_nonempty(const char* name);

// True only for the exact values "1" and "true"; unset or non-UTF-8 is false.
bool is_switch_on(const char* name);

}  // namespace vesk::env
