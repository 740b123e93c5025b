// Landlock over the raw system calls: the access rights up to ABI version 5,
// the kernel's ABI probe, and a ruleset owner that adds path-beneath and
// TCP-port rules and finally restricts the calling thread.
//
// The constants are defined here rather than taken from <linux/landlock.h>:
// the installed kernel headers stop at an older ABI. The system call numbers
// are the same on every architecture (444, 445, 446).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/unique_fd.hpp"

namespace vesk::sandbox {

// Filesystem rights, by the ABI version that introduced them.
inline constexpr std::uint64_t LANDLOCK_FS_EXECUTE = 1ULL << 0;      // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_WRITE_FILE = 1ULL << 1;   // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_READ_FILE = 1ULL << 2;    // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_READ_DIR = 1ULL << 3;     // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_REMOVE_DIR = 1ULL << 4;   // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_REMOVE_FILE = 1ULL << 5;  // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_CHAR = 1ULL << 6;    // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_DIR = 1ULL << 7;     // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_REG = 1ULL << 8;     // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_SOCK = 1ULL << 9;    // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_FIFO = 1ULL << 10;   // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_BLOCK = 1ULL << 11;  // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_MAKE_SYM = 1ULL << 12;    // ABI 1
inline constexpr std::uint64_t LANDLOCK_FS_REFER = 1ULL << 13;       // ABI 2
inline constexpr std::uint64_t LANDLOCK_FS_TRUNCATE = 1ULL << 14;    // ABI 3
inline constexpr std::uint64_t LANDLOCK_FS_IOCTL_DEV = 1ULL << 15;   // ABI 5

// Network rights (ABI 4).
inline constexpr std::uint64_t LANDLOCK_NET_BIND_TCP = 1ULL << 0;
inline constexpr std::uint64_t LANDLOCK_NET_CONNECT_TCP = 1ULL << 1;

// Execute, read file, read directory.
inline constexpr std::uint64_t LANDLOCK_READ_SET =
    LANDLOCK_FS_EXECUTE | LANDLOCK_FS_READ_FILE | LANDLOCK_FS_READ_DIR;  // 0x000d
// Every filesystem right of ABI 5.
inline constexpr std::uint64_t LANDLOCK_FS_ALL_V5 = (LANDLOCK_FS_IOCTL_DEV << 1) - 1;  // 0xffff
// The rights that apply to a file; the others are only valid on directories.
inline constexpr std::uint64_t LANDLOCK_FILE_RIGHTS =
    LANDLOCK_FS_EXECUTE | LANDLOCK_FS_WRITE_FILE | LANDLOCK_FS_READ_FILE | LANDLOCK_FS_TRUNCATE | LANDLOCK_FS_IOCTL_DEV;
inline constexpr std::uint64_t LANDLOCK_NET_TCP = LANDLOCK_NET_BIND_TCP | LANDLOCK_NET_CONNECT_TCP;

// A failure of the Landlock layer; message() is "<operation>: <system error>".
struct LandlockError {
  std::string text;
  std::string message() const { return text; }
};

// Handled (or allowed) access rights, filesystem and network.
struct LandlockAccess {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  friend bool operator==(const LandlockAccess&, const LandlockAccess&) = default;
};

// The kernel's Landlock ABI version; 0 when the kernel has no Landlock or it
// is disabled (ENOSYS, EOPNOTSUPP); an error for any other failure.
std::expected<int, LandlockError> landlock_abi_version();

// The part of `wanted` that a kernel with Landlock ABI version `abi` handles
// (everything of ABI 5 for 5 and later, nothing for 0).
LandlockAccess landlock_supported_access(LandlockAccess wanted, int abi);

// One Landlock ruleset under construction. Rules must only allow rights that
// the ruleset handles; path rules on non-directories only LANDLOCK_FILE_RIGHTS.
class LandlockRuleset {
 public:
  // Creates a ruleset that handles the rights of `handled`.
  static std::expected<LandlockRuleset, LandlockError> create(LandlockAccess handled);

  // Allows `access` beneath the file or directory open at `fd` (O_PATH is enough).
  std::expected<void, LandlockError> allow_beneath(int fd, std::uint64_t access);

  // Allows the TCP rights `access` for local or remote port `port`.
  std::expected<void, LandlockError> allow_port(std::uint16_t port, std::uint64_t access);

  // Sets no_new_privs and enforces the ruleset on the calling thread (and
  // everything it executes or forks afterwards).
  std::expected<void, LandlockError> restrict_self();

 private:
  explicit LandlockRuleset(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Sets no_new_privs on the calling thread.
std::expected<void, LandlockError> set_no_new_privs();

}  // namespace vesk::sandbox
