// Copying a package payload into the installer's own tree. The source is a
// packager's directory and hostile: nothing in it is followed. Every
// directory is opened relative to its parent with O_NOFOLLOW, so a link
// swapped in during the copy cannot lead it elsewhere; symbolic links are
// recreated as links with the same target text (never read through, so a
// link to /etc/shadow copies no secret into a world-readable tree); any
// other kind of entry (FIFO, socket, device) is refused by name. Modes are
// normalised: directories 0755, files 0755 when their owner may execute
// them and 0644 otherwise, so no copy is group- or other-writable or
// set-id, whoever runs the installer.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "install/install_error.hpp"

namespace vesk::install {

// Copies the tree below `source` into `dest`, which must not exist yet and
// is created (0755). On failure the error names the entry; what was copied
// so far stays for the caller to remove.
std::expected<void, InstallError> copy_tree(const std::filesystem::path& source, const std::filesystem::path& dest);

// Creates `dir` and its missing parents with mode 0755 whatever the umask
// (the launcher reads below them as any user); an existing directory is
// fine. The error reads "creating <what> <dir>" ("creating <dir>" when
// `what` is empty).
std::expected<void, InstallError> create_shared_dirs(const std::filesystem::path& dir, std::string_view what = {});

// Removes `path` and everything below it, without following links; a
// missing path is fine.
void remove_tree(const std::filesystem::path& path);

}  // namespace vesk::install
