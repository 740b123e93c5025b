// Helpers for the egress gate and relay tests: a thread-safe log capture,
// child processes (curl, socat, python's HTTP server) that are stopped when
// their owner goes, and raw socket clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../temp_dir.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace vesk::testing_support {

namespace fs = std::filesystem;

// Log lines from any thread; snapshot() copies them under the lock.
class SharedLogCapture {
 public:
  SharedLogCapture() {
    log::set_filter(log::Filter{log::Level::Trace, {}});
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~SharedLogCapture() { log::set_sink({}); }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : snapshot())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A child process; killed (SIGKILL) and reaped by the destructor unless it was waited for.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (searched in PATH) with stdout to a pipe when `capture`,
  // stderr to /dev/null when `quiet`.
  Child(const std::vector<std::string>& argv, bool capture, bool quiet = true) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (capture) {
      if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(out[1]);
      stdout_.reset(out[0]);
    }
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawnp " + argv[0] + ": " + std::strerror(rc));
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), stdout_(std::move(o.stdout_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int out_fd() const { return stdout_.get(); }
  pid_t pid() const { return pid_; }

  // Reads one line of the child's stdout (without the newline).
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    while (::read(stdout_.get(), &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
  }
  // Reads the rest of stdout, waits, and returns the exit status (-1 for a signal).
  std::pair<std::string, int> finish() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while (stdout_ && (n = ::read(stdout_.get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {all, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdout_;
};

// Runs argv to the end; its stdout and exit status.
inline std::pair<std::string, int> run(const std::vector<std::string>& argv) {
  Child c(argv, true);
  return c.finish();
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline UniqueFd connect_tcp(const std::string& ip, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) s.reset();
  return s;
}

inline UniqueFd connect_unix_path(const fs::path& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.reset();
  return s;
}

inline void send_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything `fd` delivers until end of stream (or a reset), at most `limit` bytes.
inline std::string recv_all(int fd, std::size_t limit = 1 << 20) {
  std::string all;
  char buf[4096];
  while (all.size() < limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// Exactly `n` bytes (fewer when the stream ends first).
inline std::string recv_n(int fd, std::size_t n) {
  std::string all(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, all.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  all.resize(got);
  return all;
}

// python3's http.server on 127.0.0.1 serving `dir`.
class HttpServer {
 public:
  explicit HttpServer(const fs::path& dir)
      : child_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.string()},
               true) {
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const auto line = child_.read_line();
    if (!line) throw std::runtime_error("http.server printed nothing");
    const auto at = line->find(" port ");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + 6)));
  }
  std::uint16_t port() const { return port_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// Waits until 127.0.0.1:`port` accepts (the peer program has started).
inline bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (connect_tcp("127.0.0.1", port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// socat: TCP on 127.0.0.1 to the Unix socket `path`, one child per connection.
class TcpToUnixBridge {
 public:
  explicit TcpToUnixBridge(const fs::path& path)
      : port_(free_port()),
        child_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                "UNIX-CONNECT:" + path.string()},
               false) {
    if (!wait_for_port(port_)) throw std::runtime_error("socat did not listen");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  Child child_;
};

}  // namespace vesk::testing_support
