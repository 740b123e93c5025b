// What parse_toml refuses before toml++ sees it (documents too large, keys
// and headers too deep, nesting too deep, non-ASCII bytes outside strings
// and comments, strings glued to a bare value), and that strings and
// comments are told apart from keys and keys from values so well-formed
// documents still parse.
#include "common/toml.hpp"

#include <gtest/gtest.h>

#include <string>

using vesk::tomlx::MAX_KEY_COMPONENTS;
using vesk::tomlx::MAX_NESTING;
using vesk::tomlx::MAX_TOML_BYTES;
using vesk::tomlx::parse_toml;

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A key of `components` components: a.a.a...
std::string dotted(std::size_t components) {
  return "a" + repeat(".a", components - 1);
}

TEST(ParseToml, Refused) {
  const std::string too_deep = "key or table header of more than 64 components";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Overflowed the stack of an optimised build inside toml++ (320 KB).
      {"160,000-component key under a table", "[entrypoint]\nx" + repeat(".a", 160'000) + " = 1\n",
       too_deep + " at line 2"},
      {"deep table header", "[" + dotted(100'000) + "]\n", too_deep + " at line 1"},
      {"deep array-of-tables header", "a = 1\n[[" + dotted(65) + "]]\n", too_deep + " at line 2"},
      {"deep key in an inline table", "t = { " + dotted(65) + " = 1 }\n", too_deep + " at line 1"},
      {"deep key after a multi-line string ending in quotes", "s = \"\"\"x\"\"\"\"\"\n" + dotted(65) + " = 1\n",
       too_deep + " at line 2"},
      {"deep key after a literal string with a backslash", "s = 'x\\'\n" + dotted(65) + " = 1\n",
       too_deep + " at line 2"},
      {"nested arrays", "a = " + repeat("[", 65) + repeat("]", 65) + "\n",
       "arrays or tables nested more than 64 deep at line 1"},
      {"nested inline tables", "a = " + repeat("{b = ", 65) + "1" + repeat("}", 65) + "\n",
       "arrays or tables nested more than 64 deep at line 1"},
      // toml++ 3.3 reaches undefined behaviour on U+00A1..U+0499 right after
      // a bare key; TOML allows no such byte there at all.
      {"non-ASCII after a bare key", "caf\xc3\xa9 = 1\n",
       "non-ASCII byte outside a string or comment at line 1 (TOML allows them only in strings and comments)"},
      {"non-ASCII after a table header", "[a]\n\xd2\x99 = 1\n",
       "non-ASCII byte outside a string or comment at line 2 (TOML allows them only in strings and comments)"},
      // toml++ reads a bare value on through quotes up to white space, "]",
      // "}", "," or "#", so a string glued to one reaches the same code.
      {"string glued to a number", "a = 1\"caf\xc3\xa9\"\n", "string right after a bare value or key at line 1"},
      {"string after a number and a dot in an array", "a = [1.\"z\"\"m\xce\xbe\"]\n",
       "string right after a bare value or key at line 1"},
      {"string after an equals sign in a value", "v = 1\na = [1=.'\xce\xbe']\n",
       "string right after a bare value or key at line 2"},
      {"non-ASCII character escaped in a multi-line string", "s = \"\"\"\\\xef\xbb\xbe\"\"\"\n",
       "non-ASCII character after a backslash in a multi-line string at line 1 (not supported there)"},
      {"non-ASCII character after a line-ending backslash", "s = \"\"\"a \\\n  \n  \xc3\xa9t\xc3\xa9\"\"\"\n",
       "non-ASCII character after a backslash in a multi-line string at line 3 (not supported there)"},
      {"string glued to a bare key", "a\"\xce\xbe\" = 1\n", "string right after a bare value or key at line 1"},
      {"a document over the size limit", "#" + std::string(MAX_TOML_BYTES, 'x'),
       "TOML document of 1048577 bytes, more than the 1048576 accepted"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml(c.text);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error(), c.error) << c.name;
  }
}

TEST(ParseToml, AcceptedAtTheLimits) {
  static_assert(MAX_KEY_COMPONENTS == 64 && MAX_NESTING == 64);
  const std::string many_dots = std::string(5000, '.');
  const std::string texts[] = {
      dotted(64) + " = 1\n",
      "[" + dotted(64) + "]\n" + dotted(64) + " = 1\n",
      "a = " + repeat("[", 64) + repeat("]", 64) + "\n",
      // Dots and non-ASCII text inside strings, quoted keys and comments.
      "a = \"" + many_dots + "\"\nb = '" + many_dots + "'\n",
      "a = \"\"\"\n" + many_dots + "\"\"\"\"\"\nb = '''\n" + many_dots + "''''\n",
      "a = \"x\\\"" + many_dots + "\"\n",
      "# " + many_dots + " caf\xc3\xa9\n\"caf\xc3\xa9\" = 'caf\xc3\xa9'\nc = \"\xd2\x99\"\n",
      "v = 1.5\nd = 1979-05-27T07:32:00.999\n",
      // Quoted components of dotted keys, in headers and inline tables, also
      // on the line after a value that ends in a comment.
      "a = 1 # c\nx.\"caf\xc3\xa9\".y = 2\n[t.'\xce\xbe']\nu = { a.\"\xce\xbe\" = 1, b = [1, \"\xce\xbe\"] }\n",
      "d = 1979-05-27 07:32:00\ns = \"\xce\xbe\"\n",
      // Escapes and line-ending backslashes before ASCII text.
      "s = \"\"\"\\u00e9 \\\n  caf\xc3\xa9 \\t\\\"\\\\\xc3\xa9\"\"\"\n",
      "#" + std::string(MAX_TOML_BYTES - 1, 'x'),
  };
  for (const auto& text : texts) {
    auto doc = parse_toml(text);
    EXPECT_TRUE(doc.has_value()) << text.substr(0, 200) << ": " << (doc ? "" : doc.error());
  }
}

}  // namespace
