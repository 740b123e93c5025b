// The XDG base-directory lookups. Each function is one rule, written out in
// full, so the rules can differ where their callers need them to.
#include "common/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include "common/env.hpp"

namespace vesk::xdg {

namespace fs = std::filesystem;

namespace {

bool nonempty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Tests only the first byte for '/'. An absolute value is therefore always non-empty.
bool absolute(const std::optional<std::string>& value) {
  return value && !value->empty() && (*value)[0] == '/';
}

}  // namespace

// The values are listed in XdgEnv's field order: data home, home, runtime dir, data dirs.
XdgEnv XdgEnv::from_process() {
  return {env::raw("XDG_DATA_HOME"), env::raw("HOME"), env::raw("XDG_RUNTIME_DIR"), env::raw("XDG_DATA_DIRS")};
}

// Empty values count as unset. XDG_DATA_HOME="" with HOME="/h" gives "/h/.local/share".
std::optional<fs::path> data_home_nonempty(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home) {
  if (nonempty(xdg_data_home)) return fs::path(*xdg_data_home);
  if (nonempty(home)) return fs::path(*home) / ".local/share";
  return std::nullopt;
}

// Only presence matters. XDG_DATA_HOME="" yields an empty path, and HOME="" yields the relative
// ".local/share".
std::optional<fs::path> data_home_if_set(const std::optional<std::string>& xdg_data_home,
                                         const std::optional<std::string>& home) {
  if (xdg_data_home) return fs::path(*xdg_data_home);
  if (home) return fs::path(*home) / ".local/share";
  return std::nullopt;
}

std::optional<fs::path> data_home_absolute_xdg(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home,
                                               const std::optional<std::string>& passwd_home) {
  if (absolute(xdg_data_home)) return fs::path(*xdg_data_home);
  // HOME is used when non-empty, even when relative. Only an empty or unset HOME falls back to
  // `passwd_home`. For example, XDG_DATA_HOME="rel", HOME unset and a passwd home of "/home/u"
  // give "/home/u/.local/share".
  const std::optional<std::string>& base = nonempty(home) ? home : passwd_home;
  if (!nonempty(base)) return std::nullopt;
  return fs::path(*base) / ".local/share";
}

std::optional<fs::path> data_home_strict(const std::optional<std::string>& xdg_data_home,
                                         const std::optional<std::string>& home) {
  if (absolute(xdg_data_home)) return fs::path(*xdg_data_home);
  if (absolute(home)) return fs::path(*home) / ".local/share";
  return std::nullopt;
}

fs::path user_run_dir(uid_t uid) {
  return fs::path("/run/user") / std::to_string(uid);
}

// A relative XDG_RUNTIME_DIR is invalid and would name a place relative to
// wherever the launcher was started: it counts as unset.
fs::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir, uid_t uid) {
  if (absolute(xdg_runtime_dir)) return fs::path(*xdg_runtime_dir);
  return user_run_dir(uid);
}

RuntimeDirs RuntimeDirs::from_process() {
  const auto value = env::raw("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is read once. When it is absolute, `services` and `devices` are the same path.
  // Otherwise they differ only if the effective and real uids differ. `launch_sockets` ignores the
  // variable.
  return {runtime_dir(value, ::geteuid()), runtime_dir(value, ::getuid()), user_run_dir(::getuid())};
}

std::vector<fs::path> data_dirs(const std::optional<std::string>& xdg_data_dirs) {
  std::vector<fs::path> dirs;
  if (xdg_data_dirs) {
    std::string_view rest = *xdg_data_dirs;
    // Each pass takes the text up to the next colon, or all the rest when there is none. Empty and
    // relative pieces are dropped. For example, "/a::rel:/b" gives /a, /b.
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty() && piece.front() == '/') dirs.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Reached also when every piece was dropped, as with "::" or "rel".
  if (dirs.empty()) return {fs::path("/usr/local/share"), fs::path("/usr/share")};
  return dirs;
}

std::optional<std::string> passwd_home(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no limit to report, so a fixed 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A nonzero return is an error, such as a buffer too small, while a null `found` means there is
  // no entry. Both give nothing, and so does an entry without a home.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace vesk::xdg
