// Atomic file replacement: content and exact mode on success, nothing left
// behind on failure, no link followed.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "../temp_dir.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace vesk {
namespace {

using testing_support::mode_of;
using testing_support::TempDir;

// Lists the directory's entries sorted by name, because directory iteration order is unspecified;
// a test can then check with one vector comparison that no temporary file was left next to the
// target.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomically, WritesContentAndExactModeOverAnOldFile) {
  TempDir dir;
  std::ofstream(dir.path / "bundle.toml") << "old";
  // With a umask of 077, a plain create with mode 0644 would lose the group and other read bits.
  // The check for 0644 below therefore shows the mode is applied exactly. The old mask is restored
  // right after the call so that later tests run under the usual mask.
  const mode_t old_umask = ::umask(077);  // must not narrow the requested mode
  auto written = write_file_atomically(dir.path / "bundle.toml", "new content", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read_file_bounded(dir.path / "bundle.toml").value(), "new content");
  EXPECT_EQ(mode_of(dir.path / "bundle.toml"), 0644u);
  // Only the target remains, so the temporary file behind the replacement was renamed onto it and
  // not left beside it.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"bundle.toml"});
}

TEST(WriteFileAtomically, LeavesNothingBehindOnFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "taken");
  std::ofstream(dir.path / "taken" / "inside") << "x";
  // The descriptor overload takes a bare entry name resolved inside this directory, so it needs a
  // directory descriptor.
  UniqueFd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  // Renaming a file onto a non-empty directory fails after the temporary file was written.
  auto onto_dir = write_file_atomically(fd.get(), "taken", "data", 0600);
  ASSERT_FALSE(onto_dir.has_value());
  // The error keeps the errno in `err`; rename reports EISDIR when the destination is an existing
  // directory and the source is not one.
  EXPECT_EQ(onto_dir.error().err, EISDIR);
  // The temporary file was written before the rename failed, and it must have been removed again.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"taken"});

  // Each of these names is empty, a dot entry, or contains a slash, so it does not name a single
  // entry of this directory. Each is refused with EINVAL before any file is created, as the
  // listing after the loop confirms.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto refused = write_file_atomically(fd.get(), bad, "data", 0600);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().err, EINVAL) << bad;
  }
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomically, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  std::ofstream(dir.path / "victim") << "keep";
  std::filesystem::create_symlink("victim", dir.path / "name");
  // The path overload replaces the link itself: victim keeps its content, and name becomes a
  // regular file holding the new data.
  ASSERT_TRUE(write_file_atomically(dir.path / "name", "fresh", 0600).has_value());
  EXPECT_EQ(read_file_bounded(dir.path / "victim").value(), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "name"));
  EXPECT_EQ(read_file_bounded(dir.path / "name").value(), "fresh");
}

// A temporary name fixed by the caller: used as given, never written through
// when something already holds it, and gone after every outcome.
TEST(WriteFileAtomicallyAs, UsesTheGivenNameAndNeverAnExistingOne) {
  TempDir dir;
  UniqueFd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::ofstream(dir.path / "r.json") << "old";

  // The caller chooses the temporary name here. After success that name is gone, and the target
  // has the new content and exactly mode 0600.
  ASSERT_TRUE(write_file_atomically_as(fd.get(), "r.json", ".r.json.7.0.tmp", "new", 0600, DirectorySync::BestEffort));
  EXPECT_EQ(read_file_bounded(dir.path / "r.json").value(), "new");
  EXPECT_EQ(mode_of(dir.path / "r.json"), 0600u);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"r.json"});

  // A link planted under the temporary name: refused, its target untouched.
  std::ofstream(dir.path / "victim") << "keep";
  std::filesystem::create_symlink("victim", dir.path / ".r.json.7.1.tmp");
  // EEXIST shows that an entry already at the temporary name is refused rather than opened.
  // Neither the link's target nor r.json changes.
  auto planted = write_file_atomically_as(fd.get(), "r.json", ".r.json.7.1.tmp", "evil", 0600, DirectorySync::Required);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().err, EEXIST);
  EXPECT_EQ(read_file_bounded(dir.path / "victim").value(), "keep");
  EXPECT_EQ(read_file_bounded(dir.path / "r.json").value(), "new");

  // Each pair is refused with EINVAL: the temporary name equal to the target, a temporary name
  // with a slash, an empty target, and a dot-dot temporary name. The check after the loop shows
  // r.json still holds its earlier content.
  for (const auto& [name, temp] : {std::pair{"r.json", "r.json"}, {"r.json", "a/b"}, {"", ".t"}, {"r.json", ".."}}) {
    auto refused = write_file_atomically_as(fd.get(), name, temp, "x", 0600, DirectorySync::Required);
    ASSERT_FALSE(refused.has_value()) << name << " " << temp;
    EXPECT_EQ(refused.error().err, EINVAL) << name << " " << temp;
  }
  EXPECT_EQ(read_file_bounded(dir.path / "r.json").value(), "new");
}

}  // namespace
}  // namespace vesk
