// Landlock system calls. The attribute structures mirror the kernel's UAPI
// layout; create_ruleset is given the shortest attribute size that carries the
// fields in use, so older kernels never see fields they do not know.
#include "launcher/sandbox/landlock.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "common/sys_error.hpp"

namespace vesk::sandbox {
namespace {

constexpr long SYS_LANDLOCK_CREATE_RULESET = 444;
constexpr long SYS_LANDLOCK_ADD_RULE = 445;
constexpr long SYS_LANDLOCK_RESTRICT_SELF = 446;

constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;
constexpr int RULE_NET_PORT = 2;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};
static_assert(sizeof(RulesetAttr) == 24);

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
static_assert(sizeof(PathBeneathAttr) == 12);

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
static_assert(sizeof(NetPortAttr) == 16);

LandlockError error_of(const char* operation, int err) {
  return LandlockError{std::string(operation) + ": " + sys_error_text(err)};
}

// Filesystem rights known to each ABI version, indexed by version.
constexpr std::uint64_t FS_RIGHTS_BY_ABI[] = {
    0,
    (LANDLOCK_FS_MAKE_SYM << 1) - 1,   // 1
    (LANDLOCK_FS_REFER << 1) - 1,      // 2
    (LANDLOCK_FS_TRUNCATE << 1) - 1,   // 3
    (LANDLOCK_FS_TRUNCATE << 1) - 1,   // 4
    (LANDLOCK_FS_IOCTL_DEV << 1) - 1,  // 5
};
constexpr int NET_ABI = 4;

}  // namespace

std::expected<int, LandlockError> landlock_abi_version() {
  // With a null attribute, size 0 and the version flag, the kernel returns the highest Landlock
  // ABI it supports instead of creating a ruleset.
  long abi = ::syscall(SYS_LANDLOCK_CREATE_RULESET, nullptr, 0, CREATE_RULESET_VERSION);
  if (abi < 0) {
    // errno is copied at once so that no later call can overwrite it before it is checked.
    int err = errno;
    // A kernel without Landlock, or with it disabled, counts as ABI 0, so
    // landlock_supported_access then keeps no rights and callers can go on without failing.
    if (err == ENOSYS || err == EOPNOTSUPP) {
      return 0;
    }
    return std::unexpected(error_of("landlock_create_ruleset (version)", err));
  }
  return static_cast<int>(abi);
}

LandlockAccess landlock_supported_access(LandlockAccess wanted, int abi) {
  constexpr int known = static_cast<int>(std::size(FS_RIGHTS_BY_ABI)) - 1;
  // The version is clamped into the table's range: with five known versions, ABI 7 uses index 5
  // (mask 0xffff), and ABI -1 uses index 0 (no filesystem rights).
  int index = abi < 0 ? 0 : (abi > known ? known : abi);
  LandlockAccess supported;
  supported.fs = wanted.fs & FS_RIGHTS_BY_ABI[index];
  // Network rules exist only from NET_ABI on, and only the two TCP bits are kept.
  supported.net = abi >= NET_ABI ? (wanted.net & LANDLOCK_NET_TCP) : 0;
  return supported;
}

std::expected<LandlockRuleset, LandlockError> LandlockRuleset::create(LandlockAccess handled) {
  // scoped stays 0 and never reaches the kernel, because size always stops before it.
  RulesetAttr attr{handled.fs, handled.net, 0};
  // With network rights the size is 16 bytes, covering fs and net. Otherwise it is 8 bytes,
  // covering fs only, so kernels older than ABI 4 accept the call.
  std::size_t size = handled.net != 0 ? offsetof(RulesetAttr, scoped) : offsetof(RulesetAttr, handled_access_net);
  long fd = ::syscall(SYS_LANDLOCK_CREATE_RULESET, &attr, size, 0U);
  if (fd < 0) {
    return std::unexpected(error_of("landlock_create_ruleset", errno));
  }
  // The returned descriptor is owned by UniqueFd from here on.
  return LandlockRuleset(UniqueFd(static_cast<int>(fd)));
}

std::expected<void, LandlockError> LandlockRuleset::allow_beneath(int fd, std::uint64_t access) {
  // parent_fd is the caller's fd; the rule is added to this ruleset's own descriptor fd_.
  PathBeneathAttr attr{access, fd};
  if (::syscall(SYS_LANDLOCK_ADD_RULE, fd_.get(), RULE_PATH_BENEATH, &attr, 0U) != 0) {
    return std::unexpected(error_of("landlock_add_rule (path beneath)", errno));
  }
  return {};
}

std::expected<void, LandlockError> LandlockRuleset::allow_port(std::uint16_t port, std::uint64_t access) {
  // The 16-bit port is widened into the kernel's 64-bit port field.
  NetPortAttr attr{access, port};
  if (::syscall(SYS_LANDLOCK_ADD_RULE, fd_.get(), RULE_NET_PORT, &attr, 0U) != 0) {
    return std::unexpected(error_of("landlock_add_rule (net port)", errno));
  }
  return {};
}

std::expected<void, LandlockError> LandlockRuleset::restrict_self() {
  // no_new_privs comes first, because Landlock refuses restrict_self from an unprivileged thread
  // without it. Its error is passed on unchanged.
  if (auto nnp = set_no_new_privs(); !nnp) {
    return nnp;
  }
  // Once this succeeds, the ruleset's fd is no longer needed for enforcement; the restriction
  // stays on the thread.
  if (::syscall(SYS_LANDLOCK_RESTRICT_SELF, fd_.get(), 0U) != 0) {
    return std::unexpected(error_of("landlock_restrict_self", errno));
  }
  return {};
}

std::expected<void, LandlockError> set_no_new_privs() {
  // The flag is one-way: it cannot be cleared, and it is inherited across fork and execve.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(error_of("prctl(PR_SET_NO_NEW_PRIVS)", errno));
  }
  return {};
}

}  // namespace vesk::sandbox
