// Shared pieces of the identity tests: a scratch directory, files with a
// chosen mode, and the records of identity_records.hpp written to disk.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "identity/record.hpp"
#include "identity_records.hpp"

namespace vesk::identity::testing {

namespace fs = std::filesystem;

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view content, mode_t mode = 0600) {
  ::unlink(p.c_str());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

using testing_support::TempDir;

inline void write_record(const fs::path& p, const IdentityRecord& r, mode_t mode = 0600) {
  write_file(p, serialize_record(r).text(), mode);
}

}  // namespace vesk::identity::testing
