// Reading the package manifest: the raw TOML tables are mapped strictly
// (wrong types and unknown enum values are errors, unknown keys are ignored)
// and then normalised into `Manifest`.
#include "launcher/package/manifest.hpp"

#include <algorithm>

#include "common/file_text.hpp"
#include "common/text.hpp"
#include "common/toml.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "launcher/fd_numbers.hpp"

namespace vesk::package {

using tomlx::opt_string;
using tomlx::opt_string_list;
using tomlx::opt_table;

namespace {

using Err = std::string;

// Every helper below reports failure as plain message text; parse_manifest wraps that text in a
// ManifestError of kind Parse.
template <typename T>
using Result = std::expected<T, Err>;

// Maps an enum-valued string key; unknown values are errors naming the choices.
template <typename E, std::size_t N>
Result<std::optional<E>> opt_enum(const toml::table& t, std::string_view key, std::string_view where,
                                  const std::pair<std::string_view, E> (&choices)[N]) {
  // An absent key gives an empty optional, not a default, so each caller picks its own default
  // (read_entrypoint uses Gui, for example).
  auto s = opt_string(t, key, where);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<E>{};
  for (const auto& [name, value] : choices) {
    if (**s == name) return std::optional<E>{value};
  }
  // Builds the list of choices for the message: with three choices it reads "`gui`, `cli` or
  // `both`", and with two it reads "`via-host` or `deny`". The separator before index i is ", "
  // unless i is the last index, which gets " or ".
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) expected += (i + 1 == N) ? " or " : ", ";
    expected += "`" + std::string(choices[i].first) + "`";
  }
  // `t.get(key)` is not null here, because opt_string has just returned a string for this same
  // key.
  return std::unexpected("unknown variant `" + **s + "`, expected " + expected + " for key `" +
                         tomlx::qualified(key, where) + "`" + tomlx::position(*t.get(key)));
}

// Each table pairs the TOML spelling with its enum value. The order of the pairs is the order the
// error message lists them.
constexpr std::pair<std::string_view, EntrypointType> ENTRYPOINT_TYPES[] = {
    {"gui", EntrypointType::Gui}, {"cli", EntrypointType::Cli}, {"both", EntrypointType::Both}};
constexpr std::pair<std::string_view, PortalPolicy> PORTAL_POLICIES[] = {{"via-host", PortalPolicy::ViaHost},
                                                                         {"deny", PortalPolicy::Deny}};
constexpr std::pair<std::string_view, ContinuityFacet> CONTINUITY_FACETS[] = {
    {"presentation", ContinuityFacet::Presentation}, {"semantic", ContinuityFacet::Semantic}};

// Holds the `[package]` strings as they are written. parse_manifest merges them with the top-level
// keys later, so the defaults and precedence are decided there.
struct RawPackage {
  std::optional<std::string> id, name, category, icon, version, kind, runtime;
};

Result<RawPackage> read_package(const toml::table& t) {
  RawPackage p;
  const char* w = "package";
  VESK_TRY_ASSIGN(p.id, opt_string(t, "id", w));
  VESK_TRY_ASSIGN(p.name, opt_string(t, "name", w));
  VESK_TRY_ASSIGN(p.category, opt_string(t, "category", w));
  VESK_TRY_ASSIGN(p.icon, opt_string(t, "icon", w));
  VESK_TRY_ASSIGN(p.version, opt_string(t, "version", w));
  VESK_TRY_ASSIGN(p.kind, opt_string(t, "kind", w));
  VESK_TRY_ASSIGN(p.runtime, opt_string(t, "runtime", w));
  return p;
}

Result<Entrypoint> read_entrypoint(const toml::table& t) {
  Entrypoint e;
  const char* w = "entrypoint";
  std::optional<std::string> bin;
  VESK_TRY_ASSIGN(bin, opt_string(t, "bin", w));
  // A missing `bin` becomes the empty string. offers_gui and offers_cli then treat that as no
  // shared binary when the type is Both.
  e.bin = bin.value_or("");
  std::optional<EntrypointType> type;
  VESK_TRY_ASSIGN(type, opt_enum(t, "type", w, ENTRYPOINT_TYPES));
  e.type = type.value_or(EntrypointType::Gui);
  VESK_TRY_ASSIGN(e.gui_bin, opt_string(t, "gui-bin", w));
  VESK_TRY_ASSIGN(e.cli_bin, opt_string(t, "cli-bin", w));
  return e;
}

Result<Sandbox> read_sandbox(const toml::table& t) {
  Sandbox s;
  const char* w = "sandbox";
  std::optional<std::string> seccomp;
  VESK_TRY_ASSIGN(seccomp, opt_string(t, "seccomp", w));
  // Without a `seccomp` key the profile keeps its default of "vesk-default". Likewise, a
  // `[sandbox.net]` table without `mode` keeps "off".
  if (seccomp) s.seccomp = *seccomp;

  const toml::table* net = nullptr;
  VESK_TRY_ASSIGN(net, opt_table(t, "net", w));
  if (net) {
    std::optional<std::string> mode;
    VESK_TRY_ASSIGN(mode, opt_string(*net, "mode", "sandbox.net"));
    if (mode) s.net.mode = *mode;
    std::optional<std::vector<std::string>> hosts;
    VESK_TRY_ASSIGN(hosts, opt_string_list(*net, "hosts", "sandbox.net"));
    if (hosts) s.net.hosts = std::move(*hosts);
  }

  const toml::table* fs = nullptr;
  VESK_TRY_ASSIGN(fs, opt_table(t, "fs", w));
  if (fs) {
    std::optional<std::vector<std::string>> list;
    VESK_TRY_ASSIGN(list, opt_string_list(*fs, "read", "sandbox.fs"));
    if (list) s.fs.read = std::move(*list);
    // `list` is reused for both keys, and the second assignment overwrites it. An absent `write`
    // key therefore leaves it empty, and the `read` entries are not copied into `write`.
    VESK_TRY_ASSIGN(list, opt_string_list(*fs, "write", "sandbox.fs"));
    if (list) s.fs.write = std::move(*list);
  }

  const toml::table* services = nullptr;
  VESK_TRY_ASSIGN(services, opt_table(t, "services", w));
  if (services) {
    for (const auto& [key, node] : *services) {
      std::optional<std::string> v;
      // Each value is read again by its key, so a non-string value is reported as a type error for
      // `sandbox.services.KEY`. The key is known to exist, so `*v` holds a string.
      VESK_TRY_ASSIGN(v, opt_string(*services, key.str(), "sandbox.services"));
      s.services.emplace(std::string(key.str()), std::move(*v));
    }
    // The count is checked only after the whole table has been inserted. The error therefore
    // points at the `services` table itself rather than at the entry that crossed the limit.
    if (s.services.size() > static_cast<std::size_t>(MAX_MANIFEST_SERVICES)) {
      return std::unexpected("`sandbox.services` declares " + std::to_string(s.services.size()) +
                             " services, more than the " + std::to_string(MAX_MANIFEST_SERVICES) +
                             " that can be handed to an app" + tomlx::position(*services));
    }
  }

  const toml::table* portals = nullptr;
  VESK_TRY_ASSIGN(portals, opt_table(t, "portals", w));
  if (portals) {
    for (const auto& [key, node] : *portals) {
      std::optional<PortalPolicy> p;
      VESK_TRY_ASSIGN(p, opt_enum(*portals, key.str(), "sandbox.portals", PORTAL_POLICIES));
      // As with services, the key exists, so opt_enum either fails or yields a value. An unknown
      // policy string fails the whole manifest.
      s.portals.emplace(std::string(key.str()), *p);
    }
  }
  return s;
}

// Three outcomes: no `[continuity]` table gives an empty optional; a table without `required`
// gives a contract with an empty list; otherwise the contract lists the facets in the order
// written, duplicates included.
Result<std::optional<ContinuityContract>> read_continuity(const toml::table& root) {
  const toml::table* t = nullptr;
  VESK_TRY_ASSIGN(t, opt_table(root, "continuity", ""));
  if (!t) return std::optional<ContinuityContract>{};
  ContinuityContract c;
  if (const toml::node* n = t->get("required")) {
    const auto* arr = n->as_array();
    if (!arr)
      return std::unexpected("invalid type: " + tomlx::type_name(*n) +
                             ", expected a sequence for key `continuity.required`" + tomlx::position(*n));
    for (const auto& el : *arr) {
      const auto* s = el.as_string();
      // A non-string element falls through to `end`, just like an unknown name, but gets a
      // different message. `required = [1]` reports "invalid type" with the element's type, while
      // `required = ["other"]` reports "unknown variant `other`".
      const auto match = s ? std::find_if(std::begin(CONTINUITY_FACETS), std::end(CONTINUITY_FACETS),
                                          [&](const auto& c) { return c.first == s->get(); })
                           : std::end(CONTINUITY_FACETS);
      if (match == std::end(CONTINUITY_FACETS)) {
        std::string got = s ? "unknown variant `" + s->get() + "`" : "invalid type: " + tomlx::type_name(el);
        return std::unexpected(got + ", expected `presentation` or `semantic` for key `continuity.required`" +
                               tomlx::position(el));
      }
      c.required.push_back(match->second);
    }
  }
  return std::optional<ContinuityContract>{std::move(c)};
}

// The characters allowed in an extension. There is no '.', so a compound entry like "tar.gz" is
// dropped.
bool is_ext_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_';
}

// A MIME type or subtype must be 1 to 127 characters, drawn from letters, digits and "!#$&+-.^_".
bool is_restricted_name(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
  });
}

}  // namespace

// The Both type needs something to run for each face. With type Both, an empty `bin` and only
// `cli-bin` set, offers_cli is true and offers_gui is false.
bool Entrypoint::offers_gui() const {
  return type == EntrypointType::Gui || (type == EntrypointType::Both && (gui_bin.has_value() || !bin.empty()));
}

bool Entrypoint::offers_cli() const {
  return type == EntrypointType::Cli || (type == EntrypointType::Both && (cli_bin.has_value() || !bin.empty()));
}

std::vector<std::string> normalise_ext(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string_view s = trim_unicode_whitespace(raw);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    std::string e = ascii_lower(s);
    if (e.empty() || e.size() > 64 || !std::all_of(e.begin(), e.end(), is_ext_char)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> normalise_mime(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    // The 255 limit and the single-slash rule apply to the trimmed, lowercased text. " Text/Plain
    // " becomes "text/plain", while "text/plain; charset=utf-8" is dropped because ';' and ' ' are
    // not allowed.
    std::string m = ascii_lower(trim_unicode_whitespace(raw));
    if (m.size() > 255 || std::count(m.begin(), m.end(), '/') != 1) continue;
    std::string_view v(m);
    // There is exactly one '/', so both find calls locate the same separator. "image/" fails
    // because its subtype is empty.
    std::string_view type = v.substr(0, v.find('/'));
    std::string_view sub = v.substr(v.find('/') + 1);
    if (!is_restricted_name(type) || !is_restricted_name(sub) || type == "*" || sub == "*") continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> normalise_schemes(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string_view s = trim_unicode_whitespace(raw);
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    std::string e = ascii_lower(s);
    // A scheme must start with a lowercase letter after lowercasing, so "1abc" and "+x" are
    // dropped. Any length over 32 is also dropped.
    if (e.empty() || e.size() > 32 || !(e[0] >= 'a' && e[0] <= 'z')) continue;
    bool ok = std::all_of(e.begin(), e.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (!ok || e == "file" || e == "data" || e == "javascript") continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::string ManifestError::message() const {
  if (kind == Kind::Read) return "reading manifest at " + path + ": " + detail;
  return "manifest parse error: " + detail;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  // Every parse failure carries an empty path. load_manifest passes these through as they are, so
  // only read failures name the file.
  auto fail = [](std::string msg) {
    return std::unexpected(ManifestError{ManifestError::Kind::Parse, "", std::move(msg)});
  };
  auto doc = tomlx::parse_toml(text);
  if (!doc) return fail(doc.error());
  const toml::table& root = *doc;

  Manifest m;
  // The top-level `package_id` and `version` are read here. They take precedence over
  // `[package].id` and `[package].version` when the fields are assigned at the end.
  auto package_id = opt_string(root, "package_id", "");
  if (!package_id) return fail(package_id.error());
  auto version = opt_string(root, "version", "");
  if (!version) return fail(version.error());

  auto package_table = opt_table(root, "package", "");
  if (!package_table) return fail(package_table.error());
  RawPackage pkg;
  if (*package_table) {
    auto p = read_package(**package_table);
    if (!p) return fail(p.error());
    pkg = std::move(*p);
  }

  auto entry_table = opt_table(root, "entrypoint", "");
  if (!entry_table) return fail(entry_table.error());
  // `[entrypoint]` is the only required table; every other table may be missing and leaves its
  // defaults.
  if (!*entry_table) return fail(tomlx::missing_field("entrypoint", ""));
  auto entry = read_entrypoint(**entry_table);
  if (!entry) return fail(entry.error());

  auto sandbox_table = opt_table(root, "sandbox", "");
  if (!sandbox_table) return fail(sandbox_table.error());
  if (*sandbox_table) {
    auto s = read_sandbox(**sandbox_table);
    if (!s) return fail(s.error());
    m.sandbox = std::move(*s);
  }

  auto cli_table = opt_table(root, "cli", "");
  if (!cli_table) return fail(cli_table.error());
  if (*cli_table) {
    auto cmds = opt_string_list(**cli_table, "commands", "cli");
    if (!cmds) return fail(cmds.error());
    if (*cmds) m.cli_commands = std::move(**cmds);
  }

  auto providers_table = opt_table(root, "providers", "");
  if (!providers_table) return fail(providers_table.error());
  if (*providers_table) {
    const toml::table& p = **providers_table;
    auto ext = opt_string_list(p, "ext", "providers");
    if (!ext) return fail(ext.error());
    auto mime = opt_string_list(p, "mime", "providers");
    if (!mime) return fail(mime.error());
    // `schemes`, `uri-schemes` and `uri_schemes` are one key spelt three ways.
    std::optional<std::vector<std::string>> schemes;
    // At most one of the three spellings may appear. With both `schemes` and `uri_schemes` set,
    // the error points at `uri_schemes`, the later one in this loop.
    for (const char* spelling : {"schemes", "uri-schemes", "uri_schemes"}) {
      auto s = opt_string_list(p, spelling, "providers");
      if (!s) return fail(s.error());
      if (!*s) continue;
      if (schemes) return fail("duplicate field `schemes` in `providers`" + tomlx::position(*p.get(spelling)));
      schemes = std::move(*s);
    }
    // A list that is present is replaced by its normalised form, which may be shorter or empty. An
    // absent list stays empty.
    if (*ext) m.provides_ext = normalise_ext(**ext);
    if (*mime) m.provides_mime = normalise_mime(**mime);
    if (schemes) m.provides_schemes = normalise_schemes(*schemes);
  }

  auto continuity = read_continuity(root);
  if (!continuity) return fail(continuity.error());
  m.continuity = std::move(*continuity);

  // For example, `package_id = "a"` together with `[package] id = "b"` yields id "a". When neither
  // is given, the id is the empty string.
  m.id = package_id->has_value() ? **package_id : pkg.id.value_or("");
  m.version = version->has_value() ? **version : pkg.version.value_or("");
  // Only `kind` is trimmed and lowercased: " App " becomes "app". A blank value becomes the empty
  // string rather than falling back to "app". `name` and `category` are copied untouched.
  m.kind = pkg.kind ? ascii_lower(trim_unicode_whitespace(*pkg.kind)) : "app";
  m.name = pkg.name;
  m.category = pkg.category;
  // A blank or whitespace-only icon is treated as no icon at all.
  if (pkg.icon) {
    std::string_view icon = trim_unicode_whitespace(*pkg.icon);
    if (!icon.empty()) m.icon = std::string(icon);
  }
  m.runtime = pkg.runtime;
  m.entrypoint = std::move(*entry);
  return m;
}

std::expected<Manifest, ManifestError> load_manifest(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  // A read failure records the display form of the path and the reader's error text. Parse
  // failures from the next call carry no path.
  if (!text) return std::unexpected(ManifestError{ManifestError::Kind::Read, display_path(path), text.error()});
  return parse_manifest(*text);
}

std::string FsDeclared::message() const {
  const std::string mount(APP_DIR_MOUNT);
  if (form == Form::Write) {
    return "package `" + package_id + "` declares `sandbox.fs.write = [" + first_entry +
           "]`, and an app does not choose where it writes.\n  The launcher gives every app one directory — per "
           "room, per package — binds it at " +
           mount +
           " and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME inside it. "
           "Remove the `[sandbox.fs]` block; anything the app writes under those paths already lands there.\n  "
           "Access to a path outside it is a capability the user grants at runtime, not a line in a manifest.";
  }
  return "package `" + package_id + "` declares `sandbox.fs.read = [" + first_entry +
         "]`, and an app does not choose what it reads.\n  Every app gets the same system read profile (loader "
         "and C library, fonts, GPU loader manifests, CA bundle, timezone data). Remove the `[sandbox.fs]` "
         "block.\n  Anything the profile does not cover — a user's documents, /usr/bin, /var/workspace, a device "
         "node — is a capability the user grants at runtime, not a line in a manifest.";
}

// Parsing accepts `[sandbox.fs]` lists, and the refusal happens only in this separate check. A
// write list wins over a read list, and only its first entry is quoted in the message.
std::expected<void, FsDeclared> check_no_fs_block(const Manifest& manifest) {
  const auto& fs = manifest.sandbox.fs;
  if (!fs.write.empty()) return std::unexpected(FsDeclared{FsDeclared::Form::Write, manifest.id, fs.write.front()});
  if (!fs.read.empty()) return std::unexpected(FsDeclared{FsDeclared::Form::Read, manifest.id, fs.read.front()});
  return {};
}

}  // namespace vesk::package
