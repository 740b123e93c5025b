// Reading and writing capability files with nlohmann::json.
//
// Reading is strict, because a record we only half understand could grant
// more than its author meant: every object must carry exactly the keys of
// its type (no unknown keys, no key twice), every variant name must be one of
// ours, spelled exactly, and every value must have the right JSON type. The
// first fault discards the whole file. Variants use external tagging: a
// variant without data is its name as a string ("Grant"); a variant with data
// is an object with exactly one key, the name, holding the data.
#include "launcher/permissions/capability_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/fd_io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "launcher/log_targets.hpp"

namespace vesk::permissions {

namespace {

using json = jsonx::Json;
using ordered_json = jsonx::OrderedJson;

// The error is human-readable text that the callers prefix with context, such as the record index
// or the field name.
template <typename T>
using Decoded = std::expected<T, std::string>;

constexpr std::string_view FILE_TARGET = log_target::CAPABILITIES;

// name_of indexes these arrays by the enum's underlying value, so each array must list its names
// in the enum's declaration order; reordering either one silently changes the names written to
// files.
constexpr std::array<std::string_view, 5> ROLE_NAMES = {"Owner", "Editor", "Commenter", "Viewer", "Denied"};
constexpr std::array<std::string_view, 5> RESOURCE_TYPE_NAMES = {"Note", "File", "Cluster", "Kanban", "ChatLog"};
constexpr std::array<std::string_view, 2> EFFECT_NAMES = {"Grant", "Restrict"};
constexpr std::array<std::string_view, 5> VERB_NAMES = {"Read", "Comment", "Write", "Invite", "Admin"};
constexpr std::array<std::string_view, 5> PRINCIPAL_NAMES = {"Person", "App", "Agent", "Token", "Room"};
// The record's keys in the order they are written.
constexpr std::array<std::string_view, 7> RECORD_KEYS = {"subject", "scope",  "effect",    "verb",
                                                         "id",      "expiry", "granted_by"};

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// The returned unexpected converts to any Decoded<T>, so one helper serves every decoder.
std::unexpected<std::string> fail(std::string what) {
  return std::unexpected(std::move(what));
}

using jsonx::backticked;
using jsonx::decode_name;
using jsonx::decode_string;
using jsonx::decode_tagged;
using jsonx::decode_unit;
using jsonx::found;
using jsonx::in_field;
using jsonx::Tagged;
using jsonx::variant_data;

Decoded<Principal> decode_principal(const json& v) {
  // A principal is a one-key object whose key is the kind and whose value is the name string, for
  // example {"App": "name"}.
  if (!v.is_object() || v.size() != 1) return fail("expected a principal as an object with one key" + found(v));
  auto kind = decode_name<Principal::Kind>(v.begin().key(), "principal", PRINCIPAL_NAMES);
  if (!kind) return fail(kind.error());
  auto name = decode_string(v.begin().value(), "the principal's name");
  if (!name) return fail(name.error());
  return Principal{.kind = *kind, .name = std::move(*name)};
}

Decoded<UserKey> decode_user_key(const json& v) {
  // Exactly 32 elements are required. is_number_unsigned rejects negative numbers and floats such
  // as 1.0, and the bound rejects 256.
  if (!v.is_array() || v.size() != UserKey{}.size()) {
    return fail("expected a user key as an array of 32 integers 0-255");
  }
  UserKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const json& b = v[i];
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return fail("expected a user key as an array of 32 integers 0-255");
    }
    key[i] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
  }
  return key;
}

Decoded<Subject> decode_subject(const json& v) {
  auto tagged = decode_tagged(v, "a subject");
  if (!tagged) return fail(tagged.error());
  // The name is checked before variant_data so an unknown variant is reported by its name rather
  // than as missing data. The accepted forms are {"Role": "Owner"}, {"User": [32 bytes]} and
  // {"Principal": {"Person": "name"}}.
  if (tagged->name != "Role" && tagged->name != "User" && tagged->name != "Principal") {
    return fail("unknown subject variant " + backticked(tagged->name));
  }
  auto data = variant_data(*tagged, "subject");
  if (!data) return fail(data.error());
  if (tagged->name == "Role") {
    auto role = decode_unit<Role>(**data, "role", ROLE_NAMES);
    if (!role) return fail(role.error());
    return Subject{*role};
  }
  if (tagged->name == "User") {
    auto key = decode_user_key(**data);
    if (!key) return fail(key.error());
    return Subject{*key};
  }
  auto principal = decode_principal(**data);
  if (!principal) return fail(principal.error());
  return Subject{std::move(*principal)};
}

Decoded<scope::Action> decode_action(const json& v) {
  if (!v.is_object()) return fail("expected an action as an object with `app` and `action`" + found(v));
  // Unknown keys are reported before missing ones. Repeated keys never get this far, because
  // parse_json has already refused them.
  for (const auto& item : v.items()) {
    if (item.key() != "app" && item.key() != "action") return fail("unknown action key " + backticked(item.key()));
  }
  if (!v.contains("app")) return fail("missing action key `app`");
  if (!v.contains("action")) return fail("missing action key `action`");
  auto app = decode_string(v.at("app"), "the action's app");
  if (!app) return fail(app.error());
  auto action = decode_string(v.at("action"), "the action's name");
  if (!action) return fail(action.error());
  return scope::Action{.app = std::move(*app), .action = std::move(*action)};
}

Decoded<Scope> decode_scope(const json& v) {
  auto tagged = decode_tagged(v, "a scope");
  if (!tagged) return fail(tagged.error());
  const std::string& name = tagged->name;
  if (name == "Workspace") {
    // Workspace is the one scope without data and is accepted only as the bare string "Workspace";
    // {"Workspace": ...} is refused.
    if (tagged->data != nullptr) return fail("scope variant `Workspace` takes no value");
    return Scope{scope::Workspace{}};
  }
  static constexpr std::array<std::string_view, 9> WITH_DATA = {
      "App", "ResourceType", "ResourceInstance", "FsPath", "Device", "NetHost", "Action", "Room", "FsRecord"};
  // Unknown names are refused here, before the data is looked at.
  if (std::ranges::find(WITH_DATA, name) == WITH_DATA.end()) return fail("unknown scope variant " + backticked(name));
  auto data = variant_data(*tagged, "scope");
  if (!data) return fail(data.error());
  const json& d = **data;

  if (name == "ResourceType") {
    auto type = decode_unit<ResourceType>(d, "resource type", RESOURCE_TYPE_NAMES);
    if (!type) return fail(type.error());
    return Scope{scope::ResourceType{*type}};
  }
  if (name == "Action") {
    auto action = decode_action(d);
    if (!action) return fail(action.error());
    return Scope{std::move(*action)};
  }
  // Every remaining scope holds a string. The error label is built from the variant name, for
  // example "the FsPath scope's value".
  auto text = decode_string(d, "the " + name + " scope's value");
  if (!text) return fail(text.error());
  // A ResourceInstance must hold UUID text; anything parse_uuid refuses fails the record.
  if (name == "ResourceInstance") {
    auto id = parse_uuid(*text);
    if (!id) return fail("invalid UUID " + backticked(*text));
    return Scope{scope::ResourceInstance{*id}};
  }
  if (name == "App") return Scope{scope::App{std::move(*text)}};
  if (name == "FsPath") return Scope{scope::FsPath{std::move(*text)}};
  if (name == "Device") return Scope{scope::Device{std::move(*text)}};
  if (name == "NetHost") return Scope{scope::NetHost{std::move(*text)}};
  if (name == "Room") return Scope{scope::Room{std::move(*text)}};
  // FsRecord is the only name left at this point.
  return Scope{scope::FsRecord{std::move(*text)}};
}

Decoded<Expiry> decode_expiry(const json& v) {
  auto tagged = decode_tagged(v, "an expiry");
  if (!tagged) return fail(tagged.error());
  const std::string& name = tagged->name;
  // The three unit variants are accepted only as bare strings.
  if (name == "Never" || name == "EndOfSession" || name == "AfterUse") {
    if (tagged->data != nullptr) return fail("expiry variant " + backticked(name) + " takes no value");
    if (name == "Never") return Expiry{expiry::Never{}};
    if (name == "EndOfSession") return Expiry{expiry::EndOfSession{}};
    return Expiry{expiry::AfterUse{}};
  }
  if (name != "AtUnix") return fail("unknown expiry variant " + backticked(name));
  auto data = variant_data(*tagged, "expiry");
  if (!data) return fail(data.error());
  // AtUnix must hold a non-negative integer, as in {"AtUnix": 100}; negative or fractional seconds
  // fail the record.
  if (!(*data)->is_number_unsigned()) return fail("expected `AtUnix` seconds as an unsigned integer" + found(**data));
  return Expiry{expiry::AtUnix{(*data)->get<std::uint64_t>()}};
}

Decoded<CapOverride> decode_record(const json& v) {
  if (!v.is_object()) return fail("expected a capability override object" + found(v));
  // Every key must be one of RECORD_KEYS before anything is decoded. After that, subject, scope,
  // effect and verb are required.
  for (const auto& item : v.items()) {
    if (std::ranges::find(RECORD_KEYS, item.key()) == RECORD_KEYS.end())
      return fail("unknown key " + backticked(item.key()));
  }
  for (std::string_view key : {"subject", "scope", "effect", "verb"}) {
    if (!v.contains(key)) return fail("missing key " + backticked(key));
  }

  CapOverride record;
  // Fields are decoded in the order subject, scope, effect, verb, and the first failure is the one
  // reported.
  auto subject = in_field("subject", decode_subject(v.at("subject")));
  if (!subject) return fail(subject.error());
  record.subject = std::move(*subject);
  auto scope = in_field("scope", decode_scope(v.at("scope")));
  if (!scope) return fail(scope.error());
  record.scope = std::move(*scope);
  auto effect = in_field("effect", decode_unit<Effect>(v.at("effect"), "effect", EFFECT_NAMES));
  if (!effect) return fail(effect.error());
  record.effect = *effect;
  auto verb = in_field("verb", decode_unit<Verb>(v.at("verb"), "verb", VERB_NAMES));
  if (!verb) return fail(verb.error());
  record.verb = *verb;

  // Optional keys default as the struct does: a missing id is the empty string and a missing
  // expiry is Never.
  if (v.contains("id")) {
    auto id = in_field("id", decode_string(v.at("id"), "an id"));
    if (!id) return fail(id.error());
    record.id = std::move(*id);
  }
  if (v.contains("expiry")) {
    auto expiry = in_field("expiry", decode_expiry(v.at("expiry")));
    if (!expiry) return fail(expiry.error());
    record.expiry = *expiry;
  }
  // A null granted_by is accepted because record_json writes null when there is no grantor.
  if (v.contains("granted_by") && !v.at("granted_by").is_null()) {
    auto by = in_field("granted_by", decode_principal(v.at("granted_by")));
    if (!by) return fail(by.error());
    record.granted_by = std::move(*by);
  }
  return record;
}

// Parses `text`, refusing an object that holds the same key twice (the
// library would silently keep the last one).
Decoded<json> parse_json(std::string_view text) {
  // parse_strict reports a repeated key as its own error kind, which is turned into a message
  // naming that key.
  auto value = jsonx::parse_strict(text);
  if (value) return std::move(*value);
  if (value.error().kind == jsonx::JsonError::Kind::DuplicateKey)
    return fail("duplicate key " + backticked(value.error().key));
  return fail(value.error().message());
}

ordered_json tagged_json(std::string_view name, ordered_json data) {
  // Builds the one-key tagged object that decode_tagged reads back.
  ordered_json out = ordered_json::object();
  out[std::string(name)] = std::move(data);
  return out;
}

template <typename E, std::size_t N>
std::string name_of(E value, const std::array<std::string_view, N>& names) {
  // Turns the enum into an array index; see the note on the name arrays.
  return std::string(names[static_cast<std::size_t>(value)]);
}

ordered_json principal_json(const Principal& p) {
  return tagged_json(name_of(p.kind, PRINCIPAL_NAMES), p.name);
}

ordered_json subject_json(const Subject& subject) {
  if (const auto* role = std::get_if<Role>(&subject)) return tagged_json("Role", name_of(*role, ROLE_NAMES));
  if (const auto* key = std::get_if<UserKey>(&subject)) {
    ordered_json bytes = ordered_json::array();
    // Bytes are written as integers 0-255, the form decode_user_key accepts.
    for (std::uint8_t b : *key) bytes.push_back(b);
    return tagged_json("User", std::move(bytes));
  }
  return tagged_json("Principal", principal_json(std::get<Principal>(subject)));
}

ordered_json scope_json(const Scope& scope) {
  return std::visit(
      overloaded{
          [](const scope::Workspace&) { return ordered_json("Workspace"); },
          [](const scope::App& s) { return tagged_json("App", s.app); },
          [](const scope::ResourceType& s) {
            return tagged_json("ResourceType", name_of(s.type, RESOURCE_TYPE_NAMES));
          },
          [](const scope::ResourceInstance& s) { return tagged_json("ResourceInstance", uuid_text(s.id)); },
          [](const scope::FsPath& s) { return tagged_json("FsPath", s.path); },
          [](const scope::Device& s) { return tagged_json("Device", s.name); },
          [](const scope::NetHost& s) { return tagged_json("NetHost", s.pattern); },
          [](const scope::Action& s) {
            ordered_json fields = ordered_json::object();
            fields["app"] = s.app;
            fields["action"] = s.action;
            return tagged_json("Action", std::move(fields));
          },
          [](const scope::Room& s) { return tagged_json("Room", s.room); },
          [](const scope::FsRecord& s) { return tagged_json("FsRecord", s.record); },
      },
      scope);
}

ordered_json expiry_json(const Expiry& expiry) {
  // Any alternative not tested here, in practice Never, is written as "Never".
  if (const auto* at = std::get_if<expiry::AtUnix>(&expiry)) return tagged_json("AtUnix", at->seconds);
  if (std::holds_alternative<expiry::EndOfSession>(expiry)) return "EndOfSession";
  if (std::holds_alternative<expiry::AfterUse>(expiry)) return "AfterUse";
  return "Never";
}

ordered_json record_json(const CapOverride& o) {
  // All seven keys are written in RECORD_KEYS order, including an empty id and a null granted_by,
  // so every written record passes decode_record.
  ordered_json out = ordered_json::object();
  out["subject"] = subject_json(o.subject);
  out["scope"] = scope_json(o.scope);
  out["effect"] = name_of(o.effect, EFFECT_NAMES);
  out["verb"] = name_of(o.verb, VERB_NAMES);
  out["id"] = o.id;
  out["expiry"] = expiry_json(o.expiry);
  out["granted_by"] = o.granted_by ? principal_json(*o.granted_by) : ordered_json(nullptr);
  return out;
}

}  // namespace

std::string CapabilityFileError::message() const {
  // `detail` is left out here; load_capability_file logs it as a separate field.
  return kind == Kind::Unreadable ? "capability file unreadable; launching with manifest permissions only"
                                  : "capability file malformed; launching with manifest permissions only";
}

std::string CapabilityEncodeError::message() const {
  return "could not encode capability overrides: " + detail;
}

// The file is all or nothing: one bad record rejects every record. The index is zero-based, so
// "record 2: ..." names the third element. An empty array is valid and gives no overrides.
std::expected<std::vector<CapOverride>, CapabilityFileError> parse_capability_file(std::string_view text) {
  const auto malformed = [](std::string detail) {
    return std::unexpected(CapabilityFileError{CapabilityFileError::Kind::Malformed, std::move(detail)});
  };
  auto value = parse_json(text);
  if (!value) return malformed(value.error());
  if (!value->is_array()) return malformed("expected an array of capability overrides" + found(*value));
  std::vector<CapOverride> overrides;
  overrides.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto record = decode_record((*value)[i]);
    if (!record) return malformed("record " + std::to_string(i) + ": " + record.error());
    overrides.push_back(std::move(*record));
  }
  return overrides;
}

std::expected<std::vector<CapOverride>, CapabilityFileError> read_capability_file(const std::filesystem::path& path) {
  // A read failure is Unreadable and a parse failure is Malformed, which changes only the warning
  // text.
  const auto unreadable = [](const FdError& err) {
    return std::unexpected(CapabilityFileError{CapabilityFileError::Kind::Unreadable, err.message()});
  };
  // A FIFO or a device named as the file must not hang or exhaust the launch.
  auto text = read_file_bounded(path);
  if (!text) return unreadable(text.error());
  return parse_capability_file(*text);
}

// Never fails: on any error it logs a warning with the path and the detail and returns no
// overrides, and the caller carries on as if the file were absent.
std::vector<CapOverride> load_capability_file(const std::filesystem::path& path) {
  auto overrides = read_capability_file(path);
  if (overrides) return std::move(*overrides);
  log::warn(FILE_TARGET, overrides.error().message(),
            {{"path", display_path(path)}, {"error", utf8_lossy(overrides.error().detail)}});
  return {};
}

std::expected<std::string, CapabilityEncodeError> write_capability_file(const std::vector<CapOverride>& overrides) {
  // ordered_json keeps the insertion order of the keys. dump(-1) writes compact text without
  // ensuring ASCII, and the strict handler throws on strings that are not valid UTF-8, which the
  // catch turns into an encode error instead of a file.
  try {
    ordered_json out = ordered_json::array();
    for (const CapOverride& o : overrides) out.push_back(record_json(o));
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(CapabilityEncodeError{e.what()});
  }
}

}  // namespace vesk::permissions
