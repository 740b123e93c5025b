// The selector and the lock are judged on their open descriptors (opened
// with O_NOFOLLOW, and O_NONBLOCK so a FIFO cannot hang a launch). Record
// writes go through the shared atomic writer with the temporary name the
// record format fixes.
#include "identity/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk::identity {

namespace fs = std::filesystem;

namespace {

// Only a present, non-empty value starting with '/' counts; a relative XDG_CONFIG_HOME such as
// "cfg" falls through to HOME.
bool absolute_value(const std::optional<std::string>& v) {
  return v && !v->empty() && v->front() == '/';
}

// Converts a raw errno into the store's IoError.
std::unexpected<IoError> os_error(int err) {
  return std::unexpected(IoError::from_errno(err));
}

std::unexpected<IoError> denied(const char* text) {
  return std::unexpected(IoError(IoKind::PermissionDenied, text));
}

// Reads at most `cap` bytes; the descriptor is non-blocking but regular.
std::expected<std::string, int> read_up_to(int fd, std::size_t cap) {
  // The buffer is sized to cap up front and cut down to the bytes actually read.
  std::string out(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, out.data() + got, cap - got);
    // Interrupted reads are retried; end of file stops early, so a short file gives a short
    // string.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Yields an id only when the selector passes every check; any failure gives nullopt, never an
// error.
std::optional<std::string> selected_id(const fs::path& root) {
  // Non-blocking: a FIFO named `active` must not hang the launch.
  UniqueFd fd(::open((root / "active").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Anything but a small private regular file of the user is unsafe and ignored.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 128 || (st.st_mode & 077) != 0 ||
      st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  // Asks for 129 bytes, one more than the 128-byte size limit checked above; after trimming,
  // validate_id further limits the id to 64 bytes.
  auto text = read_up_to(fd.get(), 129);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Surrounding whitespace, including a trailing newline, is trimmed, so a file holding "work\n"
  // selects "work".
  std::string id(trim_unicode_whitespace(*text));
  // A malformed id is ignored like an unsafe file, so active_record_path falls back to the
  // default.
  if (!validate_id(id)) return std::nullopt;
  return id;
}

}  // namespace

// XDG_CONFIG_HOME wins over HOME: with "/x" and "/h" the root is /x/vesk/identity.
std::expected<fs::path, IoError> identity_root(const std::optional<std::string>& xdg_config_home,
                                               const std::optional<std::string>& home) {
  if (absolute_value(xdg_config_home)) return fs::path(*xdg_config_home) / "vesk" / "identity";
  if (absolute_value(home)) return fs::path(*home) / ".config" / "vesk" / "identity";
  return std::unexpected(IoError(IoKind::NotFound, "neither an absolute XDG_CONFIG_HOME nor an absolute HOME is set"));
}

std::expected<fs::path, IoError> identity_root_from_env() {
  return identity_root(env::raw("XDG_CONFIG_HOME"), env::raw("HOME"));
}

std::expected<void, IoError> validate_id(std::string_view id) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // Checked byte by byte, so any non-ASCII byte fails; "a" passes, while "", "1abc" and 65-byte
  // ids fail.
  bool ok = !id.empty() && id.size() <= 64 && lower(id.front());
  for (std::size_t i = 1; ok && i < id.size(); ++i) {
    const char c = id[i];
    ok = lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (!ok) {
    return std::unexpected(IoError(
        IoKind::InvalidInput,
        "identity id must start with a lowercase letter and contain only lowercase letters, numbers, '-' or '_'"));
  }
  return {};
}

fs::path record_path(const fs::path& root, std::string_view id) {
  return root / (std::string(id) + ".json");
}

std::optional<fs::path> active_record_path(const fs::path& root) {
  // A missing or rejected selector selects DEFAULT_IDENTITY_ID ("primary").
  const std::string id = selected_id(root).value_or(std::string(DEFAULT_IDENTITY_ID));
  fs::path candidate = record_path(root, id);
  struct stat st {};
  // lstat does not follow links, so a symlink at the record path yields nullopt just as a missing
  // file does.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

// ---------------------------------------------------------------- lock

IdentityLifecycleLock& IdentityLifecycleLock::operator=(IdentityLifecycleLock&& other) noexcept {
  // The self-move guard keeps the lock held; otherwise this object's own lock is released before
  // it takes the other descriptor.
  if (this != &other) {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

IdentityLifecycleLock::~IdentityLifecycleLock() {
  // The lock is dropped explicitly; UniqueFd then closes the descriptor.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

std::expected<IdentityLifecycleLock, IoError> acquire_lifecycle_lock(const fs::path& root) {
  std::error_code ec;
  // A creation error is tolerated when the root already exists as a directory.
  fs::create_directories(root, ec);
  if (ec && !fs::is_directory(root)) return os_error(ec.value());
  struct stat st {};
  // lstat, so a symlinked root fails the S_ISDIR check instead of being followed.
  if (::lstat(root.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return denied("identity root must be a real directory");
  if (st.st_uid != ::geteuid()) return denied("identity root is not owned by the current user");
  // The mode is reset to 0700 on every acquisition, whatever it was.
  if (::chmod(root.c_str(), 0700) != 0) return os_error(errno);

  // O_NOFOLLOW refuses a symlink at the lock path, and O_NONBLOCK keeps a FIFO there from blocking
  // the open.
  UniqueFd fd(::open((root / ".identity.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return denied("identity lifecycle lock must be a private user-owned regular file");
  }
  // An existing lock file with group or other bits is tightened once and checked again before it
  // is used.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &st) != 0) return os_error(errno);
    if ((st.st_mode & 077) != 0) return denied("identity lifecycle lock must be private");
  }
  // Blocks until any other holder releases the lock; interrupted waits are retried.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return IdentityLifecycleLock(std::move(fd));
}

// ---------------------------------------------------------------- atomic write

std::expected<void, IoError> write_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The record format fixes the temporary name: ".<base>.<pid>.<n>.tmp", n
  // counting the writes of this process. The directory sync after the rename
  // is best effort.
  static std::atomic<std::uint64_t> counter{0};
  // A bare file name is written in the current directory; a path without a file name uses the base
  // "identity".
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string base = path.has_filename() ? path.filename().native() : std::string("identity");
  // For "/r/a.json" in process 4242 on the first write the temporary is ".a.json.4242.0.tmp"; the
  // atomic counter keeps concurrent writes from sharing a name.
  const std::string temp =
      "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";

  // The directory descriptor lets the temporary file and the rename both resolve within the same
  // directory.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return os_error(errno);
  auto written = write_file_atomically_as(dirfd.get(), path.filename().native(), temp,
                                          {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0600,
                                          DirectorySync::BestEffort);
  // Only the errno of the atomic writer's failure is kept.
  if (!written) return std::unexpected(IoError::from_errno(written.error().err));
  return {};
}

}  // namespace vesk::identity
