// Granted binds and the home and workspace-root notices; see grants.hpp.
#include "launcher/permissions/grants.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/package/appdir.hpp"

namespace vesk::permissions {

namespace {

// Components of an absolute or relative path, ignoring empty and "." ones.
std::vector<std::string_view> components(std::string_view p) {
  // Empty and "." components are dropped, so "/a//./b/" gives ["a","b"] and "a/b" gives the same.
  // The leading slash is checked separately by the caller. ".." is kept as an ordinary component.
  std::vector<std::string_view> out;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// True when `path` is at or below any granted path, read-only or read-write alike.
bool covered(std::string_view path, const WorkspaceCapabilities& caps) {
  for (const auto& g : caps.ro)
    if (path_at_or_below(path, g)) return true;
  for (const auto& g : caps.rw)
    if (path_at_or_below(path, g)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  return trim_unicode_whitespace(s);
}

}  // namespace

// Compares whole components, so "/home/u/docs" against base "/home/u" gives [home,u,docs] and
// [home,u], which is true, while "/home/user2" against "/home/u" is false. An absolute path never
// matches a relative base, or the reverse. The base "/" has no components, so it covers every
// absolute path. Empty input is false.
bool path_at_or_below(std::string_view path, std::string_view base) {
  if (path.empty() || base.empty() || (path[0] == '/') != (base[0] == '/')) return false;
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

void add_granted_binds(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps) {
  for (const auto& p : caps.ro) command.push_bind("--ro-bind-try", p, p);
  for (const auto& p : caps.rw) {
    // Read-write grants under /dev use the bwrap bind that keeps device access, since a plain bind
    // would not let the app use the device nodes. The "-try" forms let a grant whose path does not
    // exist be skipped.
    command.push_bind(path_at_or_below(p, "/dev") ? "--dev-bind-try" : "--bind-try", p, p);
  }
}

std::optional<std::string> announce_user_home(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps,
                                              const std::optional<std::string>& home) {
  // An absent or empty home, or one no grant covers, sets nothing and returns nullopt.
  if (!home || home->empty() || !covered(*home, caps)) return std::nullopt;
  // The variable and the return value carry the lossy UTF-8 form of the home, which can differ
  // from the raw string checked by `covered`.
  std::string shown = utf8_lossy(*home);
  command.push_setenv("VESK_USER_HOME", shown);
  log::debug(log_target::RUN, "a granted bind covers the user's home; telling the app where it is",
             {{"user_home", shown}});
  return shown;
}

std::optional<std::string> announce_workspace_roots(bwrap::SandboxCommand& command, const WorkspaceCapabilities& caps,
                                                    const std::optional<std::string>& roots) {
  // A value that is not valid UTF-8 is dropped as a whole, not piece by piece.
  if (!roots || !is_valid_utf8(*roots)) return std::nullopt;
  std::string joined;
  std::string_view rest = *roots;
  // Each ":"-separated piece is trimmed and kept only if covered. With a grant of "/w", " /w/a :
  // /x::/w/b" gives "/w/a:/w/b": "/x" is not covered and the empty piece is skipped. If nothing
  // survives, nothing is set.
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view piece = trim(rest.substr(0, colon));
    if (!piece.empty() && covered(piece, caps)) {
      if (!joined.empty()) joined += ':';
      joined += piece;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (joined.empty()) return std::nullopt;
  command.push_setenv("VESK_WORKSPACE_ROOTS", joined);
  log::debug(log_target::RUN, "granted binds cover workspace roots; telling the app where they are",
             {{"workspace_roots", joined}});
  return joined;
}

std::expected<void, LaunchError> splice_grants(bwrap::SandboxCommand& command, const std::filesystem::path& app_dir,
                                               const WorkspaceCapabilities& caps,
                                               const std::optional<std::string>& home,
                                               const std::optional<std::string>& workspace_roots) {
  // Inside the splice the app directory's binds come before the two notices. The announced values
  // are discarded; only their setenv effects remain.
  return command.splice([&](bwrap::SandboxCommand& c) {
    package::app_dir_binds(c, app_dir);
    announce_user_home(c, caps, home);
    announce_workspace_roots(c, caps, workspace_roots);
  });
}

}  // namespace vesk::permissions
