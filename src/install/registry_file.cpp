/*
 * Reads and rewrites one registry file. load_table reads the current text, refuses it unless the
 * launcher's own parser accepts it, and returns it as a mutable TOML table; put_registry_entry and
 * drop_registry_entry edit that table's `entry` array by id; store_table serialises the table,
 * checks it again with the launcher's parser and replaces the file atomically. A RegistryLock must
 * be acquired and kept alive around each load-edit-store cycle, so two installers cannot lose each
 * other's change.
 */
#include "install/registry_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "common/atomic_file.hpp"
#include "common/fd_io.hpp"
#include "common/toml.hpp"
#include "common/utf8.hpp"
#include "install/tree_copy.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* REGISTRY_FILE = "registry.toml";
constexpr const char* LOCK_FILE = ".registry.lock";
constexpr const char* HEADER =
    "# Installed Vesk packages, written by vesk-install (see vesk-registry(5)).\n"
    "# Each [[entry]] names a package id, its manifest and its payload directory.\n\n";

// The registry text of `dir`, checked the way the launcher reads it; an
// empty table when there is no file yet.
std::expected<toml::table, InstallError> load_table(const fs::path& dir) {
  const fs::path file = dir / REGISTRY_FILE;
  // Reading stops at the TOML size limit, so an oversized registry is an error. A missing file
  // gives an empty table, so the first put creates the registry.
  auto text = read_file_bounded(file, tomlx::MAX_TOML_BYTES);
  if (!text) {
    if (text.error().kind == FdError::Kind::System && text.error().err == ENOENT) return toml::table{};
    return std::unexpected(
        InstallError::of("reading registry at " + display_path(file) + ": " + text.error().message()));
  }
  // The text is parsed twice: by the launcher's reader, so a file the launcher would reject is
  // never rewritten, then as plain TOML for a table that keeps keys that reader ignores.
  if (auto parsed = package::parse_registry(*text); !parsed) {
    return std::unexpected(
        InstallError::of("registry at " + display_path(file) +
                         " is not one the launcher can read, left as it is: " + parsed.error().message()));
  }
  auto table = tomlx::parse_toml(*text);
  if (!table) return std::unexpected(InstallError::of("registry parse: " + table.error()));
  return std::move(*table);
}

std::expected<void, InstallError> store_table(const fs::path& dir, const toml::table& table) {
  std::ostringstream out;
  out << HEADER << toml::toml_formatter(table) << '\n';
  const std::string text = out.str();
  // What we write must read back as the launcher reads it.
  if (auto check = package::parse_registry(text); !check) {
    return std::unexpected(
        InstallError::of("internal error: the new registry does not parse: " + check.error().message()));
  }
  if (auto w = write_file_atomically(dir / REGISTRY_FILE, text, 0644); !w) {
    return std::unexpected(
        InstallError::of("writing registry at " + display_path(dir / REGISTRY_FILE) + ": " + w.error().message()));
  }
  return {};
}

// An element that is not a table, or has no string id, never matches, so it is kept as it is.
bool entry_has_id(const toml::node& node, std::string_view id) {
  const toml::table* t = node.as_table();
  if (!t) return false;
  const auto* v = t->get_as<std::string>("id");
  return v && v->get() == id;
}

}  // namespace

std::expected<RegistryLock, InstallError> RegistryLock::acquire(const fs::path& dir) {
  if (auto made = create_shared_dirs(dir, "registry directory"); !made) return std::unexpected(made.error());
  // O_NOFOLLOW makes a symbolic link at the lock's name an error. The flock is released when the
  // descriptor held by the returned object closes.
  UniqueFd fd(::open((dir / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(InstallError::sys("opening " + display_path(dir / LOCK_FILE), errno));
  // flock waits for any other holder to let go; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(InstallError::sys("locking " + display_path(dir / LOCK_FILE), errno));
  }
  return RegistryLock(std::move(fd));
}

std::expected<std::vector<package::InstalledPackage>, InstallError> registry_entries(const fs::path& dir) {
  auto entries = package::read_registry(dir);
  if (!entries) {
    if (entries.error().kind == package::RegistryError::Kind::Parse) {
      return std::unexpected(
          InstallError::of("registry at " + display_path(dir / REGISTRY_FILE) +
                           " is not one the launcher can read, left as it is: " + entries.error().message()));
    }
    return std::unexpected(InstallError::of(entries.error().message()));
  }
  return std::move(*entries);
}

std::expected<void, InstallError> put_registry_entry(const fs::path& dir, const package::InstalledPackage& entry) {
  // TOML strings must be UTF-8, so a value holding other bytes is refused before the file is read.
  for (const std::string* s : {&entry.id, &entry.manifest_path.native(), &entry.payload_root.native()}) {
    if (!is_valid_utf8(*s)) {
      return std::unexpected(
          InstallError::of("cannot record " + utf8_lossy(*s) + " in the registry: a registry holds UTF-8 text only"));
    }
  }
  auto table = load_table(dir);
  if (!table) return std::unexpected(table.error());
  toml::table row;
  row.insert("id", entry.id);
  row.insert("manifest_path", entry.manifest_path.native());
  row.insert("payload_root", entry.payload_root.native());

  toml::array* list = table->get_as<toml::array>("entry");
  if (!list) {
    table->insert_or_assign("entry", toml::array{});
    list = table->get_as<toml::array>("entry");
  }
  bool placed = false;
  // The first entry of the id is updated in place and keeps its position; later duplicates are
  // erased. Example: entries a, b, a put with id a become a (new paths), b.
  for (auto it = list->begin(); it != list->end();) {
    if (!entry_has_id(*it, entry.id)) {
      ++it;
      continue;
    }
    if (!placed) {
      // Keys of the old entry that the installer does not write are kept.
      toml::table* old = it->as_table();
      for (auto&& [k, v] : row) old->insert_or_assign(k, v);
      placed = true;
      ++it;
    } else {
      it = list->erase(it);
    }
  }
  // A new id goes after every existing entry.
  if (!placed) list->push_back(std::move(row));
  return store_table(dir, *table);
}

std::expected<bool, InstallError> drop_registry_entry(const fs::path& dir, std::string_view id) {
  auto table = load_table(dir);
  if (!table) return std::unexpected(table.error());
  toml::array* list = table->get_as<toml::array>("entry");
  // With no entry array, or no match below, nothing is written and the file is left untouched.
  if (!list) return false;
  bool found = false;
  for (auto it = list->begin(); it != list->end();) {
    if (entry_has_id(*it, id)) {
      it = list->erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) return false;
  if (auto r = store_table(dir, *table); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace vesk::install
