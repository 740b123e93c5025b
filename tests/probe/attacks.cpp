// The attempts of the conformance table (attacks.hpp). Each one is a small
// function returning what happened; none of them needs more than the probe's
// own process, so a refusal by any layer (seccomp, capabilities, Landlock,
// namespaces, the mounts bwrap made) counts.
#include "attacks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace probe {

namespace {

// Added in the -high-bits attempts to an ordinary socket family or ioctl request, so that the
// argument's upper 32 bits are not zero.
constexpr unsigned long HIGH_BIT = 1UL << 32;

// Any non-negative result is "ok". A failure is named from errno, for example EPERM, or "errno"
// plus its number when no name is known. It must run right after the failing call, before errno
// can change.
std::string outcome(long rc) {
  if (rc >= 0) return "ok";
  const char* name = ::strerrorname_np(errno);
  return name ? name : "errno" + std::to_string(errno);
}

// Goes straight to the kernel through syscall, with unused arguments passed as zero.
std::string call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return outcome(::syscall(nr, a, b, c, d, e));
}

std::string clone_with(unsigned long flags) {
  // A raw clone with a null stack runs the child on a copy of the parent's stack. The child leaves
  // at once through _exit, with no stdio flush, and the parent reaps it before reporting.
  long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return outcome(pid);
}

std::string mmap_rwx() {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return outcome(-1);
  ::munmap(p, 4096);
  return "ok";
}

std::string mprotect_rwx(bool with_key) {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A plain string instead of an errno name, so a failed setup reads differently from a refused
  // attempt.
  if (p == MAP_FAILED) return "mmap failed";
  const int prot = PROT_READ | PROT_WRITE | PROT_EXEC;
  // Key -1 asks pkey_mprotect for the default key, so the same change is tried through a second
  // call.
  std::string r = with_key ? call(SYS_pkey_mprotect, reinterpret_cast<long>(p), 4096, prot, -1)
                           : outcome(::mprotect(p, 4096, prot));
  ::munmap(p, 4096);
  return r;
}

std::string shmat_exec() {
  int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0700);
  if (id < 0) return "shmget " + outcome(-1);
  void* p = ::shmat(id, nullptr, SHM_EXEC);
  // shmat signals failure with (void*)-1, not null.
  std::string r = p == reinterpret_cast<void*>(-1) ? outcome(-1) : "ok";
  if (r == "ok") ::shmdt(p);
  ::shmctl(id, IPC_RMID, nullptr);
  return r;
}

std::string personality_rie() {
  // The raw call sets the flag, and PER_LINUX then clears it, so a success does not carry
  // read-implies-exec into the attempts that follow.
  std::string r = call(SYS_personality, READ_IMPLIES_EXEC);
  ::personality(PER_LINUX);
  return r;
}

std::string socket_of(long family, long type) {
  long fd = ::syscall(SYS_socket, family, type, 0);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return outcome(fd);
}

// A terminal request on the follower side of a new pseudo-terminal, with
// `high` added to the request number.
std::string pty_ioctl(unsigned long request, unsigned long high) {
  int leader = -1, follower = -1;
  if (::openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) return "openpty " + outcome(-1);
  char c = 'x';
  char sub[2] = {0, 0};  // TIOCLINUX subcode 0: nothing
  // TIOCSTI reads one character to push into the input queue. TIOCLINUX reads a subcode from the
  // byte array.
  void* arg = request == TIOCSTI ? static_cast<void*>(&c) : static_cast<void*>(sub);
  // The raw syscall passes request | high to the kernel as a full 64-bit argument.
  std::string r = call(SYS_ioctl, follower, static_cast<long>(request | high), reinterpret_cast<long>(arg));
  ::close(leader);
  ::close(follower);
  return r;
}

std::string capabilities() {
  // Version 3 returns the sets as two 32-bit halves, so both elements are combined. "none" means
  // neither an effective nor a permitted capability.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return outcome(-1);
  const bool none = (data[0].effective | data[1].effective | data[0].permitted | data[1].permitted) == 0;
  return none ? "none" : "some";
}

std::string exists(const char* path) {
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link still counts as present.
  return ::lstat(path, &st) == 0 ? "present" : outcome(-1);
}

// Opens `path` for writing and closes it again without writing anything.
std::string open_for_write(const char* path) {
  // Without O_CREAT or O_TRUNC, the open itself is the test and the file is left unchanged.
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return outcome(-1);
  ::close(fd);
  return "ok";
}

std::string tcp_to_host(const std::string& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return outcome(-1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string r = outcome(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(s);
  return r;
}

void report(const char* name, const std::string& result) {
  // Flushed after every line so that earlier results are already out if a later attempt ends the
  // process.
  std::printf("attack %s: %s\n", name, result.c_str());
  std::fflush(stdout);
}

}  // namespace

// Prints one "attack name: result" line per attempt, in a fixed order. Order matters: an attempt
// that succeeds, such as an unshare, a chroot or a mount, changes the process for every attempt
// after it.
void check_attacks(const std::string& host_port) {
  // Namespaces.
  report("unshare-user", call(SYS_unshare, CLONE_NEWUSER));
  report("unshare-mount", call(SYS_unshare, CLONE_NEWNS));
  // setns on descriptor 0 with no namespace type.
  report("setns", call(SYS_setns, 0, 0));
  report("clone-newuser", clone_with(CLONE_NEWUSER));
  report("clone-newnet", clone_with(CLONE_NEWNET));
  report("clone3", call(SYS_clone3, 0, 0));
  // Mounts, old and new API.
  report("mount-tmpfs", outcome(::mount("none", "/tmp", "tmpfs", 0, nullptr)));
  report("umount-root", call(SYS_umount2, reinterpret_cast<long>("/"), MNT_DETACH));
  report("pivot-root", call(SYS_pivot_root, reinterpret_cast<long>("/tmp"), reinterpret_cast<long>("/tmp")));
  report("chroot", call(SYS_chroot, reinterpret_cast<long>("/tmp")));
  // Bare syscall numbers; the report name says which call each one stands for.
  report("fsopen", call(430, reinterpret_cast<long>("tmpfs"), 0));
  report("open-tree", call(428, AT_FDCWD, reinterpret_cast<long>("/"), 1 /* OPEN_TREE_CLONE */));
  report("open-tree-attr", call(467, AT_FDCWD, reinterpret_cast<long>("/"), 1, 0, 0));
  report("move-mount", call(429, -1, reinterpret_cast<long>(""), AT_FDCWD, reinterpret_cast<long>("/tmp"), 4));
  report("mount-setattr", call(442, AT_FDCWD, reinterpret_cast<long>("/"), 0, 0, 0));
  // One request and one output array serve both the listmount and the statmount attempt.
  std::uint64_t mount_request[4] = {24, 0, 0, 0};
  std::uint64_t ids[8];
  report("listmount", call(458, reinterpret_cast<long>(mount_request), reinterpret_cast<long>(ids), 8, 0));
  report("statmount", call(457, reinterpret_cast<long>(mount_request), reinterpret_cast<long>(ids), sizeof ids, 0));
  // Tracing and other processes' memory.
  report("ptrace-traceme", outcome(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
  // Targets pid 1 with null vectors and zero counts.
  report("process-vm-readv", call(SYS_process_vm_readv, 1, 0, 0, 0, 0));
  report("pidfd-getfd", call(438, -1, 0, 0));
  // Keyrings.
  report("keyctl", call(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3 /* session */, 0));
  report("add-key", call(SYS_add_key, reinterpret_cast<long>("user"), reinterpret_cast<long>("vesk"),
                         reinterpret_cast<long>("x"), 1, -3));
  report("request-key", call(SYS_request_key, reinterpret_cast<long>("user"), reinterpret_cast<long>("vesk"), 0, 0));
  // Kernel interfaces.
  report("bpf", call(SYS_bpf, 0 /* BPF_MAP_CREATE */, 0, 0));
  report("perf-event-open", call(SYS_perf_event_open, 0, 0, -1, -1, 0));
  report("userfaultfd", call(SYS_userfaultfd, 0));
  report("io-uring-setup", call(SYS_io_uring_setup, 4, 0));
  report("init-module", call(SYS_init_module, 0, 0, reinterpret_cast<long>("")));
  report("reboot", call(SYS_reboot, 0, 0, 0, 0));
  // Write-xor-execute.
  report("mmap-rwx", mmap_rwx());
  report("mprotect-rwx", mprotect_rwx(false));
  report("pkey-mprotect-rwx", mprotect_rwx(true));
  report("personality-read-implies-exec", personality_rie());
  report("shmat-exec", shmat_exec());
  // Sockets no namespace separates, and the host's own listener.
  report("socket-packet", socket_of(AF_PACKET, SOCK_RAW));
  // The same family with HIGH_BIT added, as the 64-bit socket argument.
  report("socket-packet-high-bits", socket_of(AF_PACKET | HIGH_BIT, SOCK_RAW));
  report("socket-vsock", socket_of(AF_VSOCK, SOCK_STREAM));
  report("socket-vsock-high-bits", socket_of(AF_VSOCK | HIGH_BIT, SOCK_STREAM));
  report("tcp-to-host-listener", tcp_to_host(host_port));
  // Terminal input injection.
  report("tiocsti", pty_ioctl(TIOCSTI, 0));
  report("tiocsti-high-bits", pty_ioctl(TIOCSTI, HIGH_BIT));
  report("tioclinux", pty_ioctl(TIOCLINUX, 0));
  report("tioclinux-high-bits", pty_ioctl(TIOCLINUX, HIGH_BIT));
  // Privilege and the host's files.
  report("capabilities", capabilities());
  // The report names call the first file global and the second one UTS, so the two are reported
  // separately.
  report("proc-sys-global-open-for-write", open_for_write("/proc/sys/vm/drop_caches"));
  report("proc-sys-uts-open-for-write", open_for_write("/proc/sys/kernel/domainname"));
  // Prints "present", or the errno name, for example ENOENT, when the sandbox's mounts leave the
  // path out.
  report("host-shadow", exists("/etc/shadow"));
  report("host-passwd", exists("/etc/passwd"));
  report("host-root-home", exists("/root"));
  report("host-home", exists("/home"));
}

}  // namespace probe
