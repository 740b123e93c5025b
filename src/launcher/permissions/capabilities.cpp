// The decision engine and the resolution of overrides for one launch.
//
// decide() looks at every active override whose subject is the asking party
// and whose scope covers the target: a Grant whose verb covers the requested
// one grants it; a Restrict whose verb does not cover it caps it. The answer
// is Allowed only when granted and never capped, so file order never matters.
#include "launcher/permissions/capabilities.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/netgate/host_pattern.hpp"
#include "launcher/permissions/capability_file.hpp"

namespace vesk::permissions {

namespace {

// The warning about an invalid granted path goes to FILE_TARGET, the same target the capability
// file reader logs under, while the one summary event per launch goes to RESULT_TARGET.
constexpr std::string_view FILE_TARGET = log_target::CAPABILITIES;
constexpr std::string_view RESULT_TARGET = log_target::CAPABILITY_RESULT;

// Merges the lambdas into one visitor, so std::visit calls the one that takes the held
// alternative; a Subject or Scope alternative with no lambda fails to compile rather than falling
// through.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Uses the defaulted equality, so kind and name must both match: App "x" does not match Person
// "x".
bool contains_principal(const CapabilityContext& context, const Principal& principal) {
  return std::ranges::find(context.principals, principal) != context.principals.end();
}

// The "/"-separated segments of `path` that name something: empty and "."
// segments are dropped, so "/dev//snd/" and "/dev/./snd" equal "/dev/snd".
std::vector<std::string_view> path_components(std::string_view path) {
  // The leading "/" is kept as its own component so "/dev" and "dev" stay different; ".." is kept
  // as written, so "/a/../b" does not equal "/b". Trace of "/dev//snd/": ["/"], then "", "dev",
  // "", "snd" and the empty tail, with the empties dropped, giving ["/", "dev", "snd"].
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  // The bound is `<=` so the text after the last slash is still visited; after a trailing slash,
  // start becomes size()+1 and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (!segment.empty() && segment != ".") out.push_back(segment);
    start = slash + 1;
  }
  return out;
}

// Compares whole component lists, so a device path is recognised in `rw` even when it was granted
// as "/dev/snd/" or "/dev//snd".
bool contains_same_path(const std::vector<std::string>& paths, std::string_view path) {
  const auto wanted = path_components(path);
  return std::ranges::any_of(paths, [&](const std::string& p) { return path_components(p) == wanted; });
}

template <typename T>
void push_unique(std::vector<T>& list, const T& value) {
  // A linear search that keeps the first occurrence where it stands, which is what gives `devices`
  // and `hosts` their first-seen order.
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

}  // namespace

CapabilityContext launch_context(std::string_view app_id) {
  return CapabilityContext{
      .principals = {Principal{.kind = Principal::Kind::App, .name = std::string(app_id)}},
      .user = std::nullopt,
      .role = std::nullopt,
  };
}

// A Role subject compares against an optional role, so it never matches a context without one,
// such as every launch context. A user key and a Person principal named by that key's hex encoding
// count as the same party, in both directions.
bool subject_matches(const Subject& subject, const CapabilityContext& context) {
  return std::visit(overloaded{
                        [&](Role role) { return context.role == role; },
                        [&](const UserKey& key) {
                          if (context.user == key) return true;
                          return contains_principal(
                              context, Principal{.kind = Principal::Kind::Person, .name = hex_encode(key)});
                        },
                        [&](const Principal& principal) {
                          // Only a Person principal is tried against the user key; other kinds
                          // fall through to the principal list.
                          if (principal.kind == Principal::Kind::Person && context.user &&
                              hex_encode(*context.user) == principal.name) {
                            return true;
                          }
                          return contains_principal(context, principal);
                        },
                    },
                    subject);
}

// A Workspace scope covers every target kind, paths, devices and hosts included, so a
// Workspace-scoped Restrict also caps every filesystem, device and host decision made in
// resolution.
bool scope_covers(const Scope& scope, const ResourceTarget& target) {
  return std::visit(overloaded{
                        [](const scope::Workspace&) { return true; },
                        [&](const scope::App& s) {
                          // An App scope covers the app itself, its actions and its instances. An
                          // instance target with no app compares nullopt with a string and is not
                          // covered.
                          if (const auto* t = std::get_if<target::App>(&target)) return t->app == s.app;
                          if (const auto* t = std::get_if<target::Action>(&target)) return t->app == s.app;
                          if (const auto* t = std::get_if<target::Instance>(&target)) return t->app == s.app;
                          return false;
                        },
                        [&](const scope::ResourceType& s) {
                          // A resource-type or instance scope covers only Instance targets; an App
                          // target of the same app is not covered.
                          const auto* t = std::get_if<target::Instance>(&target);
                          return t != nullptr && t->type == s.type;
                        },
                        [&](const scope::ResourceInstance& s) {
                          const auto* t = std::get_if<target::Instance>(&target);
                          return t != nullptr && t->id == s.id;
                        },
                        [&](const scope::FsPath& s) {
                          const auto* t = std::get_if<target::FsPath>(&target);
                          // Example: the scope "/home/u" covers "/home/u/docs" but not
                          // "/home/user"; see path_prefix_covers.
                          return t != nullptr && path_prefix_covers(s.path, t->path);
                        },
                        [&](const scope::Device& s) {
                          const auto* t = std::get_if<target::Device>(&target);
                          return t != nullptr && t->name == s.name;
                        },
                        [&](const scope::NetHost& s) {
                          const auto* t = std::get_if<target::NetHost>(&target);
                          // In resolution the target host is the grant's own pattern text, so
                          // whether a NetHost grant survives depends on how the pattern matches
                          // itself and on the other NetHost overrides.
                          return t != nullptr && netgate::host_pattern_matches(s.pattern, t->host);
                        },
                        [&](const scope::Action& s) {
                          const auto* t = std::get_if<target::Action>(&target);
                          return t != nullptr && t->app == s.app && t->action == s.action;
                        },
                        [&](const scope::Room& s) {
                          const auto* t = std::get_if<target::Room>(&target);
                          return t != nullptr && t->room == s.room;
                        },
                        [&](const scope::FsRecord& s) {
                          const auto* t = std::get_if<target::FsRecord>(&target);
                          return t != nullptr && t->record == s.record;
                        },
                    },
                    scope);
}

// Read < Comment < Write form a chain. Invite is a separate branch that covers only Read and
// itself, so Write does not cover Invite and Invite does not cover Comment. Admin covers all five.
bool verb_covers(Verb granted, Verb requested) {
  switch (granted) {
    case Verb::Read:
      return requested == Verb::Read;
    case Verb::Comment:
      return requested == Verb::Read || requested == Verb::Comment;
    case Verb::Write:
      return requested == Verb::Read || requested == Verb::Comment || requested == Verb::Write;
    case Verb::Invite:
      return requested == Verb::Read || requested == Verb::Invite;
    case Verb::Admin:
      return true;
  }
  // Reached only for a value outside the five enumerators.
  return false;
}

bool path_prefix_covers(std::string_view prefix, std::string_view path) {
  // An empty prefix or "/" is taken to cover even an empty or relative path.
  if (prefix.empty() || prefix == "/") return true;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (path == prefix) return true;
  // Only the prefix loses a trailing slash. Example: prefix "/home/u/", path "/home/user": the
  // prefix becomes "/home/u" and starts_with holds, but path[7] is 's', not '/', so the answer is
  // false.
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool is_active(const Expiry& expiry, std::uint64_t now) {
  const auto* at = std::get_if<expiry::AtUnix>(&expiry);
  // Only AtUnix ever expires here: EndOfSession and AfterUse count as active. At now == seconds
  // the override is already inactive.
  return at == nullptr || now < at->seconds;
}

Decision decide(Verb requested, const CapabilityContext& context, const ResourceTarget& target,
                std::span<const CapOverride> overrides, std::uint64_t now) {
  // A Denied role refuses before any override is looked at. Launch contexts have no role, so this
  // never fires during resolution.
  if (context.role == Role::Denied) return Decision::NotGranted;
  bool granted = false;
  bool restricted = false;
  // Both flags only ever turn on, which is why order does not matter. Example with Grant Write and
  // Restrict Read on one scope: a request for Write is granted and capped, because Read does not
  // cover Write, giving Restricted; a request for Read is granted and not capped, giving Allowed.
  for (const CapOverride& o : overrides) {
    if (!is_active(o.expiry, now)) continue;
    if (!subject_matches(o.subject, context) || !scope_covers(o.scope, target)) continue;
    if (o.effect == Effect::Grant) {
      granted = granted || verb_covers(o.verb, requested);
    } else {
      restricted = restricted || !verb_covers(o.verb, requested);
    }
  }
  // A restriction without any grant gives NotGranted, not Restricted.
  if (!granted) return Decision::NotGranted;
  return restricted ? Decision::Restricted : Decision::Allowed;
}

DeviceRoots host_device_roots() {
  DeviceRoots roots;
  // `dev` keeps its "/dev" default; only the runtime directory comes from the environment.
  roots.runtime_dir = xdg::RuntimeDirs::from_process().devices;
  return roots;
}

std::vector<std::string> resolve_device_in(std::string_view name, const DeviceRoots& roots) {
  std::vector<std::string> paths;
  std::error_code ec;
  if (name == "camera") {
    // The error_code overloads mean a missing or unreadable device directory gives no paths
    // instead of throwing; an error during iteration stops it and keeps the entries already found.
    std::filesystem::directory_iterator it(roots.dev, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string file_name = it->path().filename().native();
      // Names that are not valid UTF-8 are skipped. The "video" prefix also takes "video10".
      if (is_valid_utf8(file_name) && file_name.starts_with("video")) paths.push_back(it->path().native());
    }
    // Directory order is unspecified, so the paths are sorted as whole strings in byte order:
    // "/dev/video10" comes before "/dev/video2".
    std::ranges::sort(paths);
  } else if (name == "microphone") {
    // Tried in this order, so the PipeWire socket comes before the sound directory. A path whose
    // existence cannot be checked counts as absent.
    for (const auto& candidate : {roots.runtime_dir / "pipewire-0", roots.dev / "snd"}) {
      if (std::filesystem::exists(candidate, ec)) paths.push_back(candidate.native());
    }
  }
  return paths;
}

std::vector<std::string> resolve_device(std::string_view name) {
  return resolve_device_in(name, host_device_roots());
}

bool is_valid_granted_path(std::string_view path) {
  // A NUL byte cannot travel in an argument: the path would be cut short
  // and name one of its own parents.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  bool has_name = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    has_name = has_name || !segment.empty();
    start = slash + 1;
  }
  return has_name;
}

WorkspaceCapabilities resolve_capabilities(std::string_view app_id, std::span<const CapOverride> overrides,
                                           std::uint64_t now, const DeviceResolver& resolve) {
  const CapabilityContext context = launch_context(app_id);
  // Each check runs the full decision over every override, restrictions and other scopes included,
  // so a grant is bound only if the complete answer for its own target is Allowed.
  const auto allowed = [&](Verb verb, const ResourceTarget& target) {
    return decide(verb, context, target, overrides, now) == Decision::Allowed;
  };

  WorkspaceCapabilities caps;
  // The map sorts by raw text and merges repeats of one spelling. "/a" and "/a/" stay separate
  // entries and are both bound.
  std::map<std::string, bool> paths;  // path as written -> writable
  for (const CapOverride& o : overrides) {
    // Only grants for this app are enumerated. Restrictions take effect solely through `allowed`.
    if (o.effect != Effect::Grant || !subject_matches(o.subject, context)) continue;
    if (const auto* fs = std::get_if<scope::FsPath>(&o.scope)) {
      const target::FsPath target{fs->path};
      const bool writable = allowed(Verb::Write, target);
      // Write is asked first because a Write grant also covers Read. Comment, Invite and Read
      // grants therefore land in `ro`, and Write and Admin grants land in `rw`.
      if (!writable && !allowed(Verb::Read, target)) continue;
      // Validity is checked only after the decision, so the warning is logged only for paths that
      // would otherwise have been bound, once per such override.
      if (!is_valid_granted_path(fs->path)) {
        log::warn(FILE_TARGET, "ignoring filesystem capability: not an absolute path below the root",
                  {{"path", utf8_lossy(fs->path)}});
        continue;
      }
      // operator[] inserts false the first time a path is seen; the OR keeps the path writable
      // once any of its grants allows writing.
      bool& path_writable = paths[fs->path];
      path_writable = path_writable || writable;
    } else if (const auto* device = std::get_if<scope::Device>(&o.scope)) {
      // Devices and hosts need only Read, asked about the target named by the grant itself.
      if (allowed(Verb::Read, target::Device{device->name})) push_unique(caps.devices, device->name);
    } else if (const auto* host = std::get_if<scope::NetHost>(&o.scope)) {
      if (allowed(Verb::Read, target::NetHost{host->pattern})) push_unique(caps.hosts, host->pattern);
    }
  }

  // Each path goes to exactly one list, and because the map iterates in ascending order both lists
  // come out in byte order.
  for (const auto& [path, writable] : paths) (writable ? caps.rw : caps.ro).push_back(path);

  // Among the scopes, only Workspace covers the Workspace target, so only Workspace-scoped grants
  // can set participation. A Comment grant gives ReadOnly because it covers Read but not Write.
  if (allowed(Verb::Write, target::Workspace{})) {
    caps.participation = Participation::Author;
  } else if (allowed(Verb::Read, target::Workspace{})) {
    caps.participation = Participation::ReadOnly;
  }

  // Device paths are always bound writable and go after the granted paths. They are checked only
  // against `rw`, including paths added for earlier devices, not against `ro`.
  for (const std::string& device : caps.devices) {
    for (std::string& path : resolve(device)) {
      if (!contains_same_path(caps.rw, path)) caps.rw.push_back(std::move(path));
    }
  }
  caps.network = !caps.hosts.empty();
  return caps;
}

void apply_workspace_floor(WorkspaceCapabilities& capabilities, bool in_workspace) {
  // Only None is raised; ReadOnly and Author are left as they are.
  if (in_workspace && capabilities.participation == Participation::None) {
    capabilities.participation = Participation::ReadOnly;
  }
}

void log_resolved_capabilities(std::string_view app_id, const WorkspaceCapabilities& capabilities,
                               std::optional<bool> network) {
  // Names are comma-joined in `devices` order; the field is empty when no device was granted.
  std::string devices;
  for (const std::string& name : capabilities.devices) {
    if (!devices.empty()) devices += ',';
    devices += name;
  }
  // Only the counts of `ro` and `rw` are logged, never the paths themselves.
  log::info(RESULT_TARGET, "workspace capabilities resolved",
            {{"app", std::string(app_id)},
             {"ro", std::to_string(capabilities.ro.size())},
             {"rw", std::to_string(capabilities.rw.size())},
             {"devices", devices},
             {"network", network.value_or(capabilities.network) ? "true" : "false"}});
}

std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

WorkspaceCapabilities resolve_launch_capabilities(std::string_view app_id, const LaunchRequest& request,
                                                  std::uint64_t now, const DeviceResolver& resolve, CapabilityLog log) {
  std::vector<CapOverride> overrides;
  // With no capability file, `overrides` stays empty: every decision is NotGranted and
  // participation stays None until the floor below.
  if (request.capabilities) overrides = load_capability_file(*request.capabilities);
  WorkspaceCapabilities caps = resolve_capabilities(app_id, overrides, now, resolve);
  // The floor comes after resolution so it sees the resolved level, and before logging so the
  // summary shows the floored value.
  apply_workspace_floor(caps, request.workspace_id.has_value());
  if (log == CapabilityLog::Now) log_resolved_capabilities(app_id, caps);
  return caps;
}

}  // namespace vesk::permissions
