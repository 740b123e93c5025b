/*
 * Builds, signs, verifies and lists runtime bundles of host libraries. install_host_runtime finds
 * the host's dynamic loader and each HOST_RUNTIME_LIBS entry, asks the loader for their
 * dependencies, copies the closure into a hidden staging directory, signs a manifest, runs the
 * launcher's own verification and then moves the staging directory to the version's name.
 * build_bundle signs a manifest for an existing lib/ tree. verify_bundle_dir rechecks each listed
 * file's size and BLAKE3 hash, reports unlisted files and runs the launcher check. list_bundles
 * reads the manifests under the user and system roots.
 */
#include "install/bundles.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include "common/blake3.hpp"
#include "common/child_process.hpp"
#include "common/env.hpp"
#include "common/fd_io.hpp"
#include "common/hex.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "install/tree_copy.hpp"
#include "launcher/bwrap/profile.hpp"
#include "launcher/runtime/bundle_error.hpp"
#include "launcher/runtime/bundle_verify.hpp"
#include "launcher/runtime/bundle_writer.hpp"

namespace vesk::install {

namespace fs = std::filesystem;
using runtime::BundleError;

namespace {

// Search order is multiarch first: for "aarch64", /lib/aarch64-linux-gnu comes before /lib64 and
// the plain /lib and /usr/lib.
std::vector<fs::path> library_dirs(const std::string& arch) {
  const std::string triplet = arch + "-linux-gnu";
  return {"/lib/" + triplet, "/usr/lib/" + triplet, "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
}

// A plain substring test: any path containing "/ld-linux" counts as a loader.
bool is_loader_name(std::string_view p) {
  return p.find("/ld-linux") != std::string_view::npos;
}

// Missing or non-regular paths give nullopt; canonical resolves symlinks, so two names of one
// library compare equal.
std::optional<fs::path> real_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The paths `loader --list FILE` names for FILE's dependencies (the vDSO,
// which has no file, left out).
std::expected<std::vector<fs::path>, InstallError> loader_list(const fs::path& loader, const fs::path& file) {
  // Both ends are close-on-exec; the write end reaches the child only through the FdMove onto its
  // stdout.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(InstallError::sys("pipe", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions options;
  options.program = loader.native();
  options.argv = {loader.native(), "--list", file.native()};
  // The child gets an empty environment, so the caller's LD_LIBRARY_PATH and similar variables
  // cannot change the listing.
  options.env = std::vector<std::string>{};
  options.moves = {FdMove{write_end.get(), STDOUT_FILENO}};
  auto child = spawn(options);
  // The parent's write end must be closed before reading, or read_all would never see end of file.
  write_end.reset();
  if (!child) return std::unexpected(InstallError::sys("running " + display_path(loader) + " --list", child.error()));
  // Output is read before waiting, so a child filling the pipe cannot deadlock; it is capped at 1
  // MiB.
  auto text = read_all(read_end.get(), 1 << 20);
  auto status = child->wait();
  if (!text)
    return std::unexpected(InstallError::of("reading " + display_path(loader) + " --list: " + text.error().message()));
  // A wait failure, a death by signal and a nonzero exit all count as failure.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(InstallError::of(display_path(loader) + " --list " + display_path(file) + " failed"));
  }
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    std::string_view path;
    // "libm.so.6 => /lib/x/libm.so.6 (0x...)" yields the text after the arrow; a bare
    // "/lib64/ld-linux-x86-64.so.2 (0x...)" yields the trimmed line.
    if (auto arrow = line.find("=> "); arrow != std::string_view::npos) {
      path = line.substr(arrow + 3);
    } else {
      auto first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      path = line.substr(first);
    }
    path = path.substr(0, path.find(" ("));
    // The address suffix is cut at " (" and only absolute paths are kept, which drops
    // "linux-vdso.so.1" and "=> not found" entries.
    if (!path.empty() && path.front() == '/') out.emplace_back(std::string(path));
  }
  return out;
}

std::expected<void, InstallError> copy_host_file(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected(InstallError::sys("creating " + display_path(dest.parent_path()), ec.value()));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(InstallError::sys("reading " + display_path(source), errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(InstallError::of(display_path(source) + " is not a regular file"));
  }
  // O_EXCL with O_NOFOLLOW means the destination must not exist yet, so two files mapped to one
  // bundle path fail here.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(InstallError::sys("creating " + display_path(dest), errno));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallError::sys("reading " + display_path(source), errno));
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(InstallError::of("writing " + display_path(dest) + ": " + w.error().message()));
    }
  }
  // Permissions are reduced to 0755 when the owner could execute the source, else 0644; the data
  // is fsynced before success.
  if (::fchmod(out.get(), (st.st_mode & S_IXUSR) ? 0755 : 0644) != 0 || ::fsync(out.get()) != 0) {
    return std::unexpected(InstallError::sys("writing " + display_path(dest), errno));
  }
  return {};
}

// Makes every directory below `dir` 0755 (create_directories followed the umask).
void normalise_dir_modes(const fs::path& dir) {
  std::error_code ec;
  ::chmod(dir.c_str(), 0755);
  // Stops at the first iteration error; chmod failures are ignored.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
}

std::expected<void, InstallError> sign_and_write(const fs::path& dir, runtime::BundleManifest& manifest,
                                                 const PublisherKey& key) {
  // Signing updates the manifest in place, so it must come before writing for bundle.toml to carry
  // the signature.
  if (auto r = runtime::sign_bundle_manifest(manifest, key.seed()); !r) {
    return std::unexpected(InstallError::of(r.error().message()));
  }
  if (auto r = runtime::write_bundle_manifest(dir, manifest); !r) {
    return std::unexpected(InstallError::of(display_path(dir / "bundle.toml") + ": " + r.error().message()));
  }
  return {};
}

}  // namespace

bool is_bundle_version(std::string_view v) {
  // "1.2.3+build" passes; "", "a/b" and ".x" fail. Refusing a leading dot keeps versions apart
  // from the hidden ".new-" staging names that list_bundles skips.
  if (v.empty() || v.size() > 64 || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

std::expected<std::vector<HostFile>, InstallError> host_runtime_files() {
  auto arch = runtime::host_bundle_arch();
  if (!arch) return std::unexpected(InstallError::of(arch.error().message()));

  // The loader: the first loader path of the table that exists here.
  std::optional<fs::path> loader;
  std::vector<fs::path> checked;
  for (auto p : bwrap::LOADER_PATHS) {
    // Every loader entry is recorded in checked, even those for the other architecture, so the
    // error lists all of them.
    if (!is_loader_name(p)) continue;
    checked.emplace_back(std::string(p));
    // x86_64 looks for "x86-64" in the path; any other architecture looks for "aarch64".
    if (p.find(*arch == "x86_64" ? "x86-64" : "aarch64") == std::string_view::npos) continue;
    // The first candidate existing as a regular file wins.
    if (real_file(std::string(p))) {
      loader = std::string(p);
      break;
    }
  }
  // The closure, by the path the loader names for each file.
  std::set<fs::path> closure;
  const auto dirs = library_dirs(*arch);
  bool have_libc = false;
  if (loader) {
    closure.insert(*loader);
    for (auto name : HOST_RUNTIME_LIBS) {
      std::optional<fs::path> found;
      for (const auto& d : dirs) {
        // The first directory holding the name wins; a missing library adds every tried path to
        // checked and is skipped, which is fatal only for libc.
        if (real_file(d / std::string(name))) {
          found = d / std::string(name);
          break;
        }
      }
      if (!found) {
        for (const auto& d : dirs) checked.push_back(d / std::string(name));
        continue;
      }
      if (name == "libc.so.6") have_libc = true;
      closure.insert(*found);
      // Each found library's dependencies come from the loader itself; one failed listing aborts
      // the whole collection.
      auto deps = loader_list(*loader, *found);
      if (!deps) return std::unexpected(deps.error());
      // The set removes duplicates shared by several libraries.
      for (auto& d : *deps) closure.insert(std::move(d));
    }
  }
  if (!loader || !have_libc) {
    return std::unexpected(InstallError::of(BundleError::no_sources(checked).message()));
  }

  // Where each file goes: the first loader path naming the same real file,
  // else lib/<file name>; one copy per real file.
  std::map<fs::path, std::string> by_real;
  for (const auto& file : closure) {
    auto real = real_file(file);
    // A dependency that the loader named but that no longer resolves to a regular file is an
    // error.
    if (!real)
      return std::unexpected(InstallError::of("library " + display_path(file) + " named by the loader is missing"));
    // The closure set is ordered, so the first path in that order decides the destination of each
    // real file.
    if (by_real.count(*real)) continue;
    std::string dest;
    for (auto p : bwrap::LOADER_PATHS) {
      // A file also reachable through a loader path keeps that path under lib:
      // /lib64/ld-linux-x86-64.so.2 goes to "lib/lib64/ld-linux-x86-64.so.2".
      if (auto r = real_file(std::string(p)); r && *r == *real) {
        dest = "lib" + std::string(p);
        break;
      }
    }
    // Otherwise it is flattened under the name the loader used, not the resolved name:
    // /usr/lib/x86_64-linux-gnu/libm.so.6 goes to lib/libm.so.6.
    if (dest.empty()) dest = "lib/" + file.filename().native();
    by_real.emplace(*real, dest);
  }
  std::vector<HostFile> out;
  std::set<std::string> taken;
  for (const auto& [real, dest] : by_real) {
    // When two real files map to one destination, the one whose real path sorts first is kept.
    if (!taken.insert(dest).second) continue;
    out.push_back(HostFile{real, dest});
  }
  // Sorting by bundle path gives a stable copy order.
  std::sort(out.begin(), out.end(), [](const HostFile& a, const HostFile& b) { return a.bundle_path < b.bundle_path; });
  return out;
}

std::expected<std::uint64_t, InstallError> produced_at_now() {
  if (auto epoch = env::raw("SOURCE_DATE_EPOCH")) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(epoch->data(), epoch->data() + epoch->size(), v);
    // Empty text, non-digits, trailing characters such as "123abc" and values beyond 64 bits are
    // all rejected.
    if (epoch->empty() || ec != std::errc{} || end != epoch->data() + epoch->size()) {
      return std::unexpected(InstallError::of(BundleError::bad_source_date_epoch(utf8_lossy(*epoch)).message()));
    }
    return v;
  }
  // Without SOURCE_DATE_EPOCH the current time in seconds is used.
  return static_cast<std::uint64_t>(std::time(nullptr));
}

std::expected<fs::path, InstallError> install_host_runtime(const fs::path& bundle_root, std::string_view version,
                                                           const PublisherKey& key) {
  // The version becomes a directory name, so it is checked before any file is touched.
  if (!is_bundle_version(version)) {
    return std::unexpected(InstallError::of("bundle version \"" + utf8_lossy(version) +
                                            "\" must be 1 to 64 ASCII letters, digits, \".\", \"_\", \"+\" or \"-\", "
                                            "not starting with \".\""));
  }
  auto files = host_runtime_files();
  if (!files) return std::unexpected(files.error());
  auto when = produced_at_now();
  if (!when) return std::unexpected(when.error());
  auto arch = runtime::host_bundle_arch();
  if (!arch) return std::unexpected(InstallError::of(arch.error().message()));

  if (auto made = create_shared_dirs(bundle_root, "bundle root"); !made) return std::unexpected(made.error());
  const fs::path final_dir = bundle_root / std::string(version);
  // The hidden ".new-" name plus eight characters of a random UUID keeps concurrent installs of
  // one version from sharing a staging directory.
  const fs::path staging =
      bundle_root / (".new-" + std::string(version) + "-" + uuid_text(random_uuid_v4()).substr(0, 8));
  // Runs every build step in one lambda, so a single failure branch below removes the staging
  // tree.
  auto built = [&]() -> std::expected<void, InstallError> {
    // mkdir rather than create_directories, so an existing staging directory makes the install
    // fail.
    if (::mkdir(staging.c_str(), 0755) != 0)
      return std::unexpected(InstallError::sys("creating " + display_path(staging), errno));
    for (const auto& f : *files) {
      if (auto r = copy_host_file(f.source, staging / f.bundle_path); !r) return r;
    }
    // Runs after the copies because the directories created for them followed the umask.
    normalise_dir_modes(staging);
    // The manifest is made after every file is placed, so it lists them all.
    auto manifest = runtime::make_bundle_manifest(staging, std::string(version), *arch, *when);
    if (!manifest) return std::unexpected(InstallError::of(manifest.error().message()));
    if (auto r = sign_and_write(staging, *manifest, key); !r) return r;
    // The launcher's own check, before the bundle takes its name.
    runtime::BundleVerifyOptions options;
    // Verifying in staging means a bundle that fails the launcher's check never appears under the
    // version's name.
    if (auto v = runtime::verify_bundle(staging, options); !v) {
      return std::unexpected(InstallError::of("the new bundle fails verification: " + v.error().message()));
    }
    return {};
  }();
  if (!built) {
    remove_tree(staging);
    return std::unexpected(built.error());
  }
  // An earlier bundle of the version is swapped out in one step, so a launch
  // sees the old bundle or the new one.
  std::error_code ec;
  // symlink_status, so a symlink at the final name counts as existing and is exchanged rather than
  // followed.
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    // RENAME_EXCHANGE swaps both names in one step, which leaves the old bundle at the staging
    // path.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      remove_tree(staging);
      return std::unexpected(InstallError::sys("replacing " + display_path(final_dir), err));
    }
    remove_tree(staging);  // now the old bundle
  } else if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    const int err = errno;
    remove_tree(staging);
    return std::unexpected(InstallError::sys("moving the bundle to " + display_path(final_dir), err));
  }
  return final_dir;
}

// Signs a bundle already laid out in dir; the version only needs to be non-empty UTF-8 because it
// names no directory here.
std::expected<runtime::BundleManifest, InstallError> build_bundle(const fs::path& dir, std::string_view version,
                                                                  const PublisherKey& key) {
  std::error_code ec;
  if (!fs::is_directory(dir / "lib", ec)) {
    return std::unexpected(InstallError::of("bundle root " + display_path(dir) + " contains no lib/ payload"));
  }
  if (version.empty() || !is_valid_utf8(version)) {
    return std::unexpected(InstallError::of("bundle version must be non-empty UTF-8 text"));
  }
  auto when = produced_at_now();
  if (!when) return std::unexpected(when.error());
  auto arch = runtime::host_bundle_arch();
  if (!arch) return std::unexpected(InstallError::of(arch.error().message()));
  auto manifest = runtime::make_bundle_manifest(dir, std::string(version), *arch, *when);
  if (!manifest) return std::unexpected(InstallError::of(display_path(dir) + ": " + manifest.error().message()));
  if (auto r = sign_and_write(dir, *manifest, key); !r) return std::unexpected(r.error());
  return std::move(*manifest);
}

VerifyReport verify_bundle_dir(const fs::path& dir, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  VerifyReport report;
  // The manifest read is capped at 64 MiB.
  auto text = read_file_bounded(dir / "bundle.toml", 64 << 20);
  if (!text) {
    report.launcher_error =
        BundleError::manifest_not_found(dir / "bundle.toml").message() + " (" + text.error().message() + ")";
    return report;
  }
  auto parsed = runtime::parse_bundle_manifest(*text);
  if (!parsed) {
    report.launcher_error = BundleError::manifest_parse(parsed.error()).message();
    return report;
  }
  std::uint64_t total = 0, done = 0;
  // The total is the sum of listed sizes, used as the progress denominator.
  for (const auto& f : parsed->files) total += f.size;
  std::set<std::string> listed;
  for (const auto& f : parsed->files) {
    listed.insert(f.path);
    const fs::path file = dir / f.path;
    // O_NOFOLLOW makes a symlinked entry fail to open and be reported missing; O_NONBLOCK keeps a
    // FIFO from blocking.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      report.problems.push_back(f.path + ": missing (" + sys_error_text(errno) + ")");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      report.problems.push_back(f.path + ": not a regular file");
      continue;
    }
    // A size mismatch skips hashing but still advances done; progress is reported only after a
    // file is hashed.
    if (static_cast<std::uint64_t>(st.st_size) != f.size) {
      report.problems.push_back(f.path + ": size differs (listed " + std::to_string(f.size) + ", found " +
                                std::to_string(st.st_size) + ")");
      done += f.size;
      continue;
    }
    auto digest = blake3_file(fd.get());
    if (!digest) {
      report.problems.push_back(f.path + ": unreadable");
    } else if (hex_encode(*digest) != f.hash) {
      report.problems.push_back(f.path + ": content differs (listed hash " + f.hash + ", computed " +
                                hex_encode(*digest) + ")");
    }
    done += f.size;
    if (progress) progress(done, total);
  }
  // Files present but not listed.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Real directories are skipped; symlinks, including links to directories, are checked like
    // files.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    std::string rel = utf8_lossy(it->path().lexically_relative(dir).native());
    // Paths are compared relative to dir; bundle.toml itself is never listed, so it is exempt.
    if (rel == "bundle.toml" || listed.count(rel)) continue;
    report.problems.push_back(rel + ": present but not listed in bundle.toml");
  }
  runtime::BundleVerifyOptions options;
  // The launcher's verdict is taken whatever the per-file checks found, filling either
  // launcher_error or the manifest.
  auto verdict = runtime::verify_bundle(dir, options);
  if (!verdict)
    report.launcher_error = verdict.error().message();
  else
    report.manifest = std::move(*verdict);
  return report;
}

std::vector<ListedBundle> list_bundles(const std::optional<fs::path>& user_root, const fs::path& system_root) {
  std::vector<ListedBundle> out;
  auto scan = [&](const fs::path& root, const char* scope) {
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Hidden entries, such as ".new-" staging directories, are skipped.
      if (it->path().filename().native().starts_with(".")) continue;
      if (fs::exists(it->path() / "bundle.toml", ec)) dirs.push_back(it->path());
    }
    // Each root is sorted on its own, and user bundles come before system ones.
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      ListedBundle b{d, scope, std::nullopt, ""};
      auto text = read_file_bounded(d / "bundle.toml", 64 << 20);
      if (!text) {
        b.error = text.error().message();
      } else if (auto m = runtime::parse_bundle_manifest(*text)) {
        b.manifest = std::move(*m);
      } else {
        // A parse failure still lists the bundle, with the error instead of a manifest.
        b.error = "bundle.toml parse error: " + m.error();
      }
      out.push_back(std::move(b));
    }
  };
  if (user_root) scan(*user_root, "user");
  // The system root is skipped when it equals the user root, so one directory is not listed twice.
  if (!user_root || *user_root != system_root) scan(system_root, "system");
  return out;
}

}  // namespace vesk::install
