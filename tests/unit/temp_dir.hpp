// A scratch directory for one test: created empty (mode 0700) under the
// system's temporary directory, or under `base` when given, and removed with
// everything in it when the object goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vesk::testing_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vesk-test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp", base, std::error_code(errno, std::generic_category()));
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to `relative` below the directory, creating its parents;
  // returns the file's path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((path / relative).parent_path());
    std::ofstream(path / relative, std::ios::binary) << text;
    return path / relative;
  }

  std::filesystem::path path;
};

// The permission bits (07777) of `p` itself, a final link not followed; all
// bits set, which no real mode has, when it cannot be inspected, so that no
// expected mode matches a missing file.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace vesk::testing_support
