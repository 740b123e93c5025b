// Signals while a child runs; see signal_relay.hpp.
//
// The self-pipe is created once and lives as long as the process: a handler
// may run on any thread at any moment, also while a guard is being
// destroyed, and a pipe that could be closed under it would have the
// handler write into whatever descriptor took its number next. Both ends
// are non-blocking and close-on-exec; a full pipe drops the signal's byte
// (only a flood of signals fills it, and the wait loop empties it).
#include "common/signal_relay.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

struct SelfPipe {
  int read_fd = -1;
  int write_fd = -1;
  int err = 0;
};

// Where the handler writes: -1 while no guard is installed.
std::atomic<int> g_handler_fd{-1};
std::atomic<bool> g_installed{false};

// Writes the signal's number into the pipe; nothing else is safe here.
extern "C" void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_handler_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// The process-wide pipe, made on first use.
const SelfPipe& self_pipe() {
  static const SelfPipe pipe = [] {
    SelfPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.err = errno;
    } else {
      p.read_fd = fds[0];
      p.write_fd = fds[1];
    }
    return p;
  }();
  return pipe;
}

// Reads what `path` holds, up to 64 KiB (the /proc files read here are small).
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() < 65536) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

// The parent pid in the text of /proc/PID/stat: the second field after the
// command, which ends at the last ")" (the command itself may hold any byte).
std::optional<pid_t> ppid_of_stat(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  const char* p = stat.c_str() + close + 2;  // the state letter
  if (*p == '\0' || p[1] != ' ') return std::nullopt;
  p += 2;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  if (end == p || errno != 0 || v < 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool is_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Milliseconds from now until `t`, at least 0, for poll().
int ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

// ---- SignalGuard ----------------------------------------------------------------

std::expected<SignalGuard, int> SignalGuard::install(std::span<const int> caught, std::span<const int> ignored) {
  const SelfPipe& pipe = self_pipe();
  if (pipe.err != 0) return std::unexpected(pipe.err);
  if (g_installed.exchange(true)) return std::unexpected(EBUSY);
  // Bytes left from an earlier guard belong to it.
  char drain[256];
  while (::read(pipe.read_fd, drain, sizeof drain) > 0) {
  }
  g_handler_fd.store(pipe.write_fd);

  std::vector<Saved> saved;
  auto set = [&](int sig, void (*handler)(int)) -> int {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    Saved old{sig, {}};
    if (::sigaction(sig, &action, &old.action) != 0) return errno;
    saved.push_back(old);
    return 0;
  };
  int err = 0;
  for (int sig : caught) {
    // A signal we were started with ignored (nohup, a shell's background
    // job) stays ignored, and so it is for the child that inherits it.
    struct sigaction current {};
    if (err == 0 && ::sigaction(sig, nullptr, &current) != 0) err = errno;
    if (err == 0 && current.sa_handler != SIG_IGN) err = set(sig, on_signal);
  }
  for (int sig : ignored) {
    if (err == 0) err = set(sig, SIG_IGN);
  }
  SignalGuard guard(std::move(saved));
  if (err != 0) return std::unexpected(err);  // the guard puts back what it changed
  return guard;
}

SignalGuard::SignalGuard(SignalGuard&& other) noexcept
    : saved_(std::move(other.saved_)), active_(std::exchange(other.active_, false)) {}

SignalGuard::~SignalGuard() {
  if (!active_) return;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)::sigaction(it->signal, &it->action, nullptr);
  g_handler_fd.store(-1);
  g_installed.store(false);
}

int SignalGuard::fd() const noexcept {
  return self_pipe().read_fd;
}

std::vector<int> SignalGuard::take() {
  std::vector<int> out;
  unsigned char buf[256];
  for (;;) {
    const ssize_t n = ::read(self_pipe().read_fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

// ---- wait_forwarding ------------------------------------------------------------

std::expected<int, int> wait_forwarding(ChildProcess& child, SignalGuard& guard, const ForwardRules& rules) {
  std::vector<int> pending;
  std::optional<Clock::time_point> deadline;
  // A signal that found nothing to reach is tried again, at growing intervals.
  auto retry_pause = std::chrono::milliseconds(10);
  for (;;) {
    auto done = child.try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;

    for (int sig : guard.take()) {
      pending.push_back(sig);
      const bool ending = std::find(rules.ending.begin(), rules.ending.end(), sig) != rules.ending.end();
      if (ending && !deadline) deadline = Clock::now() + rules.grace;
    }
    while (!pending.empty() && rules.deliver(pending.front())) {
      pending.erase(pending.begin());
      retry_pause = std::chrono::milliseconds(10);
    }
    if (deadline && Clock::now() >= *deadline) {
      rules.stop();
      return child.wait();
    }

    int timeout = -1;
    auto shorten = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    if (!pending.empty()) {
      shorten(static_cast<int>(retry_pause.count()));
      retry_pause = std::min(retry_pause * 2, std::chrono::milliseconds(500));
    }
    if (deadline) shorten(ms_until(*deadline));
    if (child.pidfd() < 0) shorten(50);  // no pidfd: look now and then
    pollfd fds[2] = {{guard.fd(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
    const int n = ::poll(fds, child.pidfd() < 0 ? 1 : 2, timeout);
    if (n < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

// ---- processes ------------------------------------------------------------------

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  const std::string id = std::to_string(pid);
  if (auto text = read_small("/proc/" + id + "/task/" + id + "/children")) {
    const char* p = text->c_str();
    while (*p != '\0') {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0 && v <= INT_MAX) out.push_back(static_cast<pid_t>(v));
      p = end;
    }
    return out;
  }
  // Kernels built without the children file: every process's parent.
  if (::access(("/proc/" + id).c_str(), F_OK) != 0) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (!is_digits(e->d_name)) continue;
    const auto stat = read_small(std::string("/proc/") + e->d_name + "/stat");
    if (!stat) continue;
    if (ppid_of_stat(*stat) == pid) out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return out;
}

std::optional<pid_t> parent_pid(pid_t pid) {
  const auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return ppid_of_stat(*stat);
}

std::expected<void, int> pidfd_signal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return {};
  return std::unexpected(errno);
#else
  (void)pidfd;
  (void)signal;
  return std::unexpected(ENOSYS);
#endif
}

bool pidfd_alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n == 0;
    if (errno != EINTR) return false;
  }
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGTERM:
      return "SIGTERM";
    default:
      return std::to_string(signal);
  }
}

}  // namespace vesk
