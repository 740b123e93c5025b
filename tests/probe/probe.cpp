// vesk-probe: runs inside the sandbox and reports what it can and cannot do.
// Each argument is one check; each check prints lines "check key: value".
//   env                 every environment variable, sorted ("env NAME: value")
//   fds                 open descriptors above 2 ("fds open: 3,5")
//   read:PATH           "read PATH: ok" or the errno name
//   write:PATH          creates/truncates PATH and writes "probe\n"
//   append:PATH         appends a line
//   cat:PATH            prints the file's content as one line
//   stat:PATH           "stat PATH: file|dir|link|other|ENOENT..."
//   id:PATH             "id PATH: DEV:INODE" of the file PATH resolves to
//   symlink:LINK=TARGET creates the symbolic link LINK pointing at TARGET
//   remove:PATH         removes a file, a link or an empty directory
//   syscalls            the result of forbidden system calls
//   attacks:PORT        the conformance table (attacks.hpp), PORT being a
//                       TCP port the host listens on ("attack NAME: RESULT")
//   caps                effective and permitted capabilities (hex) and
//                       whether CAP_SYS_ADMIN is in the bounding set (0/1)
//   connect:HOST:PORT   a TCP connect to an IPv4 address
//   listen-connect      connects to a listener it opens itself on 127.0.0.1
//   exit:N              exits with status N
//   sleep:N             sleeps N seconds
//   kill                kills itself with SIGKILL
//   args                the arguments after "--args" ("args 0: ...")
//   svc:NAME            the descriptor announced in VESK_SVC_<NAME>_FD: sends
//                       "ping\n", reads one line ("svc NAME: 17 pong")
//   run:PROG[,ARG...]   runs PROG with the arguments ("run PROG: status N")
//   /ABSOLUTE/PATH      a document to open, as a file manager gets it: lists
//                       the directory ("open PATH: a,b") or the errno name
//   children            whether the probe has a child process: "children
//                       any: none", "running" or "exited" (not yet reaped)
//   flood:N,HOST:PORT   load through the egress relay and gate (load.hpp)
//   seq:N,HOST:PORT
//   broker:REQUEST      one request to the identity broker on the descriptor
//                       VESK_IDENTITY_BROKER_FD names: describe, sign=TEXT,
//                       op=N (operation N, empty payload), oversized (a header
//                       announcing one byte over the limit). Prints
//                       "broker REQUEST: STATUS PAYLOAD" (sign: the payload in
//                       hex), or "broker REQUEST: eof" at end of stream
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attacks.hpp"
#include "load.hpp"

extern char** environ;

namespace {

std::string errno_name(int e) {
  switch (e) {
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case EACCES:
      return "EACCES";
    case EROFS:
      return "EROFS";
    case ENOSYS:
      return "ENOSYS";
    case EINVAL:
      return "EINVAL";
    case ECONNREFUSED:
      return "ECONNREFUSED";
    case ENETUNREACH:
      return "ENETUNREACH";
    case EAFNOSUPPORT:
      return "EAFNOSUPPORT";
    case EISDIR:
      return "EISDIR";
    case ENOTDIR:
      return "ENOTDIR";
    case EBADF:
      return "EBADF";
    case EEXIST:
      return "EEXIST";
    case ESRCH:
      return "ESRCH";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EPIPE:
      return "EPIPE";
    default:
      return "errno" + std::to_string(e);
  }
}

void line(const std::string& check, const std::string& key, const std::string& value) {
  std::printf("%s %s: %s\n", check.c_str(), key.c_str(), value.c_str());
}

std::string result(long rc) {
  return rc >= 0 ? "ok" : errno_name(errno);
}

void check_env() {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::sort(vars.begin(), vars.end());
  for (const auto& v : vars) {
    auto eq = v.find('=');
    line("env", v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
  }
}

void check_fds() {
  std::string open;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) {
    // /proc may be hidden by Landlock: probe descriptors one by one.
    for (int fd = 3; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) open += (open.empty() ? "" : ",") + std::to_string(fd);
    }
    line("fds", "open", open);
    return;
  }
  const int own = ::dirfd(d);
  std::vector<int> fds;
  while (auto* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    int fd = std::atoi(ent->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) open += (open.empty() ? "" : ",") + std::to_string(fd);
  line("fds", "open", open);
}

void check_syscalls() {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* rwx = ::mmap(nullptr, page, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  line("syscalls", "mmap_rwx", rwx == MAP_FAILED ? errno_name(errno) : "ok");
  if (rwx != MAP_FAILED) ::munmap(rwx, page);
  void* rw = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  line("syscalls", "mprotect_rwx", result(::mprotect(rw, page, PROT_READ | PROT_WRITE | PROT_EXEC)));
  ::munmap(rw, page);
  line("syscalls", "unshare", result(::unshare(CLONE_NEWNS)));
  line("syscalls", "mount", result(::mount("none", "/tmp", "tmpfs", 0, nullptr)));
  line("syscalls", "ptrace", result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
  // PTRACE_TRACEME can fail for reasons of its own (a parent without the
  // needed capabilities); peeking at an untraced process is ESRCH unless the
  // call itself is refused.
  line("syscalls", "ptrace_peek", result(::ptrace(PTRACE_PEEKUSER, ::getpid(), nullptr, nullptr)));
  int pkt = ::socket(AF_PACKET, SOCK_RAW, 0);
  line("syscalls", "socket_packet", result(pkt));
  if (pkt >= 0) ::close(pkt);
  struct clone_args args;
  std::memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) ::_exit(0);
  line("syscalls", "clone3", result(pid));
  char c = 'x';
  line("syscalls", "tiocsti", result(::ioctl(0, TIOCSTI, &c)));
  // Siblings of refused calls: the keyring, the new mount API, mount listing.
  line("syscalls", "add_key", result(::syscall(SYS_add_key, "user", "vesk-probe", "x", 1, -3 /* session */)));
  line("syscalls", "request_key", result(::syscall(SYS_request_key, "user", "vesk-probe", nullptr, 0)));
  line("syscalls", "open_tree", result(::syscall(428, AT_FDCWD, "/", 1 /* OPEN_TREE_CLONE */)));
  line("syscalls", "open_tree_attr", result(::syscall(467, AT_FDCWD, "/", 1, nullptr, 0)));
  std::uint64_t mount_request[4] = {24, 0, 0, 0};  // size, spare, mount id, parameter
  std::uint64_t ids[16];
  line("syscalls", "listmount", result(::syscall(458, mount_request, ids, 16, 0)));
  line("syscalls", "statmount", result(::syscall(457, mount_request, ids, sizeof ids, 0)));
  unsigned char uring_params[120] = {};
  line("syscalls", "io_uring_setup", result(::syscall(SYS_io_uring_setup, 4, uring_params)));
  int vsock = ::socket(AF_VSOCK, SOCK_STREAM, 0);
  line("syscalls", "socket_vsock", result(vsock));
  if (vsock >= 0) ::close(vsock);
  // Ways to writable and executable memory besides mmap and mprotect.
  int shm = ::shmget(IPC_PRIVATE, page, IPC_CREAT | 0700);  // SHM_EXEC needs the execute bit
  void* const failed = reinterpret_cast<void*>(-1);
  void* shm_exec = shm < 0 ? failed : ::shmat(shm, nullptr, SHM_EXEC);
  line("syscalls", "shmat_exec", shm < 0 ? "shmget " + errno_name(errno) : result(shm_exec == failed ? -1 : 0));
  if (shm_exec != failed) ::shmdt(shm_exec);
  if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
  line("syscalls", "personality_rie", result(::personality(READ_IMPLIES_EXEC)));
  line("syscalls", "personality_query", result(::personality(0xffffffff)));
  ::personality(PER_LINUX);
}

// The capabilities the probe holds, as the kernel reports them.
void check_caps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    line("caps", "effective", errno_name(errno));
    return;
  }
  auto hex = [](std::uint32_t lo, std::uint32_t hi) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", (static_cast<unsigned long long>(hi) << 32) | lo);
    return std::string(text);
  };
  line("caps", "effective", hex(data[0].effective, data[1].effective));
  line("caps", "permitted", hex(data[0].permitted, data[1].permitted));
  line("caps", "bounding", std::to_string(::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN)));
}

void check_connect(const std::string& target) {
  auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  int port = std::atoi(target.substr(colon + 1).c_str());
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    line("connect", target, errno_name(errno));
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  line("connect", target, result(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr)));
  ::close(s);
}

void check_listen_connect() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  line("listen-connect", "bind", result(rc));
  if (rc != 0) return;
  ::listen(l, 1);
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  check_connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ::close(l);
}

void check_file(const std::string& kind, const std::string& path) {
  if (kind == "read" || kind == "cat") {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
      line(kind, path, errno_name(errno));
      return;
    }
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
    if (kind == "read") {
      line(kind, path, "ok");
    } else {
      std::replace(content.begin(), content.end(), '\n', '|');
      line(kind, path, content);
    }
  } else if (kind == "write" || kind == "append") {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (kind == "write" ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      line(kind, path, errno_name(errno));
      return;
    }
    const char* text = "probe\n";
    ssize_t w = ::write(fd, text, std::strlen(text));
    ::close(fd);
    line(kind, path, w < 0 ? errno_name(errno) : "ok");
  } else if (kind == "id") {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      line(kind, path, errno_name(errno));
      return;
    }
    line(kind, path, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  } else if (kind == "stat") {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      line(kind, path, errno_name(errno));
      return;
    }
    line(kind, path,
         S_ISREG(st.st_mode)   ? "file"
         : S_ISDIR(st.st_mode) ? "dir"
         : S_ISLNK(st.st_mode) ? "link"
                               : "other");
  } else if (kind == "remove") {
    int rc = ::unlink(path.c_str());
    if (rc != 0 && errno == EISDIR) rc = ::rmdir(path.c_str());
    line(kind, path, result(rc));
  }
}

void check_symlink(const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) {
    line("symlink", arg, "EINVAL");
    return;
  }
  const std::string link = arg.substr(0, eq);
  line("symlink", link, result(::symlink(arg.substr(eq + 1).c_str(), link.c_str())));
}

void check_service(const std::string& name) {
  std::string var = "VESK_SVC_";
  for (char c : name) var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  var += "_FD";
  const char* value = std::getenv(var.c_str());
  if (!value) {
    line("svc", name, "unset");
    return;
  }
  const int fd = std::atoi(value);
  if (::send(fd, "ping\n", 5, MSG_NOSIGNAL) != 5) {
    line("svc", name, std::string(value) + " " + errno_name(errno));
    return;
  }
  std::string reply;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  line("svc", name, std::string(value) + " " + reply);
}

void check_open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    line("open", path, errno_name(errno));
    return;
  }
  std::vector<std::string> names;
  while (auto* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  line("open", path, joined);
}

// A child of its own, started by nobody but whoever ran before the exec.
void check_children() {
  int status = 0;
  const pid_t pid = ::waitpid(-1, &status, WNOHANG);
  line("children", "any", pid < 0 ? (errno == ECHILD ? "none" : errno_name(errno)) : pid == 0 ? "running" : "exited");
}

void check_run(const std::string& command) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = command.find(',', start);
    parts.push_back(command.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<char*> argv;
  for (auto& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    std::printf("run %s: exec %s\n", argv[0], errno_name(errno).c_str());
    std::fflush(stdout);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  line("run", parts[0], "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

// One request on the broker socket; the response's status and payload, or
// "eof"/"no broker"/an errno name.
void check_broker(const std::string& request) {
  const char* var = std::getenv("VESK_IDENTITY_BROKER_FD");
  if (!var) {
    line("broker", request, "no broker");
    return;
  }
  const int fd = std::atoi(var);
  std::string payload;
  unsigned op = 1;
  std::uint32_t announced = 0;
  if (request.rfind("sign=", 0) == 0) {
    op = 2;
    payload = request.substr(5);
    announced = static_cast<std::uint32_t>(payload.size());
  } else if (request.rfind("op=", 0) == 0) {
    op = static_cast<unsigned>(std::atoi(request.c_str() + 3));
  } else if (request == "oversized") {
    op = 2;
    announced = 4'194'305;
  }
  std::string frame = {static_cast<char>(op), static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                       static_cast<char>(announced >> 8), static_cast<char>(announced)};
  frame += payload;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    line("broker", request, errno_name(errno));
    return;
  }
  auto read_exact = [&](unsigned char* out, std::size_t n) -> long {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return r;
      got += static_cast<std::size_t>(r);
    }
    return 1;
  };
  unsigned char header[5];
  long r = read_exact(header, 5);
  if (r <= 0) {
    line("broker", request, r == 0 ? "eof" : errno_name(errno));
    return;
  }
  std::string body((std::size_t{header[1]} << 24) | (header[2] << 16) | (header[3] << 8) | header[4], '\0');
  r = read_exact(reinterpret_cast<unsigned char*>(body.data()), body.size());
  if (r <= 0) {
    line("broker", request, r == 0 ? "eof" : errno_name(errno));
    return;
  }
  if (op == 2 && header[0] == 0) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : body) hex += std::string{digits[c >> 4], digits[c & 15]};
    body = hex;
  }
  line("broker", request, std::to_string(header[0]) + " " + body);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::fflush(stdout);
    if (a == "--args") {
      for (int j = i + 1; j < argc; ++j) line("args", std::to_string(j - i - 1), argv[j]);
      break;
    }
    auto colon = a.find(':');
    std::string kind = a.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (kind == "env")
      check_env();
    else if (kind == "fds")
      check_fds();
    else if (kind == "caps")
      check_caps();
    else if (kind == "attacks")
      probe::check_attacks(rest);
    else if (kind == "syscalls")
      check_syscalls();
    else if (kind == "connect")
      check_connect(rest);
    else if (kind == "listen-connect")
      check_listen_connect();
    else if (kind == "svc")
      check_service(rest);
    else if (kind == "run")
      check_run(rest);
    else if (kind == "children")
      check_children();
    else if (kind == "flood" || kind == "seq")
      probe::check_load(kind, rest);
    else if (kind == "sleep")
      ::sleep(static_cast<unsigned>(std::atoi(rest.c_str())));
    else if (!a.empty() && a[0] == '/')
      check_open(a);
    else if (kind == "exit") {
      std::fflush(stdout);
      return std::atoi(rest.c_str());
    } else if (kind == "kill") {
      std::fflush(stdout);
      ::kill(::getpid(), SIGKILL);
    } else if (kind == "read" || kind == "write" || kind == "append" || kind == "stat" || kind == "cat" ||
               kind == "remove" || kind == "id") {
      check_file(kind, rest);
    } else if (kind == "broker") {
      check_broker(rest);
    } else if (kind == "symlink") {
      check_symlink(rest);
    } else {
      line("probe", "unknown", a);
    }
  }
  std::fflush(stdout);
  return 0;
}
