// The capability file: a JSON array of `CapOverride` records, read strictly
// (an unknown key or variant, a wrong type or a missing required key discards
// the whole file) and written compactly with keys in a fixed order.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/permissions/capabilities.hpp"

namespace vesk::permissions {

// Why a capability file is not used.
struct CapabilityFileError {
  enum class Kind { Unreadable, Malformed };
  Kind kind = Kind::Malformed;
  // What went wrong, for the log's `error` field.
  std::string detail;

  // The text of the warning logged for this error.
  std::string message() const;
};

// Why overrides could not be written (a string that is not UTF-8).
struct CapabilityEncodeError {
  std::string detail;

  std::string message() const;
};

// Parses `text` as a capability file.
std::expected<std::vector<CapOverride>, CapabilityFileError> parse_capability_file(std::string_view text);

// Reads the whole file at `path` and parses it.
std::expected<std::vector<CapOverride>, CapabilityFileError> read_capability_file(const std::filesystem::path& path);

// Reads the file at `path`; when it cannot be used, logs one warning
// (target launcher::capabilities, fields `path` and `error`) and returns no
// overrides. Never fails.
std::vector<CapOverride> load_capability_file(const std::filesystem::path& path);

// The compact JSON text of `overrides`: no whitespace, keys in the order
// subject, scope, effect, verb, id, expiry, granted_by; `granted_by` is null
// when absent.
std::expected<std::string, CapabilityEncodeError> write_capability_file(const std::vector<CapOverride>& overrides);

}  // namespace vesk::permissions
