// Resolving the runtime bundle of one launch: the user and system roots, the
// trust list, the immutability check of system bundles and the launch errors.
#include "launcher/runtime/runtime_bundle.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "common/env.hpp"
#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;
// ---------------------------------------------------------------------------
// Trust list and roots

std::optional<std::vector<std::string>> read_trusted_publishers(const fs::path& path) {
  // A file that cannot be read yields nullopt, which callers treat as no trust list at all, unlike
  // an existing file without keys, which gives an empty vector.
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  std::vector<std::string> keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Each line is trimmed before the "#" test, so an indented comment line is skipped too.
    std::string_view line = trim_unicode_whitespace(rest.substr(0, nl));
    // When no line feed remains the rest becomes empty, ending the loop after the last line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

BundleRoots BundleRoots::from_process() {
  BundleRoots roots;
  // Variables are kept exactly as set, even when empty; an empty HOME triggers the password lookup
  // below, and user_bundle_root treats an empty bundle directory as unset.
  roots.runtime_bundle_dir = env::raw("VESK_RUNTIME_BUNDLE_DIR");
  roots.trusted_publishers_file = env::raw("VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE");
  roots.xdg_data_home = env::raw("XDG_DATA_HOME");
  roots.home = env::raw("HOME");
  if (!roots.home || roots.home->empty()) {
    // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // passwd_home is filled only when HOME is unset or empty, and a failed lookup just leaves it
    // unset.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      roots.passwd_home = found->pw_dir;
    }
  }
  return roots;
}

std::expected<fs::path, BundleError> user_bundle_root(const BundleRoots& roots) {
  // An empty override counts as unset and falls through to the XDG data directory.
  if (roots.runtime_bundle_dir && !roots.runtime_bundle_dir->empty()) return fs::path(*roots.runtime_bundle_dir);
  auto data = xdg::data_home_absolute_xdg(roots.xdg_data_home, roots.home, roots.passwd_home);
  if (!data) return std::unexpected(BundleError::no_data_dir());
  return *data / "vesk-runtime";
}

fs::path trusted_publishers_path(const BundleRoots& roots) {
  // Any set value wins over the default, even an empty one.
  if (roots.trusted_publishers_file) return fs::path(*roots.trusted_publishers_file);
  return roots.default_trusted_publishers_file;
}

// ---------------------------------------------------------------------------
// System bundle immutability

namespace {

// lstat, so a link at any checked position fails instead of vouching for its target. The mask 022
// picks the group- and other-write bits: mode 0755 owned by uid 0 passes, 0775 or a non-root owner
// fails.
bool immutable_entry(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == 0;
}

}  // namespace

std::expected<void, BundleError> check_system_bundle_immutable(const fs::path& dir, const BundleManifest& manifest) {
  // Every failure gives the same EACCES error, without naming the entry that failed.
  const auto failure = [] {
    return std::unexpected(BundleError::io_text(EACCES, "system runtime is not an immutable root-owned tree"));
  };
  std::error_code ec;
  // Making the path absolute lets the loop climb all the way to "/", so ancestors are covered even
  // for a relative `dir`.
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return failure();
  for (fs::path p = absolute;; p = p.parent_path()) {
    if (!immutable_entry(p)) return failure();
    // At the root parent_path returns the path itself, which ends the climb after the root has
    // been checked.
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  if (!immutable_entry(dir / "bundle.toml")) return failure();
  // Views into the manifest's paths, which outlive this loop.
  std::unordered_set<std::string_view> checked_dirs;
  for (const auto& f : manifest.files) {
    if (!immutable_entry(dir / f.path)) return failure();
    std::string_view between = f.path;
    // Walks from a file's own directory upward: "a/b/c.so" checks "a/b", then "a". If "a/b" was
    // inserted by an earlier file, its ancestors were too, so the walk stops there.
    for (std::size_t slash; (slash = between.rfind('/')) != std::string_view::npos;) {
      between = between.substr(0, slash);
      if (!checked_dirs.insert(between).second) break;  // this one and those above it are done
      if (!immutable_entry(dir / between)) return failure();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

// Every kind other than Unsigned, including immutability and I/O failures, becomes a bad-signature
// launch error carrying the bundle error's message.
LaunchError to_launch_error(const fs::path& dir, const BundleError& err) {
  if (err.kind == BundleError::Kind::Unsigned) return LaunchError::runtime_unsigned(dir);
  return LaunchError::runtime_bad_signature(dir, err.message());
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Verifies candidate `dir` for a launch; system bundles are checked by size
// and for immutability, every other by content.
std::expected<RuntimeBundle, LaunchError> check_candidate(const fs::path& dir, std::string version, bool system,
                                                          const LaunchRequest& request, const BundleRoots& roots) {
  // Publisher pinning: an explicit request wins; otherwise a trust list with exactly one key pins
  // it. With several keys nothing is pinned here, and the trust-list check below accepts any of
  // them.
  const fs::path trust_file = trusted_publishers_path(roots);
  BundleVerifyOptions options;
  if (request.require_runtime_publisher) {
    options.required_publisher = request.require_runtime_publisher;
  } else if (auto keys = read_trusted_publishers(trust_file); keys && keys->size() == 1) {
    options.required_publisher = keys->front();
  }
  options.require_signature = !request.allow_unsigned_runtime;
  // System bundles skip content hashing; the ownership and mode check below is what they get
  // instead.
  options.hash_contents = !system;

  auto manifest = verify_bundle(dir, options);
  if (!manifest) return std::unexpected(to_launch_error(dir, manifest.error()));
  if (system) {
    if (auto r = check_system_bundle_immutable(dir, *manifest); !r) {
      return std::unexpected(to_launch_error(dir, r.error()));
    }
  }

  // Only a verified signature names a publisher: an unsigned bundle's
  // publisher_hex is a claim, so it never satisfies the trust list.
  if (auto keys = read_trusted_publishers(trust_file); keys && !keys->empty()) {
    // Skipped entirely when the trust file is missing or has no keys. Keys compare
    // case-insensitively in ASCII, so upper- and lower-case hex match.
    const bool trusted = manifest->is_signed() && std::any_of(keys->begin(), keys->end(), [&](const std::string& k) {
                           return ascii_iequals(*manifest->publisher_hex, k);
                         });
    if (!trusted) {
      std::string who = manifest->is_signed() ? *manifest->publisher_hex : "<none>";
      return std::unexpected(LaunchError::runtime_bad_signature(dir, "publisher " + who + " not in trust list"));
    }
  }
  return RuntimeBundle{dir, std::move(version)};
}

}  // namespace

std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request,
                                                                                const BundleRoots& roots) {
  using Result = std::expected<std::optional<RuntimeBundle>, LaunchError>;
  // Lifts a single-bundle result into the optional result type, so every path returns the same
  // shape.
  const auto wrap = [](std::expected<RuntimeBundle, LaunchError> r) -> Result {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<RuntimeBundle>{std::move(*r)};
  };

  // An override skips the root search and is verified as a non-system bundle, with full hashing.
  // Its version is what follows the first "/" of the manifest's runtime, e.g. "core/24" gives
  // "24", or "1" when there is no runtime or no slash.
  if (request.runtime_override) {
    std::string version = "1";
    if (manifest.runtime) {
      if (std::size_t slash = manifest.runtime->find('/'); slash != std::string::npos) {
        version = manifest.runtime->substr(slash + 1);
      }
    }
    return wrap(check_candidate(*request.runtime_override, std::move(version), false, request, roots));
  }

  if (!manifest.runtime) return std::optional<RuntimeBundle>{};
  const std::string& runtime = *manifest.runtime;
  const std::size_t slash = runtime.find('/');
  // Without a "/" there is no version to look for.
  if (slash == std::string::npos) return std::unexpected(LaunchError::runtime_malformed(runtime));
  // Everything after the first slash, e.g. "a/b/c" gives "b/c"; whether that may be mounted is
  // decided when the command is built.
  const std::string version = runtime.substr(slash + 1);

  std::vector<fs::path> candidates;
  // Without a data directory the user root is dropped, and only the system root is searched.
  if (auto user_root = user_bundle_root(roots)) candidates.push_back(*user_root / version);
  const fs::path system_candidate = roots.system_root / version;
  candidates.push_back(system_candidate);

  for (const auto& candidate : candidates) {
    // The first root holding a stat-able bundle.toml decides the result: if that bundle fails
    // verification, the later root is not tried.
    if (metadata_readable(candidate / "bundle.toml")) {
      return wrap(check_candidate(candidate, version, candidate == system_candidate, request, roots));
    }
  }

  // Applies only when no root had a manifest; a candidate that fails verification is still an
  // error.
  if (request.allow_missing_runtime) {
    log::warn(log_target::RUN, "manifest declares runtime `" + runtime +
                                   "` but no bundle found; continuing with --minimal-libs=" +
                                   (request.minimal_libs ? "true" : "false") + " (allow_missing_runtime=on)");
    return std::optional<RuntimeBundle>{};
  }
  // The error lists the searched paths in search order, user root first.
  return std::unexpected(LaunchError::runtime_not_found(runtime, candidates));
}

std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request) {
  // Reads the environment and the password database on each call.
  return resolve_runtime_bundle(manifest, request, BundleRoots::from_process());
}

}  // namespace vesk::runtime
