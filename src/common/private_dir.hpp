// A private directory of the user for sockets and one-off files: mode 0700,
// owned by the effective user, never a symbolic link. What it defends
// against: another user, or something planted earlier, making the directory
// a link to a place of its choosing or keeping it open to others, so that a
// socket or grant made inside would be reachable or misplaced.
#pragma once

#include <expected>
#include <filesystem>

#include "common/unique_fd.hpp"

namespace vesk {

// Whether the missing directories above the private one are created.
enum class ParentDirs {
  Create,     // each missing one made with mode 0700 (existing ones are left as they are)
  MustExist,  // a missing parent fails the Create step with ENOENT
};

// Where making a private directory failed, and the system error.
struct PrivateDirError {
  enum class Step {
    Create,   // making the directory or one of its parents
    Inspect,  // opening or examining it
    NotSafe,  // it is a link, not a directory, or another user's
    Secure,   // taking group and other permission bits away
  };
  Step step = Step::Create;
  int err = 0;  // errno; for NotSafe the condition as an errno (ELOOP, ENOTDIR, EPERM)
};

// Creates the directory `dir` (mode 0700) when it is missing, opens it
// without following a link in its last component, checks that it is a
// directory owned by the effective user and sets its mode to 0700; returns
// the open directory. Links above the last component are followed.
[[nodiscard]] std::expected<UniqueFd, PrivateDirError> make_private_dir(const std::filesystem::path& dir,
                                                                        ParentDirs parents);

}  // namespace vesk
