/*
 * Copies a payload tree through directory descriptors. copy_tree opens the source root and creates
 * the destination root. copy_dir walks one directory at a time and sorts each entry with fstatat,
 * which does not follow links; copy_file streams the regular files. Each directory is created 0700
 * and widened to 0755 only after its contents are copied, so a half-built tree is open only to the
 * installer's user.
 */
#include "install/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/dir_stream.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

namespace {

// Deeper trees are refused: each level holds two descriptors.
constexpr int MAX_DEPTH = 128;

std::expected<void, InstallError> copy_file(int src_dir, int dst_dir, const std::string& name, const std::string& rel) {
  // The name may have been swapped since the fstatat: O_NOFOLLOW turns a link into an error,
  // O_NONBLOCK keeps a FIFO from blocking, and the fstat below checks the file actually opened.
  UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(InstallError::sys("payload file " + utf8_lossy(rel), errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(InstallError::sys("payload file " + utf8_lossy(rel), errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(InstallError::of("payload file " + utf8_lossy(rel) + " changed while it was copied"));
  }
  // Only the owner's execute bit counts: 0700 and 04755 become 0755, 0640 becomes 0644.
  const mode_t mode = (st.st_mode & S_IXUSR) ? 0755 : 0644;
  // The file is created 0600 with O_EXCL, so it stays private while it fills. Its final mode is
  // set only after the last byte.
  UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(InstallError::sys("copying payload file " + utf8_lossy(rel), errno));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Reads 64 KiB blocks until end of file; a read cut short by a signal is retried.
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallError::sys("reading payload file " + utf8_lossy(rel), errno));
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(InstallError::of("copying payload file " + utf8_lossy(rel) + ": " + w.error().message()));
    }
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
    return std::unexpected(InstallError::sys("copying payload file " + utf8_lossy(rel), errno));
  }
  return {};
}

std::expected<void, InstallError> copy_dir(int src_dir, int dst_dir, const std::string& rel, int depth) {
  // The root is depth 0, so a directory 128 levels below it is copied and one 129 levels down is
  // refused.
  if (depth > MAX_DEPTH)
    return std::unexpected(InstallError::of("payload directory " + utf8_lossy(rel) + " is nested too deep"));
  auto stream = DirStream::from_fd(src_dir);
  if (!stream)
    return std::unexpected(InstallError::sys("listing payload directory " + utf8_lossy(rel), stream.error()));
  for (;;) {
    auto entry = stream->next();
    if (!entry)
      return std::unexpected(InstallError::sys("listing payload directory " + utf8_lossy(rel), entry.error()));
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    // The path from the payload root, used in messages (e.g. bin/tool); at the root it is the bare
    // name.
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW classifies a link as a link, whatever it points to.
    if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(InstallError::sys("payload entry " + utf8_lossy(child), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst_dir, name.c_str(), 0700) != 0) {
        return std::unexpected(InstallError::sys("creating " + utf8_lossy(child), errno));
      }
      // Both names are reopened with O_NOFOLLOW, so a link swapped in after the stat or the
      // mkdirat makes the open fail; it is never followed.
      UniqueFd src(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!src) return std::unexpected(InstallError::sys("payload directory " + utf8_lossy(child), errno));
      UniqueFd dst(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dst) return std::unexpected(InstallError::sys("creating " + utf8_lossy(child), errno));
      if (auto r = copy_dir(src.get(), dst.get(), child, depth + 1); !r) return r;
      if (::fchmod(dst.get(), 0755) != 0)
        return std::unexpected(InstallError::sys("creating " + utf8_lossy(child), errno));
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file(src_dir, dst_dir, name, child); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat adds no terminating NUL and truncates without saying so. The buffer is
      // therefore one byte longer than PATH_MAX, and a result that fills it is refused.
      std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
      ssize_t n = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(InstallError::sys("payload link " + utf8_lossy(child), errno));
      if (static_cast<std::size_t>(n) >= target.size()) {
        return std::unexpected(InstallError::of("payload link " + utf8_lossy(child) + " has too long a target"));
      }
      target[static_cast<std::size_t>(n)] = '\0';
      if (::symlinkat(target.data(), dst_dir, name.c_str()) != 0) {
        return std::unexpected(InstallError::sys("copying payload link " + utf8_lossy(child), errno));
      }
    } else {
      return std::unexpected(InstallError::of("payload entry " + utf8_lossy(child) +
                                              " is not a regular file, directory or symbolic link"));
    }
  }
  return {};
}

}  // namespace

std::expected<void, InstallError> copy_tree(const fs::path& source, const fs::path& dest) {
  // Only this top source path may be a link that is followed; every entry below it is opened
  // relative to its parent.
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src) return std::unexpected(InstallError::sys("payload directory " + display_path(source), errno));
  // mkdir fails with EEXIST when dest already exists, so a copy never merges into an earlier tree.
  if (::mkdir(dest.c_str(), 0700) != 0)
    return std::unexpected(InstallError::sys("creating " + display_path(dest), errno));
  UniqueFd dst(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return std::unexpected(InstallError::sys("creating " + display_path(dest), errno));
  if (auto r = copy_dir(src.get(), dst.get(), "", 0); !r) return r;
  if (::fchmod(dst.get(), 0755) != 0)
    return std::unexpected(InstallError::sys("creating " + display_path(dest), errno));
  return {};
}

void remove_tree(const fs::path& path) {
  // Errors are discarded: a tree that cannot be fully removed stays partly in place, with no
  // report.
  std::error_code ec;
  fs::remove_all(path, ec);  // remove_all does not follow links
}

std::expected<void, InstallError> create_shared_dirs(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // create_directories uses 0777 minus the umask, so a umask of 022 gives 0755; the old umask is
  // restored right after. An existing directory returns above with its mode unchanged.
  const mode_t old = ::umask(022);
  fs::create_directories(dir, ec);
  ::umask(old);
  if (!ec) return {};
  std::string text = "creating ";
  if (!what.empty()) text.append(what).append(" ");
  return std::unexpected(InstallError::sys(text + display_path(dir), ec.value()));
}

}  // namespace vesk::install
