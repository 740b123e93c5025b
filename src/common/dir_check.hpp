// Whether a chain of directories could be created, found out without
// creating anything: what a plan asks before it promises a socket path.
#pragma once

#include <expected>
#include <filesystem>

namespace vesk {

// Walks `dir` from its root as `mkdir -p` would and returns the errno the
// first mkdir(2) that cannot succeed would meet: ENOTDIR when a component
// before the last exists and is not a directory (followed through links, as
// mkdir does), the access(2) error (EACCES, EROFS, ...) of the deepest
// existing directory when a missing component cannot be made in it (checked
// with the effective ids), or a stat(2) error. Nothing when every missing
// directory could be made, or when none is missing.
std::expected<void, int> check_directories_creatable(const std::filesystem::path& dir);

}  // namespace vesk
