// Per-app state directories: names, creation, one-time adoption and the
// sandbox binds. Everything below the data home goes through directory
// descriptors (mkdirat/openat with O_NOFOLLOW, fstatat without following,
// exclusive creation), so a link the app plants in its directory is never
// followed to a place outside it.
#include "launcher/package/appdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "common/dir_stream.hpp"
#include "common/env.hpp"
#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::package {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = log_target::APPDIR;
constexpr std::string_view ROOMS_DIR = "vesk-rooms";
constexpr std::string_view PERSONAL_ROOM = "personal";
constexpr std::string_view ADOPTION_MARKER = ".vesk-adopted-from";
constexpr std::size_t MAX_ROOM_NAME = 128;
constexpr std::array<std::string_view, 4> STATE_SUBDIRS = {".local/share", ".local/state", ".config", ".cache"};

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string hex16(std::uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[value & 0xf];
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Each character outside [A-Za-z0-9.-] becomes one "_". A malformed byte
// sequence counts as one character, the way it would print as one U+FFFD.
std::string replace_foreign_chars(std::string_view text) {
  const std::string chars = utf8_lossy(text);
  std::string out;
  out.reserve(chars.size());
  for (char c : chars) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(is_name_char(c) ? c : '_');
    } else if ((byte & 0xc0) != 0x80) {
      out.push_back('_');  // lead byte of a multi-byte character
    }
  }
  return out;
}

// True for "", ".", "..", "...": names that must not become a directory name.
bool only_dots(std::string_view name) {
  return name.find_first_not_of('.') == std::string_view::npos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Opens the directory `name` below `parent`, creating it (`mode`, 0777 by
// default, before the umask) when missing. A symbolic link is never
// followed. Errors are errno values.
std::expected<UniqueFd, int> ensure_dir_at(int parent, const std::string& name, mode_t mode = 0777) {
  if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd fd(::openat(parent, name.c_str(), DIR_FLAGS));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// ensure_dir_at for each "/"-separated component of `relative`.
std::expected<UniqueFd, int> ensure_path_at(int parent, std::string_view relative) {
  UniqueFd current;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    auto next = ensure_dir_at(current ? current.get() : parent, name);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

// Opens the data home itself, creating it with its missing parents. It is the
// user's own choice of place, so links on the way to it are followed.
std::expected<UniqueFd, int> open_data_home(const fs::path& data) {
  UniqueFd fd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  if (errno != ENOENT) return std::unexpected(errno);
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(ec.value());
  fd.reset(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// The names in the directory `dir`, without "." and "..".
std::expected<std::vector<std::string>, int> list_dir(int dir) {
  auto stream = DirStream::from_fd(dir);
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = stream->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return names;
    names.push_back(std::move((*entry)->name));
  }
}

// Copies the regular file `name` from `src_dir` into a new file in `dst_dir`
// with the same permission bits. Returns false when the entry is no longer a
// regular file (it changed since it was listed) and was skipped.
std::expected<bool, int> copy_file_at(int src_dir, int dst_dir, const std::string& name) {
  // O_NONBLOCK: an entry swapped for a FIFO must not hang the launch.
  UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return errno == ELOOP ? std::expected<bool, int>(false) : std::unexpected(errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return false;
  UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
      return std::unexpected(w.error().kind == FdError::Kind::System ? w.error().err : EIO);
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(errno);
  if (const int err = out.close(); err != 0) return std::unexpected(err);
  return true;
}

// Copies the link `name` from `src_dir` into `dst_dir` with the same target
// text; failing to create the copy is not an error.
std::expected<void, int> copy_link_at(int src_dir, int dst_dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  (void)::symlinkat(target.c_str(), dst_dir, name.c_str());
  return {};
}

// Copies the contents of `src` into the empty directory `dst`: directories,
// regular files and links; other entries are skipped. Returns the number of
// files and links copied, over the whole tree.
std::expected<std::uint64_t, int> copy_tree(int src, int dst) {
  auto names = list_dir(src);
  if (!names) return std::unexpected(names.error());
  std::uint64_t count = 0;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst, name.c_str(), 0777) != 0) return std::unexpected(errno);
      UniqueFd from(::openat(src, name.c_str(), DIR_FLAGS));
      if (!from) return std::unexpected(errno);
      UniqueFd to(::openat(dst, name.c_str(), DIR_FLAGS));
      if (!to) return std::unexpected(errno);
      auto inner = copy_tree(from.get(), to.get());
      if (!inner) return inner;
      count = saturating_add(count, *inner);
    } else if (S_ISREG(st.st_mode)) {
      auto copied = copy_file_at(src, dst, name);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) count = saturating_add(count, 1);
    } else if (S_ISLNK(st.st_mode)) {
      if (auto r = copy_link_at(src, dst, name); !r) return std::unexpected(r.error());
      count = saturating_add(count, 1);
    }
  }
  return count;
}

// Removes `name` below `parent` and everything in it, without following
// links; errors are ignored.
void remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return;
  UniqueFd dir(::openat(parent, name.c_str(), DIR_FLAGS));
  if (dir) {
    if (auto names = list_dir(dir.get())) {
      for (const std::string& entry : *names) remove_tree_at(dir.get(), entry);
    }
  }
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Creates the adoption marker with `content`. Only a new file is written: an
// entry that appeared meanwhile (a link, a FIFO, another launch's marker) is
// left alone. Errors are ignored.
void write_marker(int app_dir, std::string_view content) {
  UniqueFd fd(::openat(app_dir, std::string(ADOPTION_MARKER).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd) (void)write_all(fd.get(), content);
}

void warn_adoption_failed(int err) {
  log::warn(LOG_TARGET, "could not adopt pre-partition app state: " + sys_error_text(err));
}

// One-time copy of DATA/PKG into APPDIR/.local/share/PKG (personal room only).
void adopt_legacy_state(int data_fd, const fs::path& data, int app_fd, const fs::path& app_dir,
                        const std::string& pkg) {
  struct stat st;
  if (::fstatat(app_fd, std::string(ADOPTION_MARKER).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  if (errno != ENOENT) return;  // something is there, even if we cannot look at it

  UniqueFd legacy;
  if (pkg != ROOMS_DIR) legacy.reset(::openat(data_fd, pkg.c_str(), DIR_FLAGS));
  if (!legacy) {
    // Missing, not a directory, or a link: nothing of this app's to adopt.
    if (pkg == ROOMS_DIR || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      write_marker(app_fd, "nothing to adopt\n");
    } else {
      warn_adoption_failed(errno);
    }
    return;
  }

  auto share = ensure_path_at(app_fd, ".local/share");
  if (!share) return warn_adoption_failed(share.error());
  if (::fstatat(share->get(), pkg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    write_marker(app_fd, "destination already present\n");
    return;
  }
  if (errno != ENOENT) return warn_adoption_failed(errno);
  if (::mkdirat(share->get(), pkg.c_str(), 0777) != 0) {
    // EEXIST: another launch of the same app is adopting right now and
    // writes the marker itself.
    if (errno != EEXIST) warn_adoption_failed(errno);
    return;
  }

  auto copied = [&]() -> std::expected<std::uint64_t, int> {
    UniqueFd dest(::openat(share->get(), pkg.c_str(), DIR_FLAGS));
    if (!dest) return std::unexpected(errno);
    return copy_tree(legacy.get(), dest.get());
  }();
  if (!copied) {
    warn_adoption_failed(copied.error());
    remove_tree_at(share->get(), pkg);
    return;
  }
  const fs::path legacy_path = data / pkg;
  log::info(LOG_TARGET, "adopted pre-partition app state into the personal room (the original was copied, not moved)",
            {{"package", pkg},
             {"destination", display_path(app_dir / ".local/share" / pkg)},
             {"count", std::to_string(*copied)}});
  write_marker(app_fd, display_path(legacy_path) + "\n");
}

}  // namespace

AppDirEnv AppDirEnv::from_process() {
  return {env::raw("XDG_DATA_HOME"), env::raw("HOME")};
}

std::optional<fs::path> data_home(const AppDirEnv& env) {
  return xdg::data_home_nonempty(env.xdg_data_home, env.home);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string room_name(const std::optional<std::string>& workspace_id) {
  const std::string_view trimmed = workspace_id ? trim_unicode_whitespace(*workspace_id) : std::string_view{};
  if (trimmed.empty()) return std::string(PERSONAL_ROOM);
  std::string name = replace_foreign_chars(trimmed);
  if (only_dots(name) || name.size() > MAX_ROOM_NAME) return "room_" + hex16(fnv1a64(trimmed));
  return name;
}

std::string package_dir_name(std::string_view app_id) {
  std::string name = replace_foreign_chars(trim_unicode_whitespace(app_id));
  if (only_dots(name)) return "pkg_" + hex16(fnv1a64(app_id));
  return name;
}

std::expected<fs::path, LaunchError> app_dir_path(std::string_view app_id,
                                                  const std::optional<std::string>& workspace_id,
                                                  const AppDirEnv& env) {
  const auto data = data_home(env);
  if (!data) return std::unexpected(LaunchError::no_data_home(std::string(app_id)));
  return *data / ROOMS_DIR / room_name(workspace_id) / package_dir_name(app_id);
}

std::expected<fs::path, LaunchError> prepare_app_dir(std::string_view app_id,
                                                     const std::optional<std::string>& workspace_id,
                                                     const AppDirEnv& env) {
  const std::string id(app_id);
  const auto data = data_home(env);
  if (!data) return std::unexpected(LaunchError::no_data_home(id));

  const std::string room = room_name(workspace_id);
  const std::string pkg = package_dir_name(app_id);
  const fs::path app_dir = *data / ROOMS_DIR / room / pkg;

  auto data_fd = open_data_home(*data);
  if (!data_fd) return std::unexpected(LaunchError::app_dir_create(id, app_dir, sys_error_text(data_fd.error())));
  // Every app's state lies below the rooms root: created private to the
  // user (one that exists is left as it is); the directories below keep
  // the modes the umask gives them.
  auto rooms_fd = ensure_dir_at(data_fd->get(), std::string(ROOMS_DIR), 0700);
  if (!rooms_fd) return std::unexpected(LaunchError::app_dir_create(id, app_dir, sys_error_text(rooms_fd.error())));
  auto app_fd = ensure_path_at(rooms_fd->get(), room + "/" + pkg);
  if (!app_fd) return std::unexpected(LaunchError::app_dir_create(id, app_dir, sys_error_text(app_fd.error())));
  for (std::string_view sub : STATE_SUBDIRS) {
    if (auto r = ensure_path_at(app_fd->get(), sub); !r)
      return std::unexpected(LaunchError::app_dir_create(id, app_dir / sub, sys_error_text(r.error())));
  }

  if (room == PERSONAL_ROOM) adopt_legacy_state(data_fd->get(), *data, app_fd->get(), app_dir, pkg);
  return app_dir;
}

void app_dir_binds(bwrap::SandboxCommand& command, const fs::path& app_dir) {
  const std::string mount(APP_DIR_MOUNT);
  command.push_bind("--bind", app_dir, mount);
  command.push_setenv("VESK_APP_DIR", mount);
  command.push_setenv("HOME", mount);
  command.push_setenv("XDG_DATA_HOME", mount + "/.local/share");
  command.push_setenv("XDG_STATE_HOME", mount + "/.local/state");
  command.push_setenv("XDG_CONFIG_HOME", mount + "/.config");
  command.push_setenv("XDG_CACHE_HOME", mount + "/.cache");
}

}  // namespace vesk::package
