// Binding files at what their host links resolve to; see host_links.hpp.
#include "launcher/bwrap/host_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace vesk::bwrap {

namespace {

// Bounds the hops, so a chain longer than 40 links, or a loop such as a → b → a, ends in nullopt
// instead of spinning.
constexpr int MAX_LINK_HOPS = 40;

// Lexically normal form of a path without a trailing separator.
std::string lexically_normal_text(const std::filesystem::path& p) {
  std::string out = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator, as in "/a/b/"; the size check leaves a bare "/"
  // intact.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> resolve_host_links(const std::filesystem::path& path) {
  std::filesystem::path cur = path;
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
    // Only the last component is tested with lstat, so directories along the returned path may
    // themselves still be links.
    if (!S_ISLNK(st.st_mode)) return lexically_normal_text(cur);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    const std::filesystem::path target(std::string(buf, static_cast<std::size_t>(n)));
    // A relative target counts from the link's own directory: /lib64/x linking to ../lib/y gives
    // /lib64/../lib/y, which the final normalization turns into /lib/y.
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return std::nullopt;
}

std::optional<std::string> push_resolved_bind(SandboxCommand& command, std::string_view option,
                                              const std::filesystem::path& path) {
  auto resolved = resolve_host_links(path);
  if (!resolved) return std::nullopt;
  command.push_bind(option, *resolved, *resolved);
  return resolved;
}

}  // namespace vesk::bwrap
