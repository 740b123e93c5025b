// Seccomp profile choice, filter compilation with libseccomp and staging of
// the compiled program for bwrap.
//
// The filter allows by default and makes the refused calls fail with EPERM.
// Argument checks use libseccomp's masked 64-bit compare throughout: a plain
// 32-bit compare ignores the upper half of the register, and a plain 64-bit
// equality can be dodged by setting upper bits that the kernel later drops
// when it narrows the argument to `int`/`unsigned int`.

#include "launcher/sandbox/seccomp.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <memory>
#include <system_error>

#include "common/env.hpp"
#include "common/fd_io.hpp"
#include "common/file_text.hpp"
#include "common/quote.hpp"
#include "common/sys_error.hpp"
#include "common/utf8.hpp"
#include "launcher/sandbox/app_lists.hpp"

namespace vesk::sandbox {

namespace {

// ---- filter -----------------------------------------------------------------

// x86-64 numbers of the calls refused outright.
constexpr int ALWAYS_REFUSED[] = {
    101,  // ptrace
    165,  // mount
    166,  // umount2
    155,  // pivot_root
    161,  // chroot
    272,  // unshare
    308,  // setns
    321,  // bpf
    250,  // keyctl
    246,  // kexec_load
    313,  // finit_module
    175,  // init_module
    176,  // delete_module
    169,  // reboot
    167,  // swapon
    168,  // swapoff
    323,  // userfaultfd
    298,  // perf_event_open
    304,  // open_by_handle_at
    310,  // process_vm_readv
    311,  // process_vm_writev
    438,  // pidfd_getfd
    300,  // fanotify_init
    430,  // fsopen
    433,  // fspick
    431,  // fsconfig
    432,  // fsmount
    429,  // move_mount
    442,  // mount_setattr
    179,  // quotactl
    163,  // acct
    // Siblings of the calls above. libseccomp 2.5 does not know the newest by
    // name; the numbers are what the rules need anyway.
    248,  // add_key
    249,  // request_key
    428,  // open_tree
    467,  // open_tree_attr
    458,  // listmount
    457,  // statmount
};

// io_uring submits work (socket, open, connect ...) the filter never sees, so
// every argument rule here could be bypassed through it. ENOSYS, not EPERM:
// libraries then fall back to the ordinary calls, which the filter does see.
constexpr int IO_URING_CALLS[] = {425 /* io_uring_setup */, 426 /* io_uring_enter */, 427 /* io_uring_register */};

constexpr int SYS_CLONE = 56;
constexpr int SYS_CLONE3 = 435;
constexpr int SYS_IOCTL = 16;
constexpr int SYS_SOCKET = 41;
constexpr int SYS_PERSONALITY = 135;
constexpr int SYS_SHMAT = 30;
constexpr int WX_CHECKED[] = {9 /* mmap */, 10 /* mprotect */, 329 /* pkey_mprotect */};

// clone flags that create a namespace; each is refused on its own.
constexpr std::uint64_t NAMESPACE_FLAGS[] = {
    CLONE_NEWCGROUP, CLONE_NEWIPC, CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWTIME, CLONE_NEWUSER, CLONE_NEWUTS,
};

// Terminal requests that inject input or reach the console driver.
constexpr std::uint64_t REFUSED_IOCTLS[] = {TIOCSTI, TIOCLINUX};

constexpr std::uint64_t LOW_32_BITS = 0xffffffffULL;
constexpr std::uint64_t PROT_WRITE_EXEC = PROT_WRITE | PROT_EXEC;
// Socket families refused: raw packets, and vsock, which network namespaces
// do not separate (so "no network" would still reach the hypervisor side).
constexpr std::uint64_t REFUSED_FAMILIES[] = {AF_PACKET, AF_VSOCK};
constexpr std::uint64_t SHM_EXEC_FLAG = 0100000;  // SHM_EXEC, <linux/shm.h>

// personality(2) values an app may pass: PER_LINUX, PER_LINUX32 and the
// query 0xffffffff. Any other value could set READ_IMPLIES_EXEC, which makes
// every later readable mapping executable too.
//
// Masked-equality patterns (mask, value) on the low 32 bits whose union is
// every value except 0, 8 and 0xffffffff; libseccomp cannot AND several
// compares of one argument, so "not one of three" is spelled as a union.
// A value other than 0 and 0xffffffff has, reading its bits as a ring, a set
// bit b whose next bit b+1 (mod 32) is clear: one pattern per b. The only
// values whose sole such place is b = 3 are runs of set bits ending at bit 3;
// of those, 8 alone is allowed, and the rest have bit 2 set as well.
struct MaskedValue {
  std::uint32_t mask;
  std::uint32_t value;
};
constexpr auto REFUSED_PERSONALITIES = [] {
  std::array<MaskedValue, 32> out{};
  std::size_t n = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const std::uint32_t set = 1U << b;
    const std::uint32_t next = 1U << ((b + 1) % 32);
    if (b != 3) out[n++] = {set | next, set};
  }
  out[n++] = {0b11100, 0b01100};  // bits 2 and 3 set, bit 4 clear: 8 is not among them
  return out;
}();

struct ContextDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

std::string compiler_failure(const char* what, int rc) {
  return std::string(what) + ": " + sys_error_text(-rc);
}

std::string host_machine() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// Adds one rule with at most one argument compare; an error text on failure.
std::optional<std::string> add_rule(void* ctx, std::uint32_t action, int nr,
                                    std::optional<scmp_arg_cmp> cmp = std::nullopt) {
  int rc = cmp ? seccomp_rule_add_exact_array(ctx, action, nr, 1, &*cmp)
               : seccomp_rule_add_exact_array(ctx, action, nr, 0, nullptr);
  if (rc < 0) {
    return "seccomp_rule_add(" + std::to_string(nr) + "): " + sys_error_text(-rc);
  }
  return std::nullopt;
}

scmp_arg_cmp masked_eq(unsigned int arg, std::uint64_t mask, std::uint64_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// Writes all of `blob` to `fd` from offset 0 with positioned writes.
// Writes `blob` at offset 0, leaving the file offset at 0 where bwrap starts reading.
std::expected<void, SeccompError> write_blob(int fd, std::span<const std::uint8_t> blob) {
  auto written = pwrite_all(fd, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0);
  if (!written) return std::unexpected(SeccompError::staging(written.error().message()));
  return {};
}

}  // namespace

// ---- profile choice -----------------------------------------------------------

std::string_view profile_name(SeccompProfile profile) {
  return profile == SeccompProfile::Jit ? PROFILE_JIT : PROFILE_DEFAULT;
}

SeccompProfile choose_seccomp_profile(std::string_view requested, std::string_view app_id,
                                      const std::filesystem::path& jit_list_file, std::ostream& notices) {
  if (requested == PROFILE_JIT) {
    if (app_on_list(jit_list_file, BUILTIN_JIT_ENTITLED, app_id)) return SeccompProfile::Jit;
    std::string notice = "vesk-launcher: " + std::string(app_id) + " asked for seccomp profile " +
                         quote_escaped(requested) + ", which the image does not entitle it to; applying " +
                         std::string(PROFILE_DEFAULT) + " (write-xor-execute enforced). Entitlement is decided by " +
                         JIT_ENTITLED_FILE + ", not by the package.\n";
    notices << notice << std::flush;
    return SeccompProfile::Default;
  }
  if (requested != PROFILE_DEFAULT) {
    std::string notice = "vesk-launcher: manifest asked for seccomp profile " + quote_escaped(requested) +
                         ", which is not one we know; applying " + std::string(PROFILE_DEFAULT) +
                         " (write-xor-execute enforced)\n";
    notices << notice << std::flush;
  }
  return SeccompProfile::Default;
}

SeccompProfile choose_seccomp_profile(std::string_view requested, std::string_view app_id) {
  return choose_seccomp_profile(requested, app_id, app_list_path(JIT_ENTITLED_FILE_VARIABLE, JIT_ENTITLED_FILE),
                                std::cerr);
}

// ---- errors -------------------------------------------------------------------

SeccompError SeccompError::compile(std::string compiler_message) {
  return SeccompError(Kind::Compile, std::move(compiler_message));
}

SeccompError SeccompError::unsupported_architecture(std::string architecture) {
  return SeccompError(Kind::UnsupportedArchitecture, std::move(architecture));
}

SeccompError SeccompError::staging(std::string system_error) {
  return SeccompError(Kind::Staging, std::move(system_error));
}

std::string SeccompError::message() const {
  switch (kind_) {
    case Kind::Compile:
      return "seccomp filter compiler failed: " + detail_;
    case Kind::UnsupportedArchitecture:
      return "unsupported host architecture for seccomp baseline: " + detail_;
    case Kind::Staging:
      return "io error while staging baseline blob: " + detail_;
  }
  return detail_;
}

// ---- filter -------------------------------------------------------------------

std::expected<SeccompBlob, SeccompError> compile_seccomp_filter(SeccompProfile profile) {
  // The rules carry x86-64 numbers; a context of another native architecture
  // would read them as that architecture's calls.
  if (seccomp_arch_native() != SCMP_ARCH_X86_64) {
    return std::unexpected(SeccompError::unsupported_architecture(host_machine()));
  }
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(SeccompError::compile("seccomp_init: no filter context"));

  // The context holds only the native x86-64 ABI. Calls made through another
  // ABI (i386 via int 0x80, x32 numbers with bit 30 set) would otherwise
  // bypass every rule below, so they end the process instead.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0) {
    return std::unexpected(SeccompError::compile(compiler_failure("seccomp_attr_set(ACT_BADARCH)", rc)));
  }
  // Report the system's own error numbers rather than ECANCELED.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_API_SYSRAWRC, 1); rc < 0) {
    return std::unexpected(SeccompError::compile(compiler_failure("seccomp_attr_set(API_SYSRAWRC)", rc)));
  }

  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  std::optional<std::string> failure;
  auto add = [&](std::uint32_t action, int nr, std::optional<scmp_arg_cmp> cmp = std::nullopt) {
    if (!failure) failure = add_rule(ctx.get(), action, nr, cmp);
  };

  for (int nr : ALWAYS_REFUSED) add(refuse, nr);
  for (std::uint64_t flag : NAMESPACE_FLAGS) add(refuse, SYS_CLONE, masked_eq(0, flag, flag));
  // clone3 passes its flags in memory, out of the filter's reach: report it as
  // missing so the C library falls back to clone, whose flags are checked.
  add(SCMP_ACT_ERRNO(ENOSYS), SYS_CLONE3);
  // The kernel reads the request as unsigned int: compare its low 32 bits only.
  for (std::uint64_t request : REFUSED_IOCTLS) add(refuse, SYS_IOCTL, masked_eq(1, LOW_32_BITS, request));
  if (profile == SeccompProfile::Default) {
    for (int nr : WX_CHECKED) add(refuse, nr, masked_eq(2, PROT_WRITE_EXEC, PROT_WRITE_EXEC));
  }
  for (int nr : IO_URING_CALLS) add(SCMP_ACT_ERRNO(ENOSYS), nr);
  if (profile == SeccompProfile::Default) {
    for (const MaskedValue& p : REFUSED_PERSONALITIES) add(refuse, SYS_PERSONALITY, masked_eq(0, p.mask, p.value));
    add(refuse, SYS_SHMAT, masked_eq(2, SHM_EXEC_FLAG, SHM_EXEC_FLAG));
  }
  // The kernel reads the family as int: compare its low 32 bits only.
  for (std::uint64_t family : REFUSED_FAMILIES) add(refuse, SYS_SOCKET, masked_eq(0, LOW_32_BITS, family));
  if (failure) return std::unexpected(SeccompError::compile(*failure));

  UniqueFd out(::memfd_create("vesk-seccomp-export", MFD_CLOEXEC));
  if (!out) {
    return std::unexpected(SeccompError::compile("memfd_create: " + sys_error_text(errno)));
  }
  if (int rc = seccomp_export_bpf(ctx.get(), out.get()); rc < 0) {
    return std::unexpected(SeccompError::compile(compiler_failure("seccomp_export_bpf", rc)));
  }
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) {
    return std::unexpected(SeccompError::compile("fstat: " + sys_error_text(errno)));
  }
  SeccompBlob blob(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < blob.size()) {
    ssize_t n = ::pread(out.get(), blob.data() + done, blob.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(SeccompError::compile("reading the exported program: " +
                                                   (n < 0 ? sys_error_text(errno) : std::string("short read"))));
    }
    done += static_cast<std::size_t>(n);
  }
  if (blob.empty() || blob.size() % 8 != 0) {
    return std::unexpected(SeccompError::compile("exported program has " + std::to_string(blob.size()) +
                                                 " bytes, not whole instructions"));
  }
  return blob;
}

// ---- staging ------------------------------------------------------------------

std::expected<UniqueFd, SeccompError> stage_in_tmpfile(std::span<const std::uint8_t> blob,
                                                       const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SeccompError::staging(sys_error_text(errno)));
  if (auto written = write_blob(fd.get(), blob); !written) return std::unexpected(written.error());
  return fd;
}

std::expected<UniqueFd, SeccompError> stage_seccomp_filter(std::span<const std::uint8_t> blob,
                                                           const std::filesystem::path& fallback_dir) {
  // Close-on-exec: the spawn duplicates it onto 16 for bwrap alone, so no
  // other child started meanwhile inherits it.
  UniqueFd fd(::memfd_create("vesk-launcher-seccomp", MFD_CLOEXEC));
  if (!fd) return stage_in_tmpfile(blob, fallback_dir);
  // pwrite leaves the file offset at 0, where bwrap starts reading.
  if (auto written = write_blob(fd.get(), blob); !written) return std::unexpected(written.error());
  return fd;
}

// ---- the launch step -------------------------------------------------------------

std::expected<UniqueFd, LaunchError> prepare_seccomp_filter(std::string_view requested, std::string_view app_id) {
  return prepare_seccomp_filter(choose_seccomp_profile(requested, app_id));
}

std::expected<UniqueFd, LaunchError> prepare_seccomp_filter(SeccompProfile profile) {
  auto blob = compile_seccomp_filter(profile);
  if (!blob) return std::unexpected(LaunchError::seccomp(blob.error().message()));
  auto fd = stage_seccomp_filter(*blob);
  if (!fd) return std::unexpected(LaunchError::io(fd.error().detail()));
  return std::move(*fd);
}

}  // namespace vesk::sandbox
