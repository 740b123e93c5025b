// Identity records: strict reading (field rules, line and column in
// messages, duplicate keys), the private-file rule, and the written form.
#include "identity/record.hpp"

#include <sys/stat.h>

#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// Returns a 32-element JSON array repeating v, e.g. v = 7 gives [7,7,...,7] with 31 commas, the
// size a group_public_key needs.
std::string key_array(std::uint8_t v) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

// A record with every required key; `extra` is spliced in before the
// closing brace of the top object.
std::string record_json(std::string extra = "", std::string identity_extra = "") {
  // identity_extra lands after share_index inside threshold_identity; the base record is
  // schema_version 2 with neither secret_bytes nor secret_ref, and it still parses.
  return R"({"display_name":"A","avatar_color":[1,2,3],"threshold_identity":{"single_device":true,"group_public_key":)" +
         key_array(7) + R"(,"threshold":1,"total_shares":1,"share_index":0)" + identity_extra +
         R"(},"schema_version":2)" + extra + "}";
}

std::string without_avatar() {
  std::string s = record_json();
  // The erased text `"avatar_color":[1,2,3],` is 14 characters of quoted key, a colon, 7 of array
  // and a comma, 23 in all, so what is left is still valid JSON.
  s.erase(s.find("\"avatar_color\":[1,2,3],"), 23);
  return s;
}

TEST(RecordParse, ReadsFieldsAndDefaults) {
  // The unknown key's nested value, down to a null inside an object, is skipped rather than
  // refused.
  auto r = parse_record(record_json(R"(,"unknown":{"x":[1,{"y":null}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->display_name, "A");
  EXPECT_EQ(r->avatar_color, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(r->threshold_identity.single_device);
  EXPECT_EQ(r->threshold_identity.group_public_key[31], 7);
  // Keys absent from the text take defaults: an empty created_at and secret_bytes, and no
  // secret_ref.
  EXPECT_EQ(r->created_at, "");
  EXPECT_TRUE(r->threshold_identity.secret_bytes.empty());
  EXPECT_FALSE(r->secret_ref);
}

// Columns count from 1: `{"avatar_color":[1,2,3]}` is 24 characters and the missing field is
// reported at 24, its closing brace, just as without_avatar() reports at its full length.
// Duplicates are caught at any depth, even inside an unknown key. Two hundred bare brackets fail
// on the top-level type first, while 200 nested arrays under the skipped "deep" key hit the
// recursion limit.
TEST(RecordParse, FaultsNameTheFieldWithLineAndColumn) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"avatar_color":[1,2,3]})", "missing field `display_name` at line 1 column 24"},
      {"{\"display_name\":\"A\",\n\"display_name\":\"B\"}", "duplicate field `display_name` at line 2 column 16"},
      {without_avatar(), "missing field `avatar_color` at line 1 column " + std::to_string(without_avatar().size())},
      {R"({"display_name":"A","threshold_identity":{},"schema_version":1})",
       "missing field `single_device` at line 1 column 44"},
      {record_json(R"(,"secret_ref":{"backend":"x"})"), "missing field `locator` at line 1"},
      {record_json("", R"(,"share_index":1)"), "duplicate field `share_index` at line 1"},
      {record_json(R"(,"x":{"a":1,"a":2})"), "duplicate field `a` at line 1"},
      {R"({"display_name":5})", "invalid type: number, expected a string at line 1 column 17"},
      {R"({"avatar_color":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 22"},
      {R"({"avatar_color":[1,2,3,4]})", "invalid length 4, expected an array of length 3 at line 1 column 26"},
      {R"({"avatar_color":[1,2,256]})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"display_name":"A",})", "trailing comma at line 1 column 21"},
      {record_json() + "x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct IdentityRecord at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"display_name":"\ud800"})", "lone leading surrogate in hex escape"},
      {"{\"display_name\":\"\xff\"}", "invalid unicode code point"},
      {std::string(200, '['), "invalid type: sequence"},
      {record_json(R"(,"deep":)" + std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded"},
  };
  // Only a prefix is compared, so any position text after it may vary; streaming the JSON names
  // the failing case.
  for (const auto& c : cases) {
    auto r = parse_record(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.message)) << c.json;
  }
}

// The form is pretty-printed with two-space indents, one array element per line and a fixed key
// order; share_index, never set, is written as 0, and the quotes and newline in display_name come
// out escaped.
TEST(RecordWrite, WrittenFormIsExact) {
  IdentityRecord r;
  r.display_name = "Ann \"A\"\n";
  r.avatar_color = {1, 2, 255};
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key.fill(0);
  r.threshold_identity.group_public_key[0] = 9;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.secret_bytes = SecretBuffer::copy_of(std::vector<std::uint8_t>{10, 200});
  r.created_at = "now";
  r.schema_version = 1;
  r.secret_ref = SecretReference{"broker-file-v1", "ab"};
  std::string key = "\n";
  // Expected group_public_key body: 32 lines at six spaces, a 9 then 31 zeros, with a comma after
  // all but the last.
  for (int i = 0; i < 32; ++i) key += std::string("      ") + (i == 0 ? "9" : "0") + (i < 31 ? ",\n" : "\n");
  const std::string expected =
      "{\n"
      "  \"display_name\": \"Ann \\\"A\\\"\\n\",\n"
      "  \"avatar_color\": [\n    1,\n    2,\n    255\n  ],\n"
      "  \"threshold_identity\": {\n"
      "    \"single_device\": true,\n"
      "    \"group_public_key\": [" +
      key +
      "    ],\n"
      "    \"threshold\": 1,\n"
      "    \"total_shares\": 1,\n"
      "    \"share_index\": 0,\n"
      "    \"secret_bytes\": [\n      10,\n      200\n    ]\n"
      "  },\n"
      "  \"created_at\": \"now\",\n"
      "  \"schema_version\": 1,\n"
      "  \"secret_ref\": {\n"
      "    \"backend\": \"broker-file-v1\",\n"
      "    \"locator\": \"ab\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(serialize_record(r).text(), expected);

  // Read back: the same fields.
  auto back = parse_record(serialize_record(r).text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->display_name, r.display_name);
  // The secret bytes survive the round trip, compared through equals on the original's span.
  EXPECT_TRUE(back->threshold_identity.secret_bytes.equals(r.threshold_identity.secret_bytes.span()));
  EXPECT_EQ(back->secret_ref->locator, "ab");

  // Without a reference or secret, neither key is written.
  r.secret_ref.reset();
  r.threshold_identity.secret_bytes.clear();
  const std::string text(serialize_record(r).text());
  EXPECT_EQ(text.find("secret_ref"), std::string::npos);
  EXPECT_EQ(text.find("secret_bytes"), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');
}

class RecordFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir.path / "primary.json";
};

TEST_F(RecordFile, PrivateFileRule) {
  const std::string json = record_json();
  // Modes with no group or other bits load, owner-only 0400 and 0700 included; 0640 and 0604 each
  // set one such bit and are refused as PermissionDenied.
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}};
  for (const auto& c : cases) {
    write_file(path, json, c.mode);
    auto r = read_record(path);
    // std::oct shows a failing mode as, e.g., 640.
    EXPECT_EQ(r.has_value(), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "reading identity file failed: identity record must be owned by the current user and mode 0600");
      EXPECT_EQ(r.error().to_io_error().kind(), IoKind::PermissionDenied);
    }
  }
}

// Opening a FIFO for reading would wait for a writer, so this returns only because the file is
// refused as not regular.
TEST_F(RecordFile, NotRegularFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = read_record(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "reading identity file failed: identity record must be a regular file");

  fs::remove(path);
  write_file(dir.path / "real.json", record_json());
  // The link points at a valid record, yet the read must fail with ELOOP rather than follow it.
  fs::create_symlink(dir.path / "real.json", path);
  auto link = read_record(path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_io_error().os_errno(), ELOOP);
  EXPECT_THAT(link.error().message(), ::testing::StartsWith("reading identity file failed: "));

  auto missing = read_record(dir.path / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_io_error().os_errno(), ENOENT);
}

TEST_F(RecordFile, SizeLimit) {
  std::string json = record_json();
  // Space padding is JSON whitespace, so exactly MAX_RECORD_SIZE bytes still parse; one byte more
  // is refused as InvalidData.
  json += std::string(MAX_RECORD_SIZE - json.size(), ' ');
  write_file(path, json);
  EXPECT_TRUE(read_record(path));
  write_file(path, json + " ");
  auto r = read_record(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading identity file failed: identity record exceeds the size limit");
  EXPECT_EQ(r.error().to_io_error().kind(), IoKind::InvalidData);
}

TEST_F(RecordFile, MalformedAndUnknownVersions) {
  write_file(path, without_avatar());
  auto missing = read_record(path);
  ASSERT_FALSE(missing);
  // Reading from a file prefixes parse errors with "identity JSON malformed: " and keeps
  // parse_record's field text.
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("identity JSON malformed: missing field `avatar_color` at line 1"));
  EXPECT_EQ(missing.error().to_io_error().kind(), IoKind::InvalidData);

  std::string v3 = record_json();
  // The 18 characters `"schema_version":2` (16 for the quoted key, a colon and the digit) become
  // version 3, which parses but is refused as unknown.
  v3.replace(v3.find("\"schema_version\":2"), 18, "\"schema_version\":3");
  write_file(path, v3);
  auto unknown = read_record(path);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown identity schema version: 3");
}

}  // namespace
}  // namespace vesk::identity
