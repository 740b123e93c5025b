// A missing registry file is an empty registry; one that cannot be read or
// parsed is an error rather than skipped, so a lookup never falls back to
// the other registry's entry for an id the broken file may override. The
// merge keeps the system file's order and replaces entries in place.
#include "launcher/package/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "common/env.hpp"
#include "common/file_text.hpp"
#include "common/toml.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"

namespace vesk::package {

// Parse errors carry no path; only Read fills one in.
std::string RegistryError::message() const {
  switch (kind) {
    case Kind::NoUserDir:
      return "HOME / XDG_DATA_HOME not set — cannot locate registry";
    case Kind::Read:
      return "reading registry at " + path + ": " + detail;
    case Kind::Parse:
      break;
  }
  return "registry parse: " + detail;
}

// The four values fill the RegistryEnv members in declaration order: the system directory
// override, the data directory override, XDG_DATA_HOME, then HOME.
RegistryEnv RegistryEnv::from_process() {
  return {env::raw("VESK_APPS_SYSTEM_DIR"), env::raw("VESK_APPS_DATA_DIR"), env::raw("XDG_DATA_HOME"),
          env::raw("HOME")};
}

// The explicit system override wins. Setting only VESK_APPS_DATA_DIR turns the system registry
// off, so lookups see that one directory alone.
std::optional<std::filesystem::path> system_registry_dir(const RegistryEnv& env) {
  if (env.apps_system_dir) return std::filesystem::path(*env.apps_system_dir);
  if (env.apps_data_dir) return std::nullopt;
  return std::filesystem::path("/usr/share/vesk-apps");
}

std::optional<std::filesystem::path> user_registry_dir(const RegistryEnv& env) {
  if (env.apps_data_dir) return std::filesystem::path(*env.apps_data_dir);
  auto data = xdg::data_home_if_set(env.xdg_data_home, env.home);
  if (!data) return std::nullopt;
  return *data / "vesk-apps";
}

// A document without an `entry` key is an empty registry. Each entry must be a table with string
// `id`, `manifest_path` and `payload_root`; any other keys are ignored.
std::expected<std::vector<InstalledPackage>, RegistryError> parse_registry(std::string_view text) {
  auto fail = [](std::string detail) {
    return std::unexpected(RegistryError{RegistryError::Kind::Parse, "", std::move(detail)});
  };
  auto doc = tomlx::parse_toml(text);
  if (!doc) return fail(doc.error());
  std::vector<InstalledPackage> out;
  const toml::node* entries = doc->get("entry");
  if (!entries) return out;
  const auto* arr = entries->as_array();
  if (!arr)
    return fail("invalid type: " + tomlx::type_name(*entries) + ", expected a sequence for key `entry`" +
                tomlx::position(*entries));
  for (const auto& node : *arr) {
    const auto* t = node.as_table();
    if (!t)
      return fail("invalid type: " + tomlx::type_name(node) + ", expected a table for key `entry`" +
                  tomlx::position(node));
    InstalledPackage p;
    for (const char* key : {"id", "manifest_path", "payload_root"}) {
      auto v = tomlx::opt_string(*t, key, "entry");
      if (!v) return fail(v.error());
      // A missing key is reported with the position of the whole entry, since the key itself has
      // no position.
      if (!*v) return fail(tomlx::missing_field(key, "entry") + tomlx::position(node));
      std::string_view k(key);
      if (k == "id")
        p.id = std::move(**v);
      else if (k == "manifest_path")
        p.manifest_path = std::move(**v);
      else
        p.payload_root = std::move(**v);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::vector<InstalledPackage>, RegistryError> read_registry(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "registry.toml";
  struct stat st;
  // Any stat failure, not only a missing file, counts as an empty registry. Once the file is
  // there, failing to read or parse it is an error.
  if (::stat(file.c_str(), &st) != 0) return std::vector<InstalledPackage>{};
  auto text = read_file_text(file);
  if (!text) return std::unexpected(RegistryError{RegistryError::Kind::Read, display_path(file), text.error()});
  return parse_registry(*text);
}

// For example, system [a, b] merged with user [b', c] gives [a, b', c]: b' takes b's slot and c is
// appended.
std::vector<InstalledPackage> merge_registries(std::vector<InstalledPackage> system,
                                               std::vector<InstalledPackage> user) {
  std::vector<InstalledPackage> merged = std::move(system);
  // The index keeps the merge to one hashed lookup per entry: a registry is
  // the installer's file, but nothing stops it from being huge.
  std::unordered_map<std::string, std::size_t> first_of_id;
  first_of_id.reserve(merged.size() + user.size());
  // try_emplace keeps the first index of an id, so a later duplicate in the system file is never
  // replaced. A lookup finds the first copy first.
  for (std::size_t i = 0; i < merged.size(); ++i) first_of_id.try_emplace(merged[i].id, i);
  for (auto& entry : user) {
    // A user id seen for the first time maps to the slot it is about to be pushed into. A second
    // user entry with that id then overwrites the first one in that slot.
    auto [it, added] = first_of_id.try_emplace(entry.id, merged.size());
    if (added) {
      merged.push_back(std::move(entry));
    } else {
      merged[it->second] = std::move(entry);
    }
  }
  return merged;
}

std::expected<std::optional<InstalledPackage>, RegistryError> lookup_package(std::string_view id,
                                                                             const RegistryEnv& env) {
  std::vector<InstalledPackage> system;
  if (auto sys = system_registry_dir(env)) {
    auto entries = read_registry(*sys);
    if (!entries) return std::unexpected(entries.error());
    system = std::move(*entries);
  }
  auto user = user_registry_dir(env);
  // Without a user directory the lookup fails, even when the system registry holds the id.
  if (!user) return std::unexpected(RegistryError{RegistryError::Kind::NoUserDir, "", ""});
  auto user_entries = read_registry(*user);
  if (!user_entries) return std::unexpected(user_entries.error());
  auto merged = merge_registries(std::move(system), std::move(*user_entries));
  // This is a linear scan in merged order, so the first entry with the id wins and is moved out of
  // the temporary list.
  for (auto& entry : merged) {
    if (entry.id == id) return std::optional<InstalledPackage>{std::move(entry)};
  }
  return std::optional<InstalledPackage>{};
}

std::expected<std::optional<InstalledPackage>, RegistryError> lookup_package(std::string_view id) {
  return lookup_package(id, RegistryEnv::from_process());
}

}  // namespace vesk::package
