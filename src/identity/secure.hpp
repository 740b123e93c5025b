// The securing step: moves the key material of a version-1 record out of the
// record into a secret provider and rewrites the record as version 2 that
// names the provider; a version-2 record is only verified.
//
// It runs under the store's lifecycle lock, so two launchers securing the
// same record serialise: the first moves it, the second finds version 2 and
// verifies it. A failed move leaves the record as it was and removes the
// provider entry again only when this move created it. The Secret Service
// is tried first; if the move fails there, the file fallback is used.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace vesk::identity {

// Secures the record `<root>/<id>.json`. Returns whether its secret now
// lives in the file fallback. `path_value` is the PATH that `secret-tool` is
// looked up in (the process's PATH in production).
std::expected<bool, IoError> secure_identity(const std::filesystem::path& root, std::string_view id,
                                             const std::optional<std::string>& path_value);

}  // namespace vesk::identity
