// Capability overrides: the strict file format, the decision engine and the
// resolution of a launch's grants.
#include "launcher/permissions/capabilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/log.hpp"
#include "launcher/permissions/capability_file.hpp"

namespace vesk::permissions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* APP = "org.example.Notes";

// Builds one override with the common defaults: Read, no expiry and Grant. Effect comes last so
// that role and user-key records only need a subject and a scope. The id and granted_by stay
// default, which the writer emits as "id":"" and "granted_by":null.
CapOverride make(Subject subject, Scope scope, Verb verb = Verb::Read, Expiry expiry = expiry::Never{},
                 Effect effect = Effect::Grant) {
  CapOverride o;
  o.subject = std::move(subject);
  o.scope = std::move(scope);
  o.effect = effect;
  o.verb = verb;
  o.expiry = expiry;
  return o;
}

// Wraps `make` with an App principal as the subject, and takes the effect before the verb, unlike
// `make`.
CapOverride for_app(std::string_view app, Scope scope, Effect effect, Verb verb, Expiry expiry = expiry::Never{}) {
  return make(Principal{Principal::Kind::App, std::string(app)}, std::move(scope), verb, expiry, effect);
}

// A Grant whose subject is APP, the app that every launch_context(APP) and
// resolve_capabilities(APP, ...) call here stands for.
CapOverride grant(Scope scope, Verb verb, Expiry expiry = expiry::Never{}) {
  return for_app(APP, std::move(scope), Effect::Grant, verb, expiry);
}

// A never-expiring Restrict for APP. The engine cases below show that it acts as a ceiling on what
// matching grants can reach, not as a grant of its own.
CapOverride restrict_to(Scope scope, Verb verb) {
  return for_app(APP, std::move(scope), Effect::Restrict, verb);
}

using testing_support::LogCapture;
using testing_support::TempDir;

// Device resolver that finds no host paths for any name, so device grants add nothing to `rw`
// wherever it is passed.
std::vector<std::string> no_devices(std::string_view) {
  return {};
}

// ---------------------------------------------------------------------------
// The file format

const std::string GOOD =
    R"({"subject":{"Principal":{"App":"a"}},"scope":{"FsPath":"/p"},"effect":"Grant","verb":"Read"})";

// Splices a member into a single-object record and wraps it in an array. For example, with(GOOD,
// "\"x\":1") yields [{...,"verb":"Read","x":1}]. Callers that take .substr(1) drop the leading "["
// so the record can follow GOOD as a second element.
std::string with(const std::string& record, const std::string& extra_member) {
  return "[" + record.substr(0, record.size() - 1) + "," + extra_member + "}]";
}

// One-record array with the given subject and scope JSON, fixed to Grant and Read. `rest` is
// pasted before the closing brace, so it must start with a comma.
std::string record(const std::string& subject, const std::string& scope, const std::string& rest = "") {
  return R"([{"subject":)" + subject + R"(,"scope":)" + scope + R"(,"effect":"Grant","verb":"Read")" + rest + "}]";
}

struct MalformedCase {
  const char* name;
  std::string text;
  const char* detail;  // part of the error text
};

// Every case must fail as Malformed, and its detail must name the fault. The user-facing message
// is the same fixed text whatever the detail says. The "one bad record after a good one" case
// shows that a single bad record rejects the whole file, not only that record.
TEST(CapabilityFile, MalformedInputDiscardsTheWholeFile) {
  const std::string app = R"({"Principal":{"App":"a"}})";
  std::string bytes31, bytes_big;
  // bytes31 is 31 ones, one entry short of the 32 a user key needs. bytes_big appends 256, which
  // gives 32 entries with one outside the 0..255 byte range. Both are reported with the same "32
  // integers" wording.
  for (int i = 0; i < 31; ++i) bytes31 += (i ? ",1" : "1");
  bytes_big = bytes31 + ",256";
  const std::vector<MalformedCase> cases = {
      {"not json", "[{", "parse error"},
      {"empty file", "", "parse error"},
      {"object", "{}", "expected an array"},
      {"record not an object", "[1]", "record 0"},
      {"unknown key", with(GOOD, R"("note":"x")"), "unknown key `note`"},
      {"one bad record after a good one", "[" + GOOD + "," + with(GOOD, R"("x":1)").substr(1), "record 1"},
      {"duplicate key", with(GOOD, R"("verb":"Admin")"), "duplicate key `verb`"},
      {"missing verb", R"([{"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"Grant"}])",
       "missing key `verb`"},
      {"unknown effect",
       R"([{"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"grant","verb":"Read"}])",
       "unknown effect variant `grant`"},
      {"unknown verb", R"([{"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"Grant","verb":"Own"}])",
       "unknown verb variant"},
      {"unknown subject", record(R"({"Group":"g"})", R"("Workspace")"), "unknown subject variant"},
      {"unknown principal", record(R"({"Principal":{"Robot":"r"}})", R"("Workspace")"), "unknown principal"},
      {"unknown role", record(R"({"Role":"Guest"})", R"("Workspace")"), "unknown role"},
      {"user key too short", record(R"({"User":[)" + bytes31 + "]}", R"("Workspace")"), "32 integers"},
      {"user key byte too big", record(R"({"User":[)" + bytes_big + "]}", R"("Workspace")"), "32 integers"},
      {"unknown scope", record(app, R"({"Folder":"/x"})"), "unknown scope variant"},
      {"Workspace with a value", record(app, R"({"Workspace":null})"), "takes no value"},
      {"data variant as a bare name", record(app, R"("FsPath")"), "needs a value"},
      {"variant object with two keys", record(app, R"({"FsPath":"/x","Device":"camera"})"), "one key"},
      {"path of the wrong type", record(app, R"({"FsPath":7})"), "as a string"},
      {"unknown key inside Action", record(app, R"({"Action":{"app":"a","action":"b","x":1}})"), "unknown action key"},
      {"Action without its name", record(app, R"({"Action":{"app":"a"}})"), "missing action key"},
      {"bad UUID", record(app, R"({"ResourceInstance":"not-a-uuid"})"), "invalid UUID"},
      {"unknown resource type", record(app, R"({"ResourceType":"Video"})"), "unknown resource type"},
      {"negative expiry", record(app, R"("Workspace")", R"(,"expiry":{"AtUnix":-1})"), "unsigned"},
      {"fractional expiry", record(app, R"("Workspace")", R"(,"expiry":{"AtUnix":1.5})"), "unsigned"},
      {"unknown expiry", record(app, R"("Workspace")", R"(,"expiry":"Tomorrow")"), "unknown expiry"},
      {"null expiry", record(app, R"("Workspace")", R"(,"expiry":null)"), "expiry"},
      {"null id", record(app, R"("Workspace")", R"(,"id":null)"), "`id`"},
      {"granted_by not a principal", record(app, R"("Workspace")", R"(,"granted_by":"me")"), "granted_by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_capability_file(c.text);
    // An ASSERT here ends the whole test at the first case that unexpectedly parses, since error()
    // is only meaningful when there is no value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, CapabilityFileError::Kind::Malformed);
    EXPECT_THAT(parsed.error().detail, HasSubstr(c.detail));
    EXPECT_EQ(parsed.error().message(), "capability file malformed; launching with manifest permissions only");
  }
}

TEST(CapabilityFile, OptionalKeysTakeTheirDefaults) {
  // GOOD has no id, expiry or granted_by, yet it must equal an override with Never expiry and
  // default id and granted_by. Absent optional keys therefore parse to those defaults.
  auto parsed = parse_capability_file("[" + GOOD + "]");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front(), for_app("a", scope::FsPath{"/p"}, Effect::Grant, Verb::Read));

  // Whitespace around an empty array is accepted and yields zero overrides rather than an error.
  auto empty = parse_capability_file(" [ ] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

// The writer emits all seven keys in the fixed order subject, scope, effect, verb, id, expiry,
// granted_by, with defaults spelled out and no whitespace between tokens. Spaces inside string
// values are kept as written.
TEST(CapabilityFile, WritesTheCompactFormInKeyOrder) {
  auto text = write_capability_file(
      {for_app("org.vesk.Files", scope::FsPath{"/run/user/1000/x y"}, Effect::Grant, Verb::Read)});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"subject":{"Principal":{"App":"org.vesk.Files"}},"scope":{"FsPath":"/run/user/1000/x y"},)"
                   R"("effect":"Grant","verb":"Read","id":"","expiry":"Never","granted_by":null}])");
  EXPECT_EQ(*write_capability_file({}), "[]");
}

// Covers every subject form (each principal kind, roles, a raw user key), every scope variant,
// every expiry and every verb. A parse of the written text must give back an equal list, in the
// same order.
TEST(CapabilityFile, EveryVariantSurvivesAWriteAndARead) {
  UserKey key{};
  // Key bytes run 0, 8, ..., 248 (31 * 8), so all fit in a byte and the 32-integer array
  // round-trips.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8);
  // parse_uuid accepts mixed case, and the writer prints the UUID in lowercase, as the substring
  // check below requires.
  const Uuid uuid = *parse_uuid("0123ABCD-4567-89ab-cdef-0123456789AB");
  // 1u << 31 is 2147483648, one past the signed 32-bit maximum, so the expiry must be kept as an
  // unsigned value when written and read back.
  auto with_extras = for_app("x", scope::Workspace{}, Effect::Restrict, Verb::Admin, expiry::AtUnix{1u << 31});
  with_extras.id = "grant-7";
  with_extras.granted_by = Principal{Principal::Kind::Person, "ana"};
  const std::vector<CapOverride> all = {
      with_extras,
      make(Role::Commenter, scope::App{"y"}, Verb::Read, expiry::EndOfSession{}),
      make(key, scope::ResourceType{ResourceType::ChatLog}, Verb::Read, expiry::AfterUse{}),
      make(Principal{Principal::Kind::Token, "t"}, scope::ResourceInstance{uuid}),
      make(Principal{Principal::Kind::Agent, "g"}, scope::Device{"camera"}),
      make(Principal{Principal::Kind::Room, "r"}, scope::NetHost{".Example.org"}),
      make(Role::Denied, scope::Action{"app", "share"}, Verb::Invite),
      make(Role::Owner, scope::Room{"lobby"}, Verb::Comment),
      make(Role::Viewer, scope::FsRecord{"rec"}, Verb::Write),
  };
  auto text = write_capability_file(all);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"({"ResourceInstance":"0123abcd-4567-89ab-cdef-0123456789ab"})"));
  EXPECT_THAT(*text, HasSubstr(R"("expiry":{"AtUnix":2147483648},"granted_by":{"Person":"ana"})"));
  auto back = parse_capability_file(*text);
  ASSERT_TRUE(back.has_value()) << back.error().detail;
  EXPECT_EQ(*back, all);
}

TEST(CapabilityFile, StringsThatAreNotUtf8CannotBeWritten) {
  // Byte 0xff can never occur in UTF-8, so the writer returns an error instead of text.
  auto text = write_capability_file({grant(scope::FsPath{"/home/\xff"}, Verb::Read)});
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), HasSubstr("could not encode capability overrides"));
}

// load_capability_file never fails outward. An unusable file gives zero overrides and exactly one
// WARN line, while a usable one gives its overrides and logs nothing.
TEST(CapabilityFile, LoadingLogsExactlyOneWarningForAFileItCannotUse) {
  TempDir dir("vesk-caps");
  struct Case {
    const char* name;
    fs::path path;
    std::vector<std::string> lines;
    std::size_t overrides;
  };
  const fs::path missing = dir.path / "missing.json";
  const fs::path object = dir.write("object.json", "{}");
  const fs::path bad_record = dir.write("bad.json", "[" + GOOD + "," + with(GOOD, R"("x":1)").substr(1));
  // A FIFO nobody writes to would block a plain read for ever.
  const fs::path fifo = dir.path / "fifo.json";
  // The FIFO case completing at all shows that the loader rejects non-regular files before it
  // opens them for reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Unreadable files report the OS error text, or "not a regular file" for the FIFO and /dev/zero.
  // Malformed files use a different message that carries the parser's detail. The "good" file
  // lists GOOD twice and must yield 2 overrides, so duplicate records are kept.
  const std::vector<Case> cases = {
      {"missing",
       missing,
       {"WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only path=" +
        missing.string() + R"x( error="No such file or directory (os error 2)")x"},
       0},
      {"directory",
       dir.path,
       {"WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only path=" +
        dir.path.string() + R"x( error="Is a directory (os error 21)")x"},
       0},
      {"fifo",
       fifo,
       {"WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only path=" +
        fifo.string() + R"x( error="not a regular file")x"},
       0},
      {"device",
       "/dev/zero",
       {"WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only "
        R"x(path=/dev/zero error="not a regular file")x"},
       0},
      {"object",
       object,
       {"WARN launcher::capabilities: capability file malformed; launching with manifest permissions only path=" +
        object.string() + R"( error="expected an array of capability overrides, found object")"},
       0},
      {"one bad record",
       bad_record,
       {"WARN launcher::capabilities: capability file malformed; launching with manifest permissions only path=" +
        bad_record.string() + R"( error="record 1: unknown key `x`")"},
       0},
      {"empty array", dir.write("empty.json", "[]"), {}, 0},
      {"good", dir.write("good.json", "[" + GOOD + "," + GOOD + "]"), {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(load_capability_file(c.path).size(), c.overrides);
    EXPECT_EQ(log.lines, c.lines);
  }
}

// ---------------------------------------------------------------------------
// The decision engine

TEST(Engine, VerbCoverage) {
  using enum Verb;
  // Each granted verb paired with every verb it covers. Write and Invite are not on one ladder:
  // Invite covers only Read and itself, Write covers Read and Comment but not Invite, and only
  // Admin covers all five.
  const std::vector<std::pair<Verb, std::vector<Verb>>> covers = {
      {Read, {Read}},
      {Comment, {Read, Comment}},
      {Write, {Read, Comment, Write}},
      {Invite, {Read, Invite}},
      {Admin, {Read, Comment, Write, Invite, Admin}},
  };
  for (const auto& [granted, covered] : covers) {
    // All 25 granted/requested pairs are checked, so a verb missing from a covered list is
    // asserted not to be covered.
    for (Verb requested : {Read, Comment, Write, Invite, Admin}) {
      const bool expected = std::ranges::find(covered, requested) != covered.end();
      EXPECT_EQ(verb_covers(granted, requested), expected)
          << static_cast<int>(granted) << " vs " << static_cast<int>(requested);
    }
  }
}

// Prefixes match whole path components: "/home/u" covers "/home/u" and "/home/u/x" but not
// "/home/ux". An empty or "/" prefix covers any absolute path. A trailing slash on the prefix
// changes nothing, a relative path is never covered, and a longer prefix does not cover its
// parent.
TEST(Engine, PathPrefixes) {
  struct Case {
    const char* prefix;
    const char* path;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"", "/anything", true},
      {"/", "/anything", true},
      {"/home/u", "/home/u", true},
      {"/home/u", "/home/u/x", true},
      {"/home/u/", "/home/u/x", true},
      {"/home/u/", "/home/u", true},
      {"/home/u", "/home/ux", false},
      {"/home/u/doc", "/home/u/documents", false},
      {"/home/u/doc", "/home/u/doc/letter.txt", true},
      {"/home/u/x", "/home/u", false},
      {"/home/u", "home/u/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_prefix_covers(c.prefix, c.path), c.covers) << c.prefix << " ~ " << c.path;
  }
}

TEST(Engine, SubjectMatching) {
  UserKey key{};
  key[0] = 0xab;
  key[31] = 0x01;
  // "ab" plus 60 zeros plus "01" is the 64-character lowercase hex of `key`, whose bytes are zero
  // except the first (0xab) and the last (0x01).
  const std::string hex = "ab" + std::string(60, '0') + "01";
  UserKey other = key;
  // `other` differs from `key` only in byte 1, so a match must compare the whole key.
  other[1] = 1;

  // The "a role/user without one" cases show that this context carries only the app's principal,
  // with no role and no user key.
  const CapabilityContext app = launch_context(APP);
  const CapabilityContext user{.principals = {}, .user = key, .role = Role::Editor};
  // A context whose only identity is a Person principal named by the key's hex, with no key set.
  const CapabilityContext person{.principals = {Principal{Principal::Kind::Person, hex}}, .user = {}, .role = {}};

  struct Case {
    const char* name;
    Subject subject;
    const CapabilityContext& context;
    bool matches;
  };
  // The last two cases show that a Person principal spelled as the key's hex and the raw key match
  // each other in both directions. App ids and principal kinds must match exactly.
  const std::vector<Case> cases = {
      {"the app", Principal{Principal::Kind::App, APP}, app, true},
      {"another app", Principal{Principal::Kind::App, "org.example.Other"}, app, false},
      {"app id is case-sensitive", Principal{Principal::Kind::App, "org.example.notes"}, app, false},
      {"same name, other kind", Principal{Principal::Kind::Agent, APP}, app, false},
      {"a role without one in the context", Role::Owner, app, false},
      {"a user without one in the context", key, app, false},
      {"the role", Role::Editor, user, true},
      {"another role", Role::Viewer, user, false},
      {"the user key", key, user, true},
      {"another user key", other, user, false},
      {"a person named by the user's key", Principal{Principal::Kind::Person, hex}, user, true},
      {"a user key matching a person principal", key, person, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_matches(c.subject, c.context), c.matches) << c.name;
  }
}

// Scope variants reach only their own target kinds. An App scope covers that app, its actions and
// instances whose owning app is the same string, by exact equality. An instance with no owning app
// is outside every App scope. ResourceInstance matches by id whatever the type, and FsPath never
// covers a Device target even with the same text.
TEST(Engine, ScopeCoverage) {
  const Uuid u1 = *parse_uuid("00000000-0000-0000-0000-000000000001");
  const Uuid u2 = *parse_uuid("00000000-0000-0000-0000-000000000002");
  struct Case {
    const char* name;
    Scope scope;
    ResourceTarget target;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"workspace covers a path", scope::Workspace{}, target::FsPath{"/x"}, true},
      {"workspace covers itself", scope::Workspace{}, target::Workspace{}, true},
      {"app covers the app", scope::App{"a"}, target::App{"a"}, true},
      {"app covers its actions", scope::App{"a"}, target::Action{"a", "share"}, true},
      {"app covers its instances", scope::App{"a"}, target::Instance{ResourceType::Note, u1, "a"}, true},
      {"app misses an instance of no app", scope::App{"a"}, target::Instance{ResourceType::Note, u1, {}}, false},
      {"app does not cover the workspace", scope::App{"a"}, target::Workspace{}, false},
      // A scope for one app never reaches another, nor its actions and instances.
      {"app does not cover another app", scope::App{"org.a"}, target::App{"org.b"}, false},
      {"app does not cover an app it is a prefix of", scope::App{"org.a"}, target::App{"org.ab"}, false},
      {"app does not cover another app's action", scope::App{"org.a"}, target::Action{"org.b", "share"}, false},
      {"app does not cover another app's instance", scope::App{"org.a"},
       target::Instance{ResourceType::Note, u1, "org.b"}, false},
      {"type covers an instance", scope::ResourceType{ResourceType::Kanban},
       target::Instance{ResourceType::Kanban, u1, {}}, true},
      {"type misses another type", scope::ResourceType{ResourceType::Kanban},
       target::Instance{ResourceType::Note, u1, {}}, false},
      {"instance by id", scope::ResourceInstance{u1}, target::Instance{ResourceType::File, u1, {}}, true},
      {"instance by other id", scope::ResourceInstance{u1}, target::Instance{ResourceType::File, u2, {}}, false},
      {"path prefix", scope::FsPath{"/home/u"}, target::FsPath{"/home/u/a"}, true},
      {"path is not a device", scope::FsPath{"/dev"}, target::Device{"/dev"}, false},
      {"device exact", scope::Device{"camera"}, target::Device{"camera"}, true},
      {"device case-sensitive", scope::Device{"camera"}, target::Device{"Camera"}, false},
      {"host pattern", scope::NetHost{".example.org"}, target::NetHost{"api.example.org"}, true},
      {"action both strings", scope::Action{"a", "share"}, target::Action{"a", "print"}, false},
      {"room", scope::Room{"r"}, target::Room{"r"}, true},
      {"record", scope::FsRecord{"r"}, target::FsRecord{"s"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_covers(c.scope, c.target), c.covers) << c.name;
  }
}

// The decision has three outcomes. NotGranted means no grant covers the request, Restricted means
// a grant covers it but a ceiling does not, and Allowed means both cover it. For example, {Admin,
// Write, Invite}: Admin covers Invite but Write does not, so Restricted. {Read, Write, Write}:
// Read does not cover Write, so NotGranted even though the ceiling would allow it.
TEST(Engine, RestrictionIsACeiling) {
  using enum Verb;
  struct Case {
    Verb granted;
    std::optional<Verb> ceiling;
    Verb requested;
    Decision decision;
  };
  const std::vector<Case> cases = {
      {Write, {}, Write, Decision::Allowed},        {Read, {}, Write, Decision::NotGranted},
      {Admin, Write, Write, Decision::Allowed},     {Admin, Write, Invite, Decision::Restricted},
      {Admin, Write, Admin, Decision::Restricted},  {Admin, Read, Comment, Decision::Restricted},
      {Admin, Read, Read, Decision::Allowed},       {Admin, Admin, Admin, Decision::Allowed},
      {Write, Invite, Write, Decision::Restricted}, {Read, Write, Write, Decision::NotGranted},
  };
  const ResourceTarget target = target::FsPath{"/home/u/a"};
  for (const auto& c : cases) {
    std::vector<CapOverride> overrides = {grant(scope::FsPath{"/home/u"}, c.granted)};
    // The restriction is Workspace-scoped while the grant is FsPath-scoped. A Workspace ceiling
    // still applies to a path target.
    if (c.ceiling) overrides.push_back(restrict_to(scope::Workspace{}, *c.ceiling));
    EXPECT_EQ(decide(c.requested, launch_context(APP), target, overrides, 0), c.decision)
        << static_cast<int>(c.granted) << "/" << (c.ceiling ? static_cast<int>(*c.ceiling) : -1) << "/"
        << static_cast<int>(c.requested);
    // The same decision must come out with the overrides reversed, so their order in the file
    // never matters.
    std::ranges::reverse(overrides);
    EXPECT_EQ(decide(c.requested, launch_context(APP), target, overrides, 0), c.decision) << "reversed";
  }
}

// An AtUnix expiry is already reached in its own second, so only a strictly later second is live.
// EndOfSession and AfterUse do not end a grant at decision time.
TEST(Engine, ExpiryIsReachedAtItsSecond) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    Expiry expiry;
    Decision decision;
  };
  const std::vector<Case> cases = {
      {"earlier second", expiry::AtUnix{now - 1}, Decision::NotGranted},
      {"current second", expiry::AtUnix{now}, Decision::NotGranted},
      {"next second", expiry::AtUnix{now + 1}, Decision::Allowed},
      {"never", expiry::Never{}, Decision::Allowed},
      {"end of session", expiry::EndOfSession{}, Decision::Allowed},
      {"after use", expiry::AfterUse{}, Decision::Allowed},
  };
  for (const auto& c : cases) {
    const std::vector<CapOverride> overrides = {grant(scope::Device{"camera"}, Verb::Read, c.expiry)};
    EXPECT_EQ(decide(Verb::Read, launch_context(APP), target::Device{"camera"}, overrides, now), c.decision) << c.name;
  }
  // An expired restriction no longer caps a grant.
  const std::vector<CapOverride> capped = {
      grant(scope::Workspace{}, Verb::Write),
      for_app(APP, scope::Workspace{}, Effect::Restrict, Verb::Read, expiry::AtUnix{now})};
  EXPECT_EQ(decide(Verb::Write, launch_context(APP), target::Workspace{}, capped, now), Decision::Allowed);
}

// The context matches both the app's Admin grant and a grant addressed to the Denied role. A
// Denied role still yields NotGranted, even for Read.
TEST(Engine, ADeniedRoleIsNeverGranted) {
  CapabilityContext denied = launch_context(APP);
  denied.role = Role::Denied;
  const std::vector<CapOverride> overrides = {grant(scope::Workspace{}, Verb::Admin),
                                              make(Role::Denied, scope::Workspace{}, Verb::Admin)};
  EXPECT_EQ(decide(Verb::Read, denied, target::Workspace{}, overrides, 0), Decision::NotGranted);
}

// ---------------------------------------------------------------------------
// Resolution for a launch

TEST(Resolve, OverridesForAnotherAppAreIgnored) {
  // Every override names another app or a role. Resolution for org.example.Y must equal an empty,
  // default-constructed result, with no paths, hosts, devices or participation.
  const std::vector<CapOverride> overrides = {
      for_app("org.example.X", scope::FsPath{"/home/u"}, Effect::Grant, Verb::Write),
      for_app("org.example.X", scope::Workspace{}, Effect::Grant, Verb::Write),
      for_app("org.example.X", scope::NetHost{"example.org"}, Effect::Grant, Verb::Read),
      make(Role::Owner, scope::FsPath{"/srv"}, Verb::Write),
  };
  EXPECT_EQ(resolve_capabilities("org.example.Y", overrides, 0, no_devices), WorkspaceCapabilities{});
}

TEST(Resolve, InvalidGrantedPathsAreSkippedWithAWarning) {
  struct Case {
    std::string path;
    bool valid;
  };
  // Rejected: the root, the empty string, relative paths, any "." or ".." component, and an
  // embedded NUL. The length-7 constructor keeps the NUL inside the string. Accepted: doubled or
  // trailing slashes and names that merely start with dots. Accepted paths appear in `ro` exactly
  // as written, not normalized.
  const std::vector<Case> cases = {
      {"/", false},
      {"//", false},
      {"", false},
      {"relative/path", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/.", false},
      {std::string("/etc\0/x", 7), false},
      {"/a//b", true},
      {"/a/b/", true},
      {"/a/.hidden", true},
      {"/a/..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    const std::vector<CapOverride> overrides = {grant(scope::FsPath{c.path}, Verb::Read)};
    const auto caps = resolve_capabilities(APP, overrides, 0, no_devices);
    if (c.valid) {
      EXPECT_THAT(caps.ro, ElementsAre(c.path));
      EXPECT_THAT(log.lines, IsEmpty());
    } else {
      EXPECT_THAT(caps.ro, IsEmpty());
      // Each rejected path logs exactly one warning and grants nothing.
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_THAT(log.lines[0], HasSubstr("WARN launcher::capabilities: ignoring filesystem capability: not an "
                                          "absolute path below the root path="));
    }
  }
}

TEST(Resolve, PathsMergeAndRespectTheCeiling) {
  struct Case {
    const char* name;
    std::vector<CapOverride> overrides;
    std::vector<std::string> ro;
    std::vector<std::string> rw;
  };
  // A path lands in either `ro` or `rw`, never both. The strongest live grant reaching it decides
  // which, capped by any covering restriction. Workspace-scoped grants and restrictions also reach
  // granted paths. Entries are sorted by bytes and kept as written: "/a" and "/a/" stay separate,
  // and "/Z" (0x5A) sorts before "/\xc3\xa9" (0xC3).
  const std::vector<Case> cases = {
      {"read and write on one path give one writable entry",
       {grant(scope::FsPath{"/srv/a"}, Verb::Read), grant(scope::FsPath{"/srv/a"}, Verb::Write)},
       {},
       {"/srv/a"}},
      {"a read restriction above a write grant makes it read-only",
       {grant(scope::FsPath{"/home/u/docs"}, Verb::Write), restrict_to(scope::FsPath{"/home"}, Verb::Read)},
       {"/home/u/docs"},
       {}},
      {"a workspace write grant makes granted paths writable",
       {grant(scope::FsPath{"/srv/a"}, Verb::Read), grant(scope::Workspace{}, Verb::Write)},
       {},
       {"/srv/a"}},
      {"a workspace read restriction makes granted paths read-only",
       {grant(scope::FsPath{"/srv/a"}, Verb::Admin), restrict_to(scope::Workspace{}, Verb::Read)},
       {"/srv/a"},
       {}},
      {"paths are kept as written, in byte order",
       {grant(scope::FsPath{"/b"}, Verb::Read), grant(scope::FsPath{"/a/"}, Verb::Read),
        grant(scope::FsPath{"/a"}, Verb::Read), grant(scope::FsPath{"/\xc3\xa9"}, Verb::Write),
        grant(scope::FsPath{"/Z"}, Verb::Write)},
       {"/a", "/a/", "/b"},
       {"/Z", "/\xc3\xa9"}},
      {"an expired grant is dropped",
       {grant(scope::FsPath{"/srv/old"}, Verb::Write, expiry::AtUnix{100}),
        grant(scope::FsPath{"/srv/new"}, Verb::Read, expiry::AtUnix{101})},
       {"/srv/new"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // now is 100, so the AtUnix{100} grant is already expired while AtUnix{101} is still live.
    const auto caps = resolve_capabilities(APP, c.overrides, 100, no_devices);
    EXPECT_EQ(caps.ro, c.ro);
    EXPECT_EQ(caps.rw, c.rw);
    EXPECT_THAT(log.lines, IsEmpty());
  }
}

TEST(Resolve, ParticipationAndTheWorkspaceFloor) {
  struct Case {
    const char* name;
    std::vector<CapOverride> overrides;
    Participation resolved;
    Participation in_workspace;
  };
  // Only live Workspace-scoped grants set participation. Read and Comment give ReadOnly, Write
  // gives Author, and a Read ceiling lowers Write to ReadOnly. FsPath and App scopes leave it at
  // None, even with Admin.
  const std::vector<Case> cases = {
      {"no workspace grant", {grant(scope::FsPath{"/srv"}, Verb::Admin)}, Participation::None, Participation::ReadOnly},
      {"read", {grant(scope::Workspace{}, Verb::Read)}, Participation::ReadOnly, Participation::ReadOnly},
      {"comment", {grant(scope::Workspace{}, Verb::Comment)}, Participation::ReadOnly, Participation::ReadOnly},
      {"write", {grant(scope::Workspace{}, Verb::Write)}, Participation::Author, Participation::Author},
      {"write capped at read",
       {grant(scope::Workspace{}, Verb::Write), restrict_to(scope::Workspace{}, Verb::Read)},
       Participation::ReadOnly,
       Participation::ReadOnly},
      {"expired write",
       {grant(scope::Workspace{}, Verb::Write, expiry::AtUnix{5})},
       Participation::None,
       Participation::ReadOnly},
      {"app-scoped grant does not count",
       {grant(scope::App{APP}, Verb::Admin)},
       Participation::None,
       Participation::ReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = resolve_capabilities(APP, c.overrides, 5, no_devices);
    EXPECT_EQ(caps.participation, c.resolved);
    // Outside a workspace the floor changes nothing. Inside one, None is raised to ReadOnly and
    // higher levels are kept.
    apply_workspace_floor(caps, false);
    EXPECT_EQ(caps.participation, c.resolved);
    apply_workspace_floor(caps, true);
    EXPECT_EQ(caps.participation, c.in_workspace);
  }
}

TEST(Resolve, DevicesAndHosts) {
  const std::vector<CapOverride> overrides = {
      grant(scope::FsPath{"/dev/snd"}, Verb::Write),
      grant(scope::Device{"microphone"}, Verb::Read),
      grant(scope::NetHost{".Example.ORG"}, Verb::Read),
      grant(scope::Device{"camera"}, Verb::Read),
      grant(scope::Device{"microphone"}, Verb::Write),
      grant(scope::Device{"scanner"}, Verb::Read),
      grant(scope::NetHost{"api.test"}, Verb::Read),
      grant(scope::NetHost{".Example.ORG"}, Verb::Read),
      grant(scope::Device{"gone"}, Verb::Read, expiry::AtUnix{1}),
  };
  std::vector<std::string> asked;
  // Records each name it is asked for, so the expectations below can check which device grants
  // reach the resolver and in what order.
  const DeviceResolver resolve = [&](std::string_view name) -> std::vector<std::string> {
    asked.emplace_back(name);
    if (name == "microphone") return {"/run/user/1/pipewire-0", "/dev//snd/"};
    if (name == "camera") return {"/dev/video0", "/run/user/1/pipewire-0"};
    return {};
  };
  const auto caps = resolve_capabilities(APP, overrides, 1, resolve);
  // Each device name is resolved once, in order of first appearance. The second microphone grant
  // is not asked again, and the expired "gone" grant (AtUnix{1} with now 1) is never asked.
  EXPECT_THAT(asked, ElementsAre("microphone", "camera", "scanner"));
  // "scanner" is listed even though it resolves to no paths.
  EXPECT_THAT(caps.devices, ElementsAre("microphone", "camera", "scanner"));
  // Resolved device paths land in `rw` although the device grants are only Read. They follow the
  // granted "/dev/snd" in resolver order rather than sorted, with repeats dropped. "/dev//snd/"
  // adds no entry beside the granted "/dev/snd".
  EXPECT_THAT(caps.rw, ElementsAre("/dev/snd", "/run/user/1/pipewire-0", "/dev/video0"));
  // Hosts keep their written case, drop exact repeats and keep first-appearance order. Any host
  // grant turns `network` on.
  EXPECT_THAT(caps.hosts, ElementsAre(".Example.ORG", "api.test"));
  EXPECT_TRUE(caps.network);
  EXPECT_EQ(decide(Verb::Read, launch_context(APP), target::NetHost{"www.example.org"}, overrides, 1),
            Decision::Allowed);
}

TEST(Resolve, DeviceNamesMapToHostPaths) {
  TempDir dir("vesk-caps");
  const fs::path dev = dir.path / "dev";
  const fs::path runtime = dir.path / "run";
  // "camera" must pick only the entries whose names start with "video": "vide" is too short and
  // "xvideo1" starts elsewhere. "snd" is created as a directory through its pcm file.
  for (const char* name : {"video10", "video0", "video", "vide", "videox", "xvideo1", "snd/pcmC0D0p"}) {
    dir.write(fs::path("dev") / name, "x");
  }
  const DeviceRoots roots{.dev = dev, .runtime_dir = runtime};
  const auto at = [&](const char* name) { return (dev / name).string(); };

  // Matches come back in byte order: "video" < "video0" < "video10" < "videox".
  EXPECT_THAT(resolve_device_in("camera", roots), ElementsAre(at("video"), at("video0"), at("video10"), at("videox")));
  EXPECT_THAT(resolve_device_in("microphone", roots), ElementsAre(at("snd")));
  dir.write("run/pipewire-0", "x");
  // Once pipewire-0 exists under the runtime dir, "microphone" lists it before the "snd" entry.
  EXPECT_THAT(resolve_device_in("microphone", roots), ElementsAre((runtime / "pipewire-0").string(), at("snd")));
  EXPECT_THAT(resolve_device_in("Camera", roots), IsEmpty());
  // A missing dev root yields an empty list, not an error.
  EXPECT_THAT(resolve_device_in("camera", DeviceRoots{.dev = dir.path / "none", .runtime_dir = runtime}), IsEmpty());
}

TEST(Resolve, LaunchStepDegradesAndLogsTheResult) {
  TempDir dir("vesk-caps");
  // The file grants APP one path, two devices and one host. The Workspace Write grant for another
  // app must have no effect on APP.
  const fs::path file =
      dir.write("caps.json",
                write_capability_file(
                    {grant(scope::FsPath{"/srv/a"}, Verb::Read), grant(scope::Device{"camera"}, Verb::Read),
                     grant(scope::Device{"microphone"}, Verb::Read), grant(scope::NetHost{"example.org"}, Verb::Read),
                     for_app("org.example.Other", scope::Workspace{}, Effect::Grant, Verb::Write)})
                    .value());
  const DeviceResolver resolve = [](std::string_view name) -> std::vector<std::string> {
    return {"/dev/" + std::string(name)};
  };
  struct Case {
    const char* name;
    std::optional<fs::path> capabilities;
    std::optional<std::string> workspace;
    Participation participation;
    std::vector<std::string> lines;
  };
  // Every run ends with one INFO summary line, preceded by the loader's WARN when the file is
  // unusable. In a workspace the floor lifts participation to ReadOnly. For the granted file, rw=2
  // counts /dev/camera and /dev/microphone from the resolver, ro=1 is /srv/a, and the host sets
  // network=true.
  const std::vector<Case> cases = {
      {"no file, no workspace",
       {},
       {},
       Participation::None,
       {"INFO vesk_launcher::capabilities: workspace capabilities resolved app=org.example.Notes ro=0 rw=0 "
        "devices=\"\" network=false"}},
      {"missing file in a workspace",
       dir.path / "missing.json",
       "room-1",
       Participation::ReadOnly,
       {"WARN launcher::capabilities: capability file unreadable; launching with manifest permissions only path=" +
            (dir.path / "missing.json").string() + " error=\"No such file or directory (os error 2)\"",
        "INFO vesk_launcher::capabilities: workspace capabilities resolved app=org.example.Notes ro=0 rw=0 "
        "devices=\"\" network=false"}},
      {"granted file",
       file,
       {},
       Participation::None,
       {"INFO vesk_launcher::capabilities: workspace capabilities resolved app=org.example.Notes ro=1 rw=2 "
        "devices=camera,microphone network=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LaunchRequest request;
    request.capabilities = c.capabilities;
    request.workspace_id = c.workspace;
    // now is 10, so the never-expiring grants in the file are all live.
    const auto caps = resolve_launch_capabilities(APP, request, 10, resolve);
    EXPECT_EQ(caps.participation, c.participation);
    EXPECT_EQ(log.lines, c.lines);
  }
}

// unix_now must fall in the same second as `before`, or the next one if a second boundary passes
// between the two reads.
TEST(Resolve, ClockReadsWholeSeconds) {
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  const auto now = unix_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace vesk::permissions
