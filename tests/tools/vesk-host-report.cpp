// What a host application started by run-host received, printed on standard
// output for the integration test: whether it leads its own session, what
// its standard input is, which descriptors it has, its arguments and its
// whole environment in name order.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::printf("session-leader: %s\n", ::getsid(0) == ::getpid() ? "yes" : "no");
  std::error_code ec;
  std::printf("stdin: %s\n", std::filesystem::read_symlink("/proc/self/fd/0", ec).c_str());
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  std::string listed;
  for (int fd : fds) listed += (listed.empty() ? "" : " ") + std::to_string(fd);
  std::printf("fds: %s\n", listed.c_str());  // includes the one listing /proc/self/fd
  for (int i = 1; i < argc; ++i) std::printf("arg: %s\n", argv[i]);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  for (const auto& e : env) std::printf("env: %s\n", e.c_str());
  return 0;
}
