// What a package's `[sandbox.services]` table may say, and every way
// connecting its services can fail.
//
// A requirement string reads "<kind>@<version>": the kind "required" or
// "optional", the version an unsigned 32-bit decimal number used only in
// messages. The service names come from the package's manifest, which the
// package's author controls, and each name becomes a socket path
// (<services directory>/<name>.sock): only plain names are accepted, so that
// no name can reach a socket outside the services directory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::services {

struct ServiceRequirement {
  bool required = false;
  std::uint32_t version = 0;
};

// Parses `text` ("required@1", " optional @ +2 "). The error is the
// requirement error's text ("service requirement `x` is missing `@<version>`", ...).
std::expected<ServiceRequirement, std::string> parse_requirement(std::string_view text);

// True for a name of ASCII letters, digits, "-", "_" and ".", not starting
// with ".", 1 to 64 bytes long.
bool is_plain_service_name(std::string_view name);

// The requirement error for a name that is not plain.
std::string not_a_plain_name_text(std::string_view name);

// A service error; message() is the user-facing text of its variant.
struct ServiceError {
  enum class Kind {
    NotFound = 0,              // name, version, path
    MalformedRequirement = 1,  // name, detail (the requirement error)
    OpenSocket = 2,            // path, detail (the error)
    CompatNoContext = 3,
    CompatHandoff = 4,  // path, detail
    CollabNoContext = 5,
    CollabHandoff = 6,  // path, detail
    AppHostRestricted = 7,
  };
  Kind kind = Kind::OpenSocket;
  std::string name;
  std::uint32_t version = 0;
  std::string path;    // the socket path as text
  std::string detail;  // the nested error text

  std::string message() const;
  // True for the variant that reports a required service as not found.
  bool is_missing_required() const { return kind == Kind::NotFound; }
};

}  // namespace vesk::services
