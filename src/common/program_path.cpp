// Program search: split, skip what is not absolute, test each candidate.
#include "common/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

bool passes_program_test(const std::string& path, ProgramTest test) {
  // access() checks the process's real ids and accepts any file type it may execute, a searchable
  // directory included; the other two tests follow links through stat.
  if (test == ProgramTest::Executable) return ::access(path.c_str(), X_OK) == 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // 0111 is the owner, group and other execute bits; any one of them is enough.
  return test == ProgramTest::RegularFile || (st.st_mode & 0111) != 0;
}

std::string join_program_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "/usr/bin" with "ls" gives "/usr/bin/ls", and "/usr/bin/" keeps its single slash.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view search_path, ProgramTest test) {
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    // For "/bin::lib:/usr/bin", "/bin" and "/usr/bin" are tried in order while "" and "lib" are
    // skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = join_program_path(dir, name);
      if (passes_program_test(candidate, test)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // A trailing colon leaves an empty view, which is skipped on the next pass before npos ends
    // the loop.
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
  return find_in_path(name, search_path, ProgramTest::Executable);
}

}  // namespace vesk
