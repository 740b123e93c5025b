/*
 * Installs, removes, lists and describes packages in the user and system registries. An install
 * validates the manifest and payload, then copies them into a hidden staging directory under
 * REGISTRY/packages/ID and checks the copy again. It then renames the copy to a stamped directory
 * and only after that points the registry entry at it, so readers see either the old copy or the
 * complete new one. Registry changes happen while RegistryLock is held, and a removal deletes only
 * trees below the installer's own packages directory. Listing merges both registries, and the
 * render functions turn results into aligned text or JSON.
 */
#include "install/packages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/dir_stream.hpp"
#include "common/fd_io.hpp"
#include "common/toml.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "install/registry_file.hpp"
#include "install/tree_copy.hpp"
#include "launcher/package/app_id.hpp"
#include "launcher/package/appdir.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* PACKAGES_DIR = "packages";
constexpr const char* MANIFEST_NAME = "manifest.toml";
constexpr const char* PAYLOAD_NAME = "payload";

const char* scope_name(Scope s) {
  return s == Scope::System ? "system" : "user";
}

// A program path of the entrypoint: relative, no "." or ".." component.
bool is_payload_relative(std::string_view p) {
  // Each path component is checked, so "bin/app" passes while "/bin/app", "./app" and "bin/../app"
  // are refused.
  if (p.empty() || p.front() == '/') return false;
  for (const auto& part : fs::path(p)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::expected<void, InstallError> check_program(const fs::path& manifest_path, const fs::path& payload,
                                                std::string_view key, const std::string& program) {
  // Each message names the manifest, the key and the value, with the value made printable through
  // utf8_lossy.
  const std::string where =
      display_path(manifest_path) + ": [entrypoint] " + std::string(key) + " = \"" + utf8_lossy(program) + "\"";
  if (!is_payload_relative(program)) {
    return std::unexpected(InstallError::of(where + " must be a path relative to the payload root, without . or .."));
  }
  std::error_code ec;
  // symlink_status does not follow a final symlink, so a symlinked program is accepted without
  // looking at its target. A regular file needs the owner execute bit, and anything else, such as
  // a directory, is refused.
  auto status = fs::symlink_status(payload / program, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(InstallError::of(where + " does not exist in the payload " + display_path(payload)));
  }
  if (fs::is_regular_file(status)) {
    if ((status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      return std::unexpected(InstallError::of(where + " is not executable"));
    }
  } else if (!fs::is_symlink(status)) {
    return std::unexpected(InstallError::of(where + " is not a file"));
  }
  return {};
}

// Creates `dir` with mode 0755 unless it exists as a directory.
std::expected<void, InstallError> ensure_dir(const fs::path& dir) {
  // The chmod after a successful mkdir sets 0755 whatever the umask is. An existing entry is
  // accepted only if lstat shows a real directory, so a symlink to a directory is refused.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0)
      return std::unexpected(InstallError::sys("creating " + display_path(dir), errno));
    return {};
  }
  if (errno != EEXIST) return std::unexpected(InstallError::sys("creating " + display_path(dir), errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(InstallError::of(display_path(dir) + " is not a directory"));
  }
  return {};
}

// Syncs the directory so a rename inside it is made durable; a failure to open or sync is ignored.
void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Removes every entry of REGISTRY/packages/ID but `keep` (older copies,
// and temporary ones an interrupted install left).
void remove_other_copies(const fs::path& package_dir, const std::string& keep) {
  // Names are collected first and deleted after the scan, so nothing is removed while the
  // directory is still being read. A read error ends the scan with the names gathered so far.
  auto stream = DirStream::open_at(AT_FDCWD, package_dir.native());
  if (!stream) return;
  std::vector<std::string> names;
  while (auto entry = stream->next()) {
    if (!*entry) break;
    if ((*entry)->name != keep) names.push_back((*entry)->name);
  }
  for (const auto& n : names) remove_tree(package_dir / n);
}

// Seconds since the epoch, a dash, then the first eight characters of a random UUID's text; one
// stamp names both the staging and the final directory of an install.
std::string unique_stamp() {
  std::string u = uuid_text(random_uuid_v4());
  return std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + u.substr(0, 8);
}

// True when `path` lies below `dir` (by components, as written).
bool is_below(const fs::path& path, const fs::path& dir) {
  // Compares lexically normalized components without touching the filesystem. "/a/b/c" is below
  // "/a/b", but "/a/b" is not below itself and "/a/bc" is not below "/a/b".
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto [d_end, p_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return d_end == d.end() && p_at != p.end();
}

}  // namespace

// Read failures keep the loader's own message, while other manifest errors are prefixed with the
// manifest path. At least one of bin, gui-bin or cli-bin must be set, each one set must pass
// check_program, and the first that fails is reported.
std::expected<package::Manifest, InstallError> check_package(const fs::path& manifest_path, const fs::path& payload) {
  auto manifest = package::load_manifest(manifest_path);
  if (!manifest) {
    if (manifest.error().kind == package::ManifestError::Kind::Read) {
      return std::unexpected(InstallError::of(manifest.error().message()));
    }
    return std::unexpected(InstallError::of(display_path(manifest_path) + ": " + manifest.error().message()));
  }
  if (!package::is_reverse_dns_id(manifest->id)) {
    return std::unexpected(InstallError::of(display_path(manifest_path) + ": package id \"" + utf8_lossy(manifest->id) +
                                            "\" is not a reverse-DNS id (" + std::string(package::APP_ID_RULE) + ")"));
  }
  if (auto fs_block = package::check_no_fs_block(*manifest); !fs_block) {
    return std::unexpected(InstallError::of(display_path(manifest_path) + ": " + fs_block.error().message()));
  }
  std::error_code ec;
  if (!fs::is_directory(payload, ec)) {
    return std::unexpected(InstallError::of("payload " + display_path(payload) + " is not a directory"));
  }
  const auto& ep = manifest->entrypoint;
  bool any = false;
  if (!ep.bin.empty()) {
    if (auto r = check_program(manifest_path, payload, "bin", ep.bin); !r) return std::unexpected(r.error());
    any = true;
  }
  if (ep.gui_bin) {
    if (auto r = check_program(manifest_path, payload, "gui-bin", *ep.gui_bin); !r) return std::unexpected(r.error());
    any = true;
  }
  if (ep.cli_bin) {
    if (auto r = check_program(manifest_path, payload, "cli-bin", *ep.cli_bin); !r) return std::unexpected(r.error());
    any = true;
  }
  if (!any) {
    return std::unexpected(InstallError::of(display_path(manifest_path) + ": [entrypoint] names no program (bin)"));
  }
  return std::move(*manifest);
}

std::expected<InstallOutcome, InstallError> install_package(const fs::path& manifest_path, const fs::path& payload,
                                                            Scope scope, const InstallEnv& env) {
  if (auto r = require_scope_allowed(scope); !r) return std::unexpected(r.error());
  auto manifest = check_package(manifest_path, payload);
  if (!manifest) return std::unexpected(manifest.error());
  // The original manifest bytes are written into the staged copy, not a re-serialized Manifest,
  // and the read is capped at the TOML size limit.
  auto manifest_text = read_file_bounded(manifest_path, tomlx::MAX_TOML_BYTES);
  if (!manifest_text) {
    return std::unexpected(InstallError::of("reading manifest at " + display_path(manifest_path) + ": " +
                                            manifest_text.error().message()));
  }
  auto dir = registry_dir(scope, env);
  if (!dir) return std::unexpected(dir.error());
  // A payload holding the registry would be copied into itself.
  {
    std::error_code ec;
    // Both paths are resolved through existing symlinks, so an aliased path still matches; when
    // resolution reports an error, the check is skipped.
    const fs::path source = fs::weakly_canonical(payload, ec);
    const fs::path target = fs::weakly_canonical(*dir, ec);
    if (!ec && (source == target || is_below(target, source))) {
      return std::unexpected(InstallError::of("payload " + display_path(payload) + " holds the registry " +
                                              display_path(*dir) + "; install from a directory of its own"));
    }
  }
  // Validation and the manifest read happen before the lock is taken; everything from the registry
  // read to the entry update happens while it is held.
  auto lock = RegistryLock::acquire(*dir);
  if (!lock) return std::unexpected(lock.error());
  // A registry the launcher cannot read is named before anything is copied.
  auto existing = registry_entries(*dir);
  if (!existing) return std::unexpected(existing.error());

  // Each install ends up in REGISTRY/packages/ID/STAMP and is first staged beside it as the hidden
  // .new-STAMP.
  const fs::path package_dir = *dir / PACKAGES_DIR / manifest->id;
  if (auto r = ensure_dir(*dir / PACKAGES_DIR); !r) return std::unexpected(r.error());
  if (auto r = ensure_dir(package_dir); !r) return std::unexpected(r.error());
  const std::string stamp = unique_stamp();
  const fs::path staging = package_dir / (".new-" + stamp);
  auto staged = [&]() -> std::expected<void, InstallError> {
    if (auto r = ensure_dir(staging); !r) return r;
    if (auto r = copy_tree(payload, staging / PAYLOAD_NAME); !r) return r;
    if (auto w = write_file_atomically(staging / MANIFEST_NAME, *manifest_text, 0644); !w) {
      return std::unexpected(
          InstallError::of("writing " + display_path(staging / MANIFEST_NAME) + ": " + w.error().message()));
    }
    // Checking the copy as well as the source catches an entrypoint that is missing or not
    // executable in the copied tree.
    if (auto r = check_package(staging / MANIFEST_NAME, staging / PAYLOAD_NAME); !r) {
      return std::unexpected(InstallError::of("the copied package fails its checks: " + r.error().message()));
    }
    return {};
  }();
  // A failed install leaves no trace: the directories it made for the
  // package go too (rmdir removes only empty ones).
  auto undo = [&]() {
    ::rmdir(package_dir.c_str());
    ::rmdir((*dir / PACKAGES_DIR).c_str());
  };
  if (!staged) {
    remove_tree(staging);
    undo();
    return std::unexpected(staged.error());
  }
  const fs::path final_dir = package_dir / stamp;
  // The rename publishes the whole staged tree at once, while the registry still points at the
  // previous copy until put_registry_entry succeeds.
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    const int err = errno;
    remove_tree(staging);
    undo();
    return std::unexpected(InstallError::sys("moving the copy into " + display_path(final_dir), err));
  }
  sync_dir(package_dir);

  InstallOutcome outcome;
  outcome.registry_dir = *dir;
  outcome.entry = package::InstalledPackage{manifest->id, final_dir / MANIFEST_NAME, final_dir / PAYLOAD_NAME};
  // replaced reflects the registry as it was read under the lock, before this entry was written.
  outcome.replaced = std::any_of(existing->begin(), existing->end(),
                                 [&](const package::InstalledPackage& e) { return e.id == manifest->id; });
  // If the registry cannot be updated, the new copy is deleted, and the previous entry and its
  // copy are left as they were.
  if (auto r = put_registry_entry(*dir, outcome.entry); !r) {
    remove_tree(final_dir);
    undo();
    return std::unexpected(r.error());
  }
  // Runs only after the registry points at the new copy, so no entry is left pointing at a deleted
  // directory.
  remove_other_copies(package_dir, stamp);
  return outcome;
}

std::expected<RemoveOutcome, InstallError> remove_package(std::string_view id, Scope scope, bool delete_data,
                                                          const InstallEnv& env) {
  if (auto r = require_scope_allowed(scope); !r) return std::unexpected(r.error());
  auto dir = registry_dir(scope, env);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A registry without registry.toml is reported as the package not being installed, before any
  // lock is taken.
  if (!fs::exists(*dir / "registry.toml", ec)) {
    return std::unexpected(InstallError::of("package " + utf8_lossy(id) + " is not installed in the " +
                                            scope_name(scope) + " registry " + display_path(*dir)));
  }
  auto lock = RegistryLock::acquire(*dir);
  if (!lock) return std::unexpected(lock.error());
  auto entries = registry_entries(*dir);
  if (!entries) return std::unexpected(entries.error());
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == id; });
  if (found == entries->end()) {
    return std::unexpected(InstallError::of("package " + utf8_lossy(id) + " is not installed in the " +
                                            scope_name(scope) + " registry " + display_path(*dir)));
  }
  // The entry is copied before drop_registry_entry so its payload path is still known, and the
  // registry entry is gone before any file is deleted.
  const package::InstalledPackage entry = *found;
  auto dropped = drop_registry_entry(*dir, id);
  if (!dropped) return std::unexpected(dropped.error());

  RemoveOutcome outcome;
  outcome.registry_dir = *dir;
  // Only trees the installer made are removed, never a payload an entry
  // written by someone else points at.
  if (package::is_reverse_dns_id(id)) {
    const fs::path package_dir = *dir / PACKAGES_DIR / std::string(id);
    // The package directory is deleted only when the entry's payload lies strictly below it;
    // otherwise payload_removed stays false.
    if (is_below(entry.payload_root, package_dir)) {
      remove_tree(package_dir);
      outcome.payload_removed = true;
    }
    if (delete_data) {
      // The data home comes from the live process environment, not from env. Each
      // DATA/vesk-rooms/ROOM/NAME that is a real directory, not a symlink, is deleted and
      // recorded, where NAME is package_dir_name of the id.
      if (auto data = package::data_home(package::AppDirEnv::from_process())) {
        const fs::path rooms = *data / "vesk-rooms";
        const std::string name = package::package_dir_name(id);
        if (auto stream = DirStream::open_at(AT_FDCWD, rooms.native())) {
          while (auto e = stream->next()) {
            if (!*e) break;
            const fs::path app_dir = rooms / (*e)->name / name;
            if (fs::is_directory(fs::symlink_status(app_dir, ec))) {
              remove_tree(app_dir);
              outcome.data_removed.push_back(app_dir);
            }
          }
        }
      }
    }
  }
  return outcome;
}

std::expected<std::vector<ListedPackage>, InstallError> list_packages(std::optional<Scope> scope,
                                                                      const InstallEnv& env) {
  std::vector<ListedPackage> out;
  std::vector<package::InstalledPackage> user;
  // An empty scope asks for both registries. The user registry must then resolve, but a system
  // registry that does not exist is skipped unless System was asked for explicitly.
  const bool want_system = !scope || *scope == Scope::System;
  const bool want_user = !scope || *scope == Scope::User;
  if (want_user) {
    auto dir = registry_dir(Scope::User, env);
    if (!dir) return std::unexpected(dir.error());
    auto entries = registry_entries(*dir);
    if (!entries) return std::unexpected(entries.error());
    user = std::move(*entries);
  }
  if (want_system) {
    auto dir = registry_dir(Scope::System, env);
    if (dir) {
      auto entries = registry_entries(*dir);
      if (!entries) return std::unexpected(entries.error());
      for (auto& e : *entries) {
        // A system entry is marked shadowed when the user registry holds the same id; system
        // entries come first in the result, followed by the user ones.
        bool shadowed = std::any_of(user.begin(), user.end(), [&](const auto& u) { return u.id == e.id; });
        out.push_back(ListedPackage{std::move(e), Scope::System, shadowed});
      }
    } else if (scope) {
      return std::unexpected(dir.error());
    }
  }
  for (auto& e : user) out.push_back(ListedPackage{std::move(e), Scope::User, false});
  return out;
}

std::expected<PackageInfo, InstallError> package_info(std::string_view id, const InstallEnv& env) {
  auto listed = list_packages(std::nullopt, env);
  if (!listed) return std::unexpected(listed.error());
  // A user entry wins over a system entry with the same id; otherwise the first system entry with
  // that id is kept.
  const ListedPackage* chosen = nullptr;
  for (const auto& p : *listed) {
    if (p.entry.id != id) continue;
    if (p.scope == Scope::User) {
      chosen = &p;
      break;
    }
    if (!chosen) chosen = &p;
  }
  if (!chosen) {
    return std::unexpected(
        InstallError::of("package " + utf8_lossy(id) + " is not installed. Run `vesk-install list` to see what is."));
  }
  // The manifest is read again from the registered manifest path, so the details shown are those
  // of the installed copy.
  auto manifest = package::load_manifest(chosen->entry.manifest_path);
  if (!manifest) return std::unexpected(InstallError::of("manifest read: " + manifest.error().message()));
  return PackageInfo{chosen->entry, chosen->scope, std::move(*manifest)};
}

namespace {

const char* entry_type(package::EntrypointType t) {
  switch (t) {
    case package::EntrypointType::Gui:
      return "gui";
    case package::EntrypointType::Cli:
      return "cli";
    case package::EntrypointType::Both:
      return "both";
  }
  // Reached only for a value outside the three enumerators, which falls back to gui.
  return "gui";
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  // Joins with ", ", so {"a","b"} gives "a, b", and an empty list renders as "-".
  return out.empty() ? "-" : out;
}

std::string dump(const nlohmann::ordered_json& j) {
  // Two-space indentation, with invalid UTF-8 replaced instead of raising an exception.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string render_list(const std::vector<ListedPackage>& packages, bool json) {
  if (json) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& p : packages) {
      arr.push_back({{"id", p.entry.id},
                     {"scope", scope_name(p.scope)},
                     {"overridden", p.shadowed},
                     {"manifest_path", display_path(p.entry.manifest_path)},
                     {"payload_root", display_path(p.entry.payload_root)}});
    }
    return dump(arr);
  }
  std::size_t width = 0;
  // The column width is the longest raw id. An id that grows under utf8_lossy is never cut,
  // because resize never goes below the id's own length.
  for (const auto& p : packages) width = std::max(width, p.entry.id.size());
  std::string out;
  for (const auto& p : packages) {
    std::string id = utf8_lossy(p.entry.id);
    id.resize(std::max(width, id.size()), ' ');
    out += id + "  " + (p.shadowed ? "system (overridden by user)" : scope_name(p.scope)) + "  " +
           display_path(p.entry.payload_root) + "\n";
  }
  return out;
}

std::string render_info(const PackageInfo& info, bool json) {
  const auto& m = info.manifest;
  std::vector<std::string> services;
  // Services render as "name (req)" in the text form, while the JSON form keeps them as an object
  // from name to req.
  for (const auto& [name, req] : m.sandbox.services) services.push_back(name + " (" + req + ")");
  if (json) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["version"] = m.version;
    j["name"] = m.name ? nlohmann::ordered_json(*m.name) : nlohmann::ordered_json(nullptr);
    j["kind"] = m.kind;
    j["scope"] = scope_name(info.scope);
    j["manifest_path"] = display_path(info.entry.manifest_path);
    j["payload_root"] = display_path(info.entry.payload_root);
    j["entrypoint"] = {{"type", entry_type(m.entrypoint.type)},
                       {"bin", m.entrypoint.bin},
                       {"gui_bin", m.entrypoint.gui_bin ? nlohmann::ordered_json(*m.entrypoint.gui_bin) : nullptr},
                       {"cli_bin", m.entrypoint.cli_bin ? nlohmann::ordered_json(*m.entrypoint.cli_bin) : nullptr}};
    j["cli_commands"] = m.cli_commands;
    j["runtime"] = m.runtime ? nlohmann::ordered_json(*m.runtime) : nlohmann::ordered_json(nullptr);
    j["network"] = {{"mode", m.sandbox.net.mode}, {"hosts", m.sandbox.net.hosts}};
    auto svc = nlohmann::ordered_json::object();
    for (const auto& [name, req] : m.sandbox.services) svc[name] = req;
    j["services"] = svc;
    j["seccomp"] = m.sandbox.seccomp;
    return dump(j);
  }
  std::string ep = entry_type(m.entrypoint.type);
  if (!m.entrypoint.bin.empty()) ep += " " + m.entrypoint.bin;
  if (m.entrypoint.gui_bin) ep += " (gui-bin " + *m.entrypoint.gui_bin + ")";
  if (m.entrypoint.cli_bin) ep += " (cli-bin " + *m.entrypoint.cli_bin + ")";
  std::string out;
  auto line = [&](const char* k, const std::string& v) {
    // Each key is padded to 14 columns, so a key must be at most 14 characters long; "cli
    // commands", for example, gets two spaces.
    out += std::string(k) + std::string(14 - std::string(k).size(), ' ') + v + "\n";
  };
  line("id", m.id);
  line("name", m.name.value_or("-"));
  line("version", m.version.empty() ? "-" : m.version);
  line("kind", m.kind);
  line("entrypoint", ep);
  line("cli commands", join(m.cli_commands));
  line("runtime", m.runtime.value_or("- (host libraries)"));
  line("network", m.sandbox.net.mode + (m.sandbox.net.hosts.empty() ? "" : " (" + join(m.sandbox.net.hosts) + ")"));
  line("services", join(services));
  line("seccomp", m.sandbox.seccomp);
  line("installed", std::string(scope_name(info.scope)) + ", " + display_path(info.entry.payload_root));
  line("manifest", display_path(info.entry.manifest_path));
  return out;
}

}  // namespace vesk::install
