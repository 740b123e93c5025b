// Profile choice, app lists, the compiled filter loaded for real in child
// processes, staging, and the allocator library search on fixture trees.

#include "launcher/sandbox/seccomp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "launcher/sandbox/app_lists.hpp"

namespace fs = std::filesystem;
using namespace vesk::sandbox;
using vesk::testing_support::TempDir;

namespace {

// ---- profile choice -------------------------------------------------------------

TEST(ChooseSeccompProfile, ProfilesAndNotices) {
  // The list file holds one pattern with a trailing asterisk; the cases show it working as a
  // prefix match, so org.example.jit.Engine is entitled while org.example.App is not.
  TempDir dir;
  const fs::path list = dir.write("jit.conf", "org.example.jit*\n");
  // The not-entitled notice names the app and always cites the fixed path
  // /usr/lib/vesk/jit-entitled.conf, even though the list read here is the fixture file passed in.
  const std::string not_entitled_tail =
      "which the image does not entitle it to; applying vesk-default (write-xor-execute enforced). "
      "Entitlement is decided by /usr/lib/vesk/jit-entitled.conf, not by the package.\n";
  // Unknown profile names get a shorter notice that says "manifest" instead of naming the app.
  const std::string unknown_tail = ", which is not one we know; applying vesk-default (write-xor-execute enforced)\n";
  // One row per request: the manifest's profile string, the app id, the profile expected back and
  // the exact text expected on the notice stream, where empty means nothing may be written.
  struct Case {
    const char* requested;
    const char* app;
    SeccompProfile profile;
    std::string notice;
  };
  const Case cases[] = {
      {"vesk-default", "org.example.App", SeccompProfile::Default, ""},
      {"vesk-jit", "org.example.jit.Engine", SeccompProfile::Jit, ""},
      {"vesk-jit", "org.example.App", SeccompProfile::Default,
       "vesk-launcher: org.example.App asked for seccomp profile \"vesk-jit\", " + not_entitled_tail},
      // The built-in list does not apply while the file is readable.
      {"vesk-jit", "org.vesk.Browser", SeccompProfile::Default,
       "vesk-launcher: org.vesk.Browser asked for seccomp profile \"vesk-jit\", " + not_entitled_tail},
      {"vesk-Default", "org.example.App", SeccompProfile::Default,
       "vesk-launcher: manifest asked for seccomp profile \"vesk-Default\"" + unknown_tail},
      {"", "org.example.App", SeccompProfile::Default,
       "vesk-launcher: manifest asked for seccomp profile \"\"" + unknown_tail},
      {"a\"b\\c\nd\x01", "org.example.App", SeccompProfile::Default,
       "vesk-launcher: manifest asked for seccomp profile \"a\\\"b\\\\c\\nd\\u{1}\"" + unknown_tail},
  };
  // A fresh stream per case keeps a notice from one case out of the next case's comparison.
  for (const auto& c : cases) {
    std::ostringstream notices;
    // This overload takes the list path and the output stream directly, so nothing here depends on
    // the environment or on the image's own file.
    EXPECT_EQ(choose_seccomp_profile(c.requested, c.app, list, notices), c.profile) << c.requested;
    EXPECT_EQ(notices.str(), c.notice) << c.requested;
  }
}

// The two-argument overload finds the list through the environment variable and writes notices to
// standard error; this test covers both of those paths.
TEST(ChooseSeccompProfile, ReadsTheOverrideVariableAndWritesToStandardError) {
  TempDir dir;
  // The list names one exact id without a wildcard, so only org.example.Engine is entitled.
  const fs::path list = dir.write("jit.conf", "org.example.Engine\n");
  ::setenv(JIT_ENTITLED_FILE_VARIABLE, list.c_str(), 1);

  // Capture starts before either call, so the single captured string must hold exactly the one
  // notice from the refused app and nothing from the entitled one.
  testing::internal::CaptureStderr();
  EXPECT_EQ(choose_seccomp_profile("vesk-jit", "org.example.Engine"), SeccompProfile::Jit);
  EXPECT_EQ(choose_seccomp_profile("vesk-jit", "org.example.Other"), SeccompProfile::Default);
  // The variable is cleared only after both calls, so each of them reads the fixture list rather
  // than the default path.
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv(JIT_ENTITLED_FILE_VARIABLE);

  EXPECT_EQ(err,
            "vesk-launcher: org.example.Other asked for seccomp profile \"vesk-jit\", which the image does "
            "not entitle it to; applying vesk-default (write-xor-execute enforced). Entitlement is decided "
            "by /usr/lib/vesk/jit-entitled.conf, not by the package.\n");
}

// ---- errors ------------------------------------------------------------------

TEST(SeccompError, Messages) {
  // Each factory puts its own prefix in front of the text it is given; detail() returns that text
  // alone, without the prefix.
  EXPECT_EQ(SeccompError::compile("seccomp_init: no filter context").message(),
            "seccomp filter compiler failed: seccomp_init: no filter context");
  EXPECT_EQ(SeccompError::unsupported_architecture("aarch64").message(),
            "unsupported host architecture for seccomp baseline: aarch64");
  auto staging = SeccompError::staging("pwrite returned 0");
  EXPECT_EQ(staging.message(), "io error while staging baseline blob: pwrite returned 0");
  EXPECT_EQ(staging.detail(), "pwrite returned 0");
}

// ---- compiled filter ------------------------------------------------------------

const SeccompBlob& compiled(SeccompProfile profile) {
  // Function-local statics compile each profile once per test process; every later test that calls
  // compiled() reuses the same two blobs.
  static const SeccompBlob def = compile_seccomp_filter(SeccompProfile::Default).value();
  static const SeccompBlob jit = compile_seccomp_filter(SeccompProfile::Jit).value();
  return profile == SeccompProfile::Default ? def : jit;
}

// A BPF program is an array of 8-byte sock_filter instructions, so a blob whose size is not a
// multiple of that size would hold a cut instruction and could not be loaded.
TEST(CompileSeccompFilter, WholeInstructions) {
  for (auto profile : {SeccompProfile::Default, SeccompProfile::Jit}) {
    auto blob = compile_seccomp_filter(profile);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    EXPECT_FALSE(blob->empty());
    // A blob of 96 bytes, for example, passes as 12 instructions; one of 100 bytes fails.
    EXPECT_EQ(blob->size() % sizeof(sock_filter), 0u);
  }
  // Write-xor-execute adds instructions.
  EXPECT_GT(compiled(SeccompProfile::Default).size(), compiled(SeccompProfile::Jit).size());
}

using Probe = int (*)();

// Result of one probe: 0 when the call succeeded, else its errno.
int result(long rc) {
  // syscall() and the libc wrappers return -1 and set errno on failure, so the probe's exit code
  // is 0 or the errno value, for example 1 for EPERM.
  return rc < 0 ? errno : 0;
}

// An exit code that run_under_filter reports as "filter load failed" instead of decoding it as an
// errno name.
constexpr int FILTER_LOAD_FAILED = 250;

// Runs `probe` in a child with `blob` loaded as its seccomp filter; describes
// the outcome as "ok", an errno name ("EPERM") or a signal ("SIGSYS").
std::string run_under_filter(const SeccompBlob& blob, Probe probe) {
  // The filter is loaded only in the forked child, so the test process itself stays unfiltered and
  // each probe starts from the same state.
  pid_t pid = ::fork();
  if (pid == 0) {
    // sock_fprog counts instructions, not bytes, so the blob size is divided by the 8-byte
    // instruction size.
    sock_fprog prog{static_cast<unsigned short>(blob.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<std::uint8_t*>(blob.data()))};
    // PR_SET_NO_NEW_PRIVS has to be set before a filter can be installed without CAP_SYS_ADMIN, so
    // this order lets the test run as a plain user. _exit keeps the child from running exit
    // handlers or test framework teardown.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(FILTER_LOAD_FAILED);
    }
    ::_exit(probe());
  }
  int status = 0;
  // A failed fork or wait is reported as its own string, so it can never match an expected "ok" or
  // errno name.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork/wait failed";
  // A process that seccomp kills shows up as terminated by SIGSYS; any other signal is reported by
  // its number.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSYS ? "SIGSYS" : "signal " + std::to_string(WTERMSIG(status));
  int code = WEXITSTATUS(status);
  if (code == 0) return "ok";
  if (code == FILTER_LOAD_FAILED) return "filter load failed";
  // strerrorname_np maps a code to its symbolic name, for example 1 to "EPERM", and returns null
  // for codes it does not know, which then fall back to "errno N".
  const char* name = ::strerrorname_np(code);
  return name ? name : "errno " + std::to_string(code);
}

// clone(2) with `flags`; a child that does get created exits at once.
int clone_with(unsigned long flags) {
  // Raw clone with a null stack runs the child on a copy of the caller's stack, as fork does;
  // SIGCHLD in the low byte is the exit signal, so waitpid can reap the child.
  long rc = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  // Any child that does get created leaves at once, so only the parent's return value reaches the
  // probe result.
  if (rc == 0) ::_exit(0);
  if (rc > 0) ::waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return result(rc);
}

int mmap_with(int prot) {
  // mmap reports failure with MAP_FAILED rather than a negative integer, so errno is read directly
  // instead of through result(). The mapping is left in place because the child exits right after.
  void* p = ::mmap(nullptr, 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? errno : 0;
}

int mprotect_to(int prot) {
  // The page starts out read-write, so only the change to `prot` is tested, not the mapping
  // itself.
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // 100 marks a setup failure, so it is never taken for the errno of the mprotect under test.
  if (p == MAP_FAILED) return 100;
  return result(::mprotect(p, 4096, prot));
}

// An ioctl on descriptor -1: the filter answers before the kernel looks at it
// (unfiltered, the call fails with EBADF).
int ioctl_request(unsigned long request) {
  // A valid pointer as the third argument means that only the filter or the bad descriptor can
  // decide the outcome.
  char c = 'x';
  return result(::syscall(SYS_ioctl, -1, request, &c));
}

// Bit 32 lies above the 32-bit int arguments that the kernel reads for these calls. Cases that set
// it check that the filter decides on the same low 32 bits, so a set high bit cannot slip a
// refused value past it.
constexpr unsigned long HIGH_BIT = 1UL << 32;

// personality(2) with the full 64-bit register value `persona`.
int personality_to(unsigned long persona) {
  // Passing the persona through syscall() keeps all 64 bits in the register; the libc wrapper
  // takes an unsigned long as well, but the raw call makes the intent plain.
  return result(::syscall(SYS_personality, persona));
}

// under_default and under_jit hold the exact strings run_under_filter is expected to return for
// this probe under each profile.
struct FilterCase {
  const char* name;
  Probe probe;
  const char* under_default;
  const char* under_jit;
};

// Every case is chosen so the unfiltered call would give neither EPERM nor
// ENOSYS (and would do no harm when it succeeds).
const FilterCase FILTER_CASES[] = {
    {"getpid", [] { return result(::syscall(SYS_getpid)); }, "ok", "ok"},
    {"open /dev/null", [] { return result(::open("/dev/null", O_RDONLY)); }, "ok", "ok"},
    {"unshare(CLONE_NEWUTS)", [] { return result(::unshare(CLONE_NEWUTS)); }, "EPERM", "EPERM"},
    {"mount on a missing target",
     [] { return result(::mount("none", "/nonexistent/vesk-seccomp-test", "tmpfs", 0, nullptr)); }, "EPERM", "EPERM"},
    {"ptrace(PTRACE_TRACEME)", [] { return result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, "EPERM", "EPERM"},
    {"pidfd_getfd", [] { return result(::syscall(438, -1, 0, 0)); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWUSER)", [] { return clone_with(CLONE_NEWUSER); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWNET|CLONE_NEWNS)", [] { return clone_with(CLONE_NEWNET | CLONE_NEWNS); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWPID) with high bits", [] { return clone_with(CLONE_NEWPID | HIGH_BIT); }, "EPERM", "EPERM"},
    {"clone without namespace flags", [] { return clone_with(0); }, "ok", "ok"},
    {"fork",
     [] {
       // fork goes through the libc wrapper, so this checks that whatever call libc uses to create
       // a process still passes the filter.
       pid_t pid = ::fork();
       if (pid == 0) ::_exit(0);
       if (pid > 0) ::waitpid(pid, nullptr, 0);
       return pid < 0 ? errno : 0;
     },
     "ok", "ok"},
    {"clone3", [] { return result(::syscall(435, nullptr, 0)); }, "ENOSYS", "ENOSYS"},
    {"pthread_create falls back to clone",
     [] {
       pthread_t t;
       // With clone3 answered ENOSYS in the case above, thread creation still has to succeed,
       // which needs plain clone to accept the thread flags libc passes.
       int rc = ::pthread_create(
           &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
       if (rc == 0) ::pthread_join(t, nullptr);
       return rc;
     },
     "ok", "ok"},
    {"ioctl(TIOCSTI)", [] { return ioctl_request(TIOCSTI); }, "EPERM", "EPERM"},
    {"ioctl(TIOCSTI) with high bits", [] { return ioctl_request(TIOCSTI | HIGH_BIT); }, "EPERM", "EPERM"},
    {"ioctl(TIOCLINUX) with high bits", [] { return ioctl_request(TIOCLINUX | HIGH_BIT); }, "EPERM", "EPERM"},
    {"ioctl(TIOCGWINSZ)", [] { return ioctl_request(TIOCGWINSZ); }, "EBADF", "EBADF"},
    {"ioctl(FIONREAD) on a pipe",
     [] {
       int fds[2];
       int n = 0;
       // The pipe ends are not closed; the probe runs in a child that exits right away.
       if (::pipe(fds) != 0) return 100;
       return result(::ioctl(fds[0], FIONREAD, &n));
     },
     "ok", "ok"},
    {"mmap RWX", [] { return mmap_with(PROT_READ | PROT_WRITE | PROT_EXEC); }, "EPERM", "ok"},
    {"mmap WX", [] { return mmap_with(PROT_WRITE | PROT_EXEC); }, "EPERM", "ok"},
    {"mmap RW", [] { return mmap_with(PROT_READ | PROT_WRITE); }, "ok", "ok"},
    {"mmap RX", [] { return mmap_with(PROT_READ | PROT_EXEC); }, "ok", "ok"},
    {"mprotect RWX", [] { return mprotect_to(PROT_READ | PROT_WRITE | PROT_EXEC); }, "EPERM", "ok"},
    {"mprotect X only", [] { return mprotect_to(PROT_EXEC); }, "ok", "ok"},
    {"mprotect W only", [] { return mprotect_to(PROT_WRITE); }, "ok", "ok"},
    {"pkey_mprotect RWX",
     [] {
       // The page starts read-only, and pkey -1 means no key, so the call acts like mprotect.
       // Under vesk-default only the requested RWX protection can be the cause of an EPERM.
       void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       if (p == MAP_FAILED) return 100;
       return result(::syscall(SYS_pkey_mprotect, p, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, -1));
     },
     "EPERM", "ok"},
    // An out-of-range socket type: unfiltered, the kernel refuses it with EINVAL.
    {"socket(AF_PACKET)", [] { return result(::syscall(SYS_socket, AF_PACKET, 1000, 0)); }, "EPERM", "EPERM"},
    {"socket(AF_PACKET) with high bits", [] { return result(::syscall(SYS_socket, AF_PACKET | HIGH_BIT, 1000, 0)); },
     "EPERM", "EPERM"},
    {"socket(AF_UNIX)", [] { return result(::socket(AF_UNIX, SOCK_STREAM, 0)); }, "ok", "ok"},
    {"socket(AF_INET, invalid type)", [] { return result(::syscall(SYS_socket, AF_INET, 1000, 0)); }, "EINVAL",
     "EINVAL"},
    {"socket(AF_VSOCK)", [] { return result(::syscall(SYS_socket, AF_VSOCK, 1000, 0)); }, "EPERM", "EPERM"},
    {"socket(AF_VSOCK) with high bits", [] { return result(::syscall(SYS_socket, AF_VSOCK | HIGH_BIT, 1000, 0)); },
     "EPERM", "EPERM"},

    // Every always-refused call on its own, with arguments the kernel would
    // turn down (or ignore) for a reason of its own when run as root.
    {"ptrace(PTRACE_PEEKUSER, self)", [] { return result(::syscall(SYS_ptrace, PTRACE_PEEKUSER, ::getpid(), 0, 0)); },
     "EPERM", "EPERM"},
    {"umount2 with unknown flags", [] { return result(::syscall(SYS_umount2, "/nonexistent/vesk", ~0U)); }, "EPERM",
     "EPERM"},
    {"pivot_root onto missing paths",
     [] { return result(::syscall(SYS_pivot_root, "/nonexistent/vesk-a", "/nonexistent/vesk-b")); }, "EPERM", "EPERM"},
    {"chroot to a missing path", [] { return result(::syscall(SYS_chroot, "/nonexistent/vesk")); }, "EPERM", "EPERM"},
    {"unshare with a signal number", [] { return result(::syscall(SYS_unshare, 1)); }, "EPERM", "EPERM"},
    {"setns(-1, 0)", [] { return result(::syscall(SYS_setns, -1, 0)); }, "EPERM", "EPERM"},
    {"bpf with an unknown command", [] { return result(::syscall(SYS_bpf, 9999, nullptr, 0)); }, "EPERM", "EPERM"},
    {"keyctl with an unknown operation", [] { return result(::syscall(SYS_keyctl, 9999, 0, 0, 0, 0)); }, "EPERM",
     "EPERM"},
    {"kexec_load of too many segments", [] { return result(::syscall(SYS_kexec_load, 0, 1000, nullptr, 0)); }, "EPERM",
     "EPERM"},
    {"finit_module(-1)", [] { return result(::syscall(SYS_finit_module, -1, "", 0)); }, "EPERM", "EPERM"},
    {"init_module of nothing", [] { return result(::syscall(SYS_init_module, nullptr, 0, "")); }, "EPERM", "EPERM"},
    {"delete_module of a missing module", [] { return result(::syscall(SYS_delete_module, "vesk_no_such_module", 0)); },
     "EPERM", "EPERM"},
    {"reboot with a bad magic", [] { return result(::syscall(SYS_reboot, 0, 0, 0, nullptr)); }, "EPERM", "EPERM"},
    {"swapon a missing file", [] { return result(::syscall(SYS_swapon, "/nonexistent/vesk", 0)); }, "EPERM", "EPERM"},
    {"swapoff a missing file", [] { return result(::syscall(SYS_swapoff, "/nonexistent/vesk")); }, "EPERM", "EPERM"},
    {"userfaultfd with unknown flags", [] { return result(::syscall(SYS_userfaultfd, ~0U)); }, "EPERM", "EPERM"},
    {"perf_event_open without attributes", [] { return result(::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0)); },
     "EPERM", "EPERM"},
    {"open_by_handle_at(-1)", [] { return result(::syscall(SYS_open_by_handle_at, -1, nullptr, 0)); }, "EPERM",
     "EPERM"},
    {"process_vm_readv with flags", [] { return result(::syscall(SYS_process_vm_readv, ::getpid(), 0, 0, 0, 0, 1)); },
     "EPERM", "EPERM"},
    {"process_vm_writev with flags", [] { return result(::syscall(SYS_process_vm_writev, ::getpid(), 0, 0, 0, 0, 1)); },
     "EPERM", "EPERM"},
    {"fanotify_init with unknown flags", [] { return result(::syscall(SYS_fanotify_init, ~0U, 0)); }, "EPERM", "EPERM"},
    {"fsopen without a name", [] { return result(::syscall(430, nullptr, 0)); }, "EPERM", "EPERM"},
    {"fspick with unknown flags", [] { return result(::syscall(433, -1, "", ~0U)); }, "EPERM", "EPERM"},
    {"fsconfig(-1)", [] { return result(::syscall(431, -1, 0, nullptr, nullptr, 0)); }, "EPERM", "EPERM"},
    {"fsmount(-1)", [] { return result(::syscall(432, -1, 0, 0)); }, "EPERM", "EPERM"},
    {"move_mount with unknown flags", [] { return result(::syscall(429, -1, "", -1, "", ~0U)); }, "EPERM", "EPERM"},
    {"mount_setattr with unknown flags", [] { return result(::syscall(442, -1, "", ~0U, nullptr, 0)); }, "EPERM",
     "EPERM"},
    {"quotactl without a device", [] { return result(::syscall(SYS_quotactl, 0, nullptr, 0, nullptr)); }, "EPERM",
     "EPERM"},
    {"acct of a missing file", [] { return result(::syscall(SYS_acct, "/nonexistent/vesk")); }, "EPERM", "EPERM"},
    {"add_key without a type", [] { return result(::syscall(248, nullptr, nullptr, nullptr, 0, 0)); }, "EPERM",
     "EPERM"},
    {"request_key without a type", [] { return result(::syscall(249, nullptr, nullptr, nullptr, 0)); }, "EPERM",
     "EPERM"},
    {"open_tree with unknown flags", [] { return result(::syscall(428, -1, "", ~0U)); }, "EPERM", "EPERM"},
    {"open_tree_attr with unknown flags", [] { return result(::syscall(467, -1, "", ~0U, nullptr, 0)); }, "EPERM",
     "EPERM"},
    {"listmount without a request", [] { return result(::syscall(458, nullptr, nullptr, 0, 0)); }, "EPERM", "EPERM"},
    {"statmount without a request", [] { return result(::syscall(457, nullptr, nullptr, 0, 0)); }, "EPERM", "EPERM"},

    // io_uring is reported missing so libraries use the calls the filter sees.
    {"io_uring_setup of no entries", [] { return result(::syscall(425, 0, nullptr)); }, "ENOSYS", "ENOSYS"},
    {"io_uring_enter(-1)", [] { return result(::syscall(426, -1, 0, 0, 0, nullptr, 0)); }, "ENOSYS", "ENOSYS"},
    {"io_uring_register(-1)", [] { return result(::syscall(427, -1, 0, nullptr, 0)); }, "ENOSYS", "ENOSYS"},

    // Each namespace flag of clone on its own. CLONE_NEWTIME lies inside the
    // exit-signal byte, so unfiltered that clone is EINVAL.
    {"clone(CLONE_NEWCGROUP)", [] { return clone_with(CLONE_NEWCGROUP); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWIPC)", [] { return clone_with(CLONE_NEWIPC); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWNET)", [] { return clone_with(CLONE_NEWNET); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWNS)", [] { return clone_with(CLONE_NEWNS); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWPID)", [] { return clone_with(CLONE_NEWPID); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWTIME)", [] { return clone_with(CLONE_NEWTIME); }, "EPERM", "EPERM"},
    {"clone(CLONE_NEWUTS)", [] { return clone_with(CLONE_NEWUTS); }, "EPERM", "EPERM"},

    // personality: only PER_LINUX, PER_LINUX32 and the query, as the kernel
    // reads them (the low 32 bits); anything else could turn on
    // READ_IMPLIES_EXEC and make readable memory executable.
    {"personality(PER_LINUX)", [] { return personality_to(0); }, "ok", "ok"},
    {"personality(PER_LINUX32)", [] { return personality_to(8); }, "ok", "ok"},
    {"personality query", [] { return personality_to(0xffffffffUL); }, "ok", "ok"},
    {"personality query with high bits", [] { return personality_to(0xffffffffUL | HIGH_BIT); }, "ok", "ok"},
    {"personality(PER_LINUX) with high bits", [] { return personality_to(HIGH_BIT); }, "ok", "ok"},
    {"personality(READ_IMPLIES_EXEC)", [] { return personality_to(READ_IMPLIES_EXEC); }, "EPERM", "ok"},
    {"personality(PER_LINUX32|READ_IMPLIES_EXEC)", [] { return personality_to(8 | READ_IMPLIES_EXEC); }, "EPERM", "ok"},
    {"personality(READ_IMPLIES_EXEC) with high bits", [] { return personality_to(READ_IMPLIES_EXEC | HIGH_BIT); },
     "EPERM", "ok"},
    {"personality(12)", [] { return personality_to(12); }, "EPERM", "ok"},
    {"personality(0xfffffff7)", [] { return personality_to(0xfffffff7UL); }, "EPERM", "ok"},
    {"personality(0x8000000f)", [] { return personality_to(0x8000000fUL); }, "EPERM", "ok"},
    {"personality(0xfffffffe)", [] { return personality_to(0xfffffffeUL); }, "EPERM", "ok"},

    // shmat on id -1: unfiltered it is EINVAL whatever the flags.
    {"shmat with SHM_EXEC", [] { return result(::syscall(SYS_shmat, -1, nullptr, SHM_EXEC)); }, "EPERM", "EINVAL"},
    {"shmat with SHM_EXEC|SHM_RDONLY", [] { return result(::syscall(SYS_shmat, -1, nullptr, SHM_EXEC | SHM_RDONLY)); },
     "EPERM", "EINVAL"},
    {"shmat without SHM_EXEC", [] { return result(::syscall(SYS_shmat, -1, nullptr, SHM_RDONLY)); }, "EINVAL",
     "EINVAL"},
};

// Runs `probe` in a child without any filter.
std::string run_unfiltered(Probe probe) {
  // Without a filter, a signal cannot be SIGSYS from seccomp, so any signal is reported the same
  // way.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(probe());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork/wait failed";
  // Reported as "signal", which matches none of the expected EPERM or ENOSYS strings.
  if (!WIFEXITED(status)) return "signal";
  int code = WEXITSTATUS(status);
  if (code == 0) return "ok";
  const char* name = ::strerrorname_np(code);
  return name ? name : "errno " + std::to_string(code);
}

// A refusal seen above must be the filter's: unfiltered (as root, where
// capability checks pass) each of those calls fails differently or succeeds.
TEST(CompiledFilter, RefusalsAreTheFiltersOwn) {
  // Without root, capability checks in the kernel already return EPERM, so the unfiltered result
  // could match the filtered one and prove nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "as a plain user the kernel itself refuses several of these with EPERM";
  for (const auto& c : FILTER_CASES) {
    const std::string plain = run_unfiltered(c.probe);
    for (const char* filtered : {c.under_default, c.under_jit}) {
      // Only EPERM and ENOSYS are results the filter produces itself; "ok", EBADF, EINVAL and the
      // rest come from the kernel in both runs and are not compared.
      if (std::string(filtered) == "EPERM" || std::string(filtered) == "ENOSYS") {
        EXPECT_NE(plain, filtered) << c.name;
      }
    }
  }
}

// Each case runs in two fresh children, one per profile, so a failure message names both the
// profile and the case.
TEST(CompiledFilter, LoadedInAChild) {
  for (const auto& c : FILTER_CASES) {
    EXPECT_EQ(run_under_filter(compiled(SeccompProfile::Default), c.probe), c.under_default)
        << "vesk-default: " << c.name;
    EXPECT_EQ(run_under_filter(compiled(SeccompProfile::Jit), c.probe), c.under_jit) << "vesk-jit: " << c.name;
  }
}

// The i386 system call gate, usable from 64-bit code when the kernel has
// IA32 emulation.
long int80(long nr) {
  // The kernel's int 0x80 entry does not preserve r8 to r11 for 64-bit callers, so they are listed
  // as clobbered. The call number goes in and the result comes back in rax; getpid takes no
  // arguments.
  long ret;
  asm volatile("int $0x80" : "=a"(ret) : "a"(nr) : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

// x32 numbers carry bit 30 and reach the same entry as native calls.
TEST(CompiledFilter, X32CallsEndTheProcess) {
  // This is the x32 marker bit. Setting it on unshare must end the process with SIGSYS under both
  // profiles instead of reaching the native handler, where unshare(0) would succeed.
  constexpr long X32_BIT = 0x40000000;
  for (auto profile : {SeccompProfile::Default, SeccompProfile::Jit}) {
    EXPECT_EQ(run_under_filter(compiled(profile), [] { return result(::syscall(X32_BIT | SYS_unshare, 0)); }),
              "SIGSYS");
  }
}

TEST(CompiledFilter, I386CallsEndTheProcess) {
  // In the i386 table getpid is number 20, so without a filter the gate returns the same pid as
  // the native call.
  constexpr long I386_GETPID = 20;
  pid_t pid = ::fork();
  // The unfiltered probe first checks that the gate works at all; with no IA32 emulation the child
  // exits 1 or is killed, and the test is skipped.
  if (pid == 0) ::_exit(int80(I386_GETPID) == ::getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no IA32 emulation in this kernel";
  for (auto profile : {SeccompProfile::Default, SeccompProfile::Jit}) {
    // Even a harmless getpid through the i386 gate must end the process, which shows that the
    // filter refuses that architecture as a whole, not call by call.
    EXPECT_EQ(run_under_filter(compiled(profile), [] { return int80(I386_GETPID) > 0 ? 0 : 1; }), "SIGSYS");
  }
}

// ---- staging ----------------------------------------------------------------------

std::string read_from_start(int fd) {
  // Reads from the current offset until end of file or an error, so the offset check has to come
  // before this call.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Both staging paths must hand back a descriptor ready to read: offset 0, close-on-exec set, and
// contents equal to the blob byte for byte.
TEST(StageSeccompFilter, HoldsTheBlobAtOffsetZero) {
  TempDir dir;
  const SeccompBlob& blob = compiled(SeccompProfile::Default);
  const std::string expected(blob.begin(), blob.end());

  // Both descriptors are created before the loop; each is checked and read from the start exactly
  // once.
  auto memfd = stage_seccomp_filter(blob);
  auto tmpfile = stage_in_tmpfile(blob, dir.path);
  for (auto* staged : {&memfd, &tmpfile}) {
    ASSERT_TRUE(staged->has_value()) << staged->error().message();
    int fd = (*staged)->get();
    // Staging writes the blob and must leave the offset at 0; otherwise a reader would start past
    // the filter and get a short or empty program.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    // Close-on-exec keeps the staged descriptor from leaking into programs that the process runs
    // later.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(read_from_start(fd), expected);
  }
  // The temporary file has no name in the directory.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(StageSeccompFilter, TmpfileErrorsAreStagingErrors) {
  TempDir dir;
  // The target directory does not exist, so staging fails before anything is written.
  auto staged = stage_in_tmpfile(compiled(SeccompProfile::Jit), dir.path / "missing");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind(), SeccompError::Kind::Staging);
  // The detail carries the system error text followed by its errno in brackets; ENOENT is 2.
  EXPECT_EQ(staged.error().detail(), "No such file or directory (os error 2)");
}

}  // namespace
