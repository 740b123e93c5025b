// Shared-file admission: a `vesk-file` link (a secret bearer text) arrives on
// standard input; the per-user filesystem service `vesk-fs` admits it and
// mounts the shared file under a non-secret path; the launcher writes a
// one-off capability that lets Files read that path and hands both back for
// the launch of Files.
//
// The link is never put on a command line, into the environment or into a
// file, and every buffer that held it is wiped. Once it has been read,
// /dev/null takes the place of the input descriptor, so that Files (which
// inherits standard input through bwrap) cannot seek back in a file or memfd
// and read the link again. The mount must be a real directory, not a link
// to one: its path, without trailing "/" and "/.", is opened without
// following a final link and checked on that descriptor, and that same path
// is granted and opened. The capability goes into a private directory
// (owned by the user, mode 0700) through its descriptor, created exclusively
// with mode 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/text_error.hpp"

namespace vesk::services {

inline constexpr std::size_t MAX_SHARE_LINK = 16384;

// Why admission failed: message() is the user-facing text; `err` the system
// error behind it (0 when the failure is not one), also logged at DEBUG.
using ShareError = TextError<struct ShareErrorTag>;

// What an admission yields: the mount to open and the capability file for Files.
struct AdmittedShare {
  std::filesystem::path mount_path;
  std::filesystem::path capability_file;
};

// Reads the link from `input_fd` (then puts /dev/null there), asks the
// service at <runtime_dir>/vesk/services/vesk-fs.sock to admit it, checks the
// mount, and writes received-<uuid>.json granting `files_app_id` read access
// to the mount into <runtime_dir>/vesk/launcher-grants.
[[nodiscard]] std::expected<AdmittedShare, ShareError> admit_share(int input_fd,
                                                                   const std::filesystem::path& runtime_dir,
                                                                   const std::string& files_app_id);

}  // namespace vesk::services
