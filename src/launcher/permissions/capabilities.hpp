// Capability overrides: the grants and restrictions a user gave an app, the
// small decision engine that evaluates them, and their resolution for one
// launch into extra host paths, devices, network hosts and the app's
// participation in the workspace.
//
// Overrides only ever widen the sandbox the manifest describes. Nothing here
// fails a launch: a file that cannot be used means "no overrides", an invalid
// granted path is skipped with a warning.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "launcher/launch_request.hpp"

namespace vesk::permissions {

// ---------------------------------------------------------------------------
// Data model

enum class Role { Owner, Editor, Commenter, Viewer, Denied };
enum class ResourceType { Note, File, Cluster, Kanban, ChatLog };
enum class Effect { Grant, Restrict };
enum class Verb { Read, Comment, Write, Invite, Admin };

// A 32-byte user key.
using UserKey = std::array<std::uint8_t, 32>;
// A UUID as its 16 bytes; its text form is the lowercase hyphenated one.
using Uuid = vesk::Uuid;

// A named party.
struct Principal {
  enum class Kind { Person, App, Agent, Token, Room };
  Kind kind = Kind::App;
  std::string name;

  bool operator==(const Principal&) const = default;
};

// Whom an override is for: a role, a user key or a principal.
using Subject = std::variant<Role, UserKey, Principal>;

// What an override applies to.
namespace scope {
struct Workspace {
  bool operator==(const Workspace&) const = default;
};
struct App {
  std::string app;
  bool operator==(const App&) const = default;
};
struct ResourceType {
  permissions::ResourceType type = permissions::ResourceType::Note;
  bool operator==(const ResourceType&) const = default;
};
struct ResourceInstance {
  Uuid id{};
  bool operator==(const ResourceInstance&) const = default;
};
struct FsPath {
  std::string path;
  bool operator==(const FsPath&) const = default;
};
struct Device {
  std::string name;
  bool operator==(const Device&) const = default;
};
struct NetHost {
  std::string pattern;
  bool operator==(const NetHost&) const = default;
};
struct Action {
  std::string app;
  std::string action;
  bool operator==(const Action&) const = default;
};
struct Room {
  std::string room;
  bool operator==(const Room&) const = default;
};
struct FsRecord {
  std::string record;
  bool operator==(const FsRecord&) const = default;
};
}  // namespace scope

using Scope = std::variant<scope::Workspace, scope::App, scope::ResourceType, scope::ResourceInstance, scope::FsPath,
                           scope::Device, scope::NetHost, scope::Action, scope::Room, scope::FsRecord>;

// When an override stops applying.
namespace expiry {
struct Never {
  bool operator==(const Never&) const = default;
};
// Expired from second `seconds` since the Unix epoch on.
struct AtUnix {
  std::uint64_t seconds = 0;
  bool operator==(const AtUnix&) const = default;
};
struct EndOfSession {
  bool operator==(const EndOfSession&) const = default;
};
struct AfterUse {
  bool operator==(const AfterUse&) const = default;
};
}  // namespace expiry

using Expiry = std::variant<expiry::Never, expiry::AtUnix, expiry::EndOfSession, expiry::AfterUse>;

// One override as the user granted it. `id` and `granted_by` are carried
// along and never used in decisions.
struct CapOverride {
  Subject subject;
  Scope scope;
  Effect effect = Effect::Grant;
  Verb verb = Verb::Read;
  std::string id;
  Expiry expiry = expiry::Never{};
  std::optional<Principal> granted_by;

  bool operator==(const CapOverride&) const = default;
};

// Who is asking.
struct CapabilityContext {
  std::vector<Principal> principals;
  std::optional<UserKey> user;
  std::optional<Role> role;
};

// The context of a launch: principals = [App(app_id)], no user key, no role.
CapabilityContext launch_context(std::string_view app_id);

// What a decision is about (never serialized).
namespace target {
struct Workspace {};
struct App {
  std::string app;
};
struct Instance {
  permissions::ResourceType type = permissions::ResourceType::Note;
  Uuid id{};
  std::optional<std::string> app;
};
struct FsPath {
  std::string path;
};
struct Device {
  std::string name;
};
struct NetHost {
  std::string host;
};
struct Action {
  std::string app;
  std::string action;
};
struct Room {
  std::string room;
};
struct FsRecord {
  std::string record;
};
}  // namespace target

using ResourceTarget = std::variant<target::Workspace, target::App, target::Instance, target::FsPath, target::Device,
                                    target::NetHost, target::Action, target::Room, target::FsRecord>;

// Restricted: granted, but capped below the requested verb by a restriction.
enum class Decision { Allowed, NotGranted, Restricted };

// The app's participation in the workspace; ordered None < ReadOnly < Author.
enum class Participation { None, ReadOnly, Author };

// The result of resolution for one launch.
struct WorkspaceCapabilities {
  // Host paths granted read-only: ascending byte order, no duplicates.
  std::vector<std::string> ro;
  // Host paths granted writable in ascending byte order, then the paths of
  // the granted devices in resolution order.
  std::vector<std::string> rw;
  // Granted device names, first-seen order, no duplicates.
  std::vector<std::string> devices;
  // Granted host patterns as written, first-seen order, no duplicates.
  std::vector<std::string> hosts;
  // True when `hosts` is not empty.
  bool network = false;
  Participation participation = Participation::None;

  bool operator==(const WorkspaceCapabilities&) const = default;
};

// ---------------------------------------------------------------------------
// Decision engine

// True when `subject` names the party described by `context`.
bool subject_matches(const Subject& subject, const CapabilityContext& context);

// True when an override with `scope` applies to `target`.
bool scope_covers(const Scope& scope, const ResourceTarget& target);

// True when a grant of `granted` includes the access `requested`.
bool verb_covers(Verb granted, Verb requested);

// True when `path` is `prefix` or lies below it, compared on bytes at "/"
// boundaries; an empty prefix or "/" covers everything.
bool path_prefix_covers(std::string_view prefix, std::string_view path);

// True unless `expiry` is AtUnix(t) with `now` >= t.
bool is_active(const Expiry& expiry, std::uint64_t now);

// Evaluates `overrides` (all of them, order does not matter) for access
// `requested` by `context` to `target` at `now` (seconds since the epoch).
Decision decide(Verb requested, const CapabilityContext& context, const ResourceTarget& target,
                std::span<const CapOverride> overrides, std::uint64_t now);

// ---------------------------------------------------------------------------
// Resolution for a launch

// Maps a device name to the host paths it stands for.
using DeviceResolver = std::function<std::vector<std::string>(std::string_view name)>;

// Where device resolution looks: the device directory and the user's runtime
// directory (for the PipeWire socket).
struct DeviceRoots {
  std::filesystem::path dev = "/dev";
  std::filesystem::path runtime_dir;
};

// The roots of this host: /dev and the runtime directory for devices
// (xdg::RuntimeDirs: XDG_RUNTIME_DIR when it is an absolute path, else
// /run/user/<real uid>).
DeviceRoots host_device_roots();

// Paths for device `name` below `roots`: "camera" gives every video* entry of
// the device directory (sorted), "microphone" gives <runtime_dir>/pipewire-0
// and <dev>/snd where they exist; any other name gives nothing.
std::vector<std::string> resolve_device_in(std::string_view name, const DeviceRoots& roots);

// resolve_device_in with the roots of this host; the production DeviceResolver.
std::vector<std::string> resolve_device(std::string_view name);

// True when `path` is an absolute path with at least one name component and
// no "." or ".." segment; only such granted paths are bound.
bool is_valid_granted_path(std::string_view path);

// Resolves `overrides` for the app `app_id` at `now`: granted paths (invalid
// ones skipped with a warning), devices through `resolve`, hosts and the
// participation level. Never fails.
WorkspaceCapabilities resolve_capabilities(std::string_view app_id, std::span<const CapOverride> overrides,
                                           std::uint64_t now, const DeviceResolver& resolve);

// Raises participation None to ReadOnly when the launch belongs to a workspace.
void apply_workspace_floor(WorkspaceCapabilities& capabilities, bool in_workspace);

// Logs the one INFO event that summarises `capabilities` for `app_id`; its
// `network` field is `network` when given (whether the app gets any network
// once the manifest's own hosts are counted), else `capabilities.network`.
void log_resolved_capabilities(std::string_view app_id, const WorkspaceCapabilities& capabilities,
                               std::optional<bool> network = std::nullopt);

// Whether resolve_launch_capabilities logs its summary itself, or leaves it
// to the caller, who knows the network plan.
enum class CapabilityLog { Now, Caller };

// The wall clock in whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_now();

// The capability step of a launch for the effective app id `app_id`: loads
// `request.capabilities` when given, resolves it at `now` with `resolve`,
// applies the workspace floor for `request.workspace_id` and logs the result
// (unless `log` leaves that to the caller).
// Never fails; a file that cannot be used means no overrides.
WorkspaceCapabilities resolve_launch_capabilities(std::string_view app_id, const LaunchRequest& request,
                                                  std::uint64_t now, const DeviceResolver& resolve,
                                                  CapabilityLog log = CapabilityLog::Now);

}  // namespace vesk::permissions
