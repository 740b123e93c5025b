// Strict JSON: duplicate keys refused at their position, syntax errors placed
// at a line and column, and the tagged-variant decoders.
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace vesk::jsonx {
namespace {

TEST(ParseStrict, AcceptsJsonAndRepeatsAcrossObjects) {
  auto v = parse_strict(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 3}, {"k": 4}]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["c"][1]["k"], 4);
}

TEST(ParseStrict, DuplicateKeyNamedAtItsPosition) {
  struct Case {
    std::string text;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "a", "duplicate field `a` at line 1, column 10"},
      {"{\n  \"x\": {\"v\": 1},\n  \"y\": {\"v\": 1, \"v\": 2}\n}", "v", "duplicate field `v` at line 3, column 17"},
      // An escaped quotation mark inside the key does not end the search early.
      {R"({"q\"\\": 1, "q\"\\": 2})", "q\"\\", "duplicate field `q\"\\` at line 1, column 14"},
      // The first duplicate is reported, even with a later one at the outer level.
      {R"({"o": {"i": 1, "i": 2}, "o": 3})", "i", "duplicate field `i` at line 1, column 16"},
  };
  for (const Case& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind, JsonError::Kind::DuplicateKey);
    EXPECT_EQ(v.error().key, c.key);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// 100,000 keys in one object (about 1.1 MB, the size of a large capability
// file): the duplicate check is a hashed set per open object, so this is
// linear work; the one repeat at the end is still found.
TEST(ParseStrict, ManyKeysInOneObject) {
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) text += "\"key" + std::to_string(i) + "\":0,";
  auto v = parse_strict(text + "\"last\":1}");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->size(), 100'001u);
  auto repeated = parse_strict(text + "\"key99999\":1}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, JsonError::Kind::DuplicateKey);
  EXPECT_EQ(repeated.error().key, "key99999");
}

TEST(ParseStrict, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"", 1, 1},
      {"[1,\n 2,\n x]", 3, 2},
      {"{\"a\": 1,}", 1, 9},
      {"[1] 2", 1, 5},
  };
  for (const Case& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind, JsonError::Kind::Syntax);
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
    const std::string prefix =
        "parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": ";
    EXPECT_EQ(v.error().message().rfind(prefix, 0), 0u) << v.error().message();
    EXPECT_EQ(v.error().message().find("json.exception"), std::string::npos) << v.error().message();
  }
}

TEST(LineColumn, CountsBytesFromOne) {
  EXPECT_EQ(line_column("ab\ncd", 0), std::make_pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(line_column("ab\ncd", 2), std::make_pair(std::size_t{1}, std::size_t{3}));
  EXPECT_EQ(line_column("ab\ncd", 3), std::make_pair(std::size_t{2}, std::size_t{1}));
  EXPECT_EQ(line_column("ab\ncd", 99), std::make_pair(std::size_t{2}, std::size_t{3}));
}

enum class Effect { Grant, Restrict };
constexpr std::array<std::string_view, 2> EFFECTS = {"Grant", "Restrict"};

TEST(TaggedVariants, DecodeAndExplain) {
  const Json unit = "Grant";
  const Json with_data = Json::parse(R"({"AtUnix": 5})");
  const Json two_keys = Json::parse(R"({"A": 1, "B": 2})");

  EXPECT_EQ(decode_unit<Effect>(unit, "effect", EFFECTS).value(), Effect::Grant);
  EXPECT_EQ(decode_unit<Effect>(Json("grant"), "effect", EFFECTS).error(), "unknown effect variant `grant`");
  EXPECT_EQ(decode_unit<Effect>(Json(1), "effect", EFFECTS).error(), "expected effect as a variant name, found number");

  auto tagged = decode_tagged(with_data, "an expiry");
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->name, "AtUnix");
  EXPECT_EQ(*variant_data(*tagged, "expiry").value(), 5);
  EXPECT_EQ(variant_data(decode_tagged(unit, "an expiry").value(), "expiry").error(),
            "expiry variant `Grant` needs a value");
  EXPECT_EQ(decode_tagged(two_keys, "a scope").error(),
            "expected a scope as a variant name or an object with one key, found object");
  EXPECT_EQ(in_field("scope", decode_string(Json(nullptr), "the scope's value")).error(),
            "`scope`: expected the scope's value as a string, found null");
  EXPECT_EQ(tagged_json("App", "org.vesk.Files").dump(), R"({"App":"org.vesk.Files"})");
}

}  // namespace
}  // namespace vesk::jsonx
