// The quoting family: escaped double-quoted text, quoted lists, shell words.
#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(QuoteList, QuotesEachEntry) {
  EXPECT_EQ(quote_list({}), "[]");
  EXPECT_EQ(quote_list({"/a"}), R"(["/a"])");
  // The inputs are ordinary literals while the expected text is a raw string, so embedded double
  // quotes come out as \" and the real tab comes out as the two characters \t.
  EXPECT_EQ(quote_list({"/a b", "say \"hi\"", "tab\there"}), R"(["/a b", "say \"hi\"", "tab\there"])");
}

TEST(ShellQuote, Cases) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // In "it's" a single quote cannot appear inside single quotes, so the expected text closes the
  // quoted run, adds an escaped quote and reopens it: 'it'\''s'.
  const Case cases[] = {
      {"bwrap", "bwrap"},
      {"--ro-bind", "--ro-bind"},
      {"/usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"},
      {"a=b,c:d*?", "a=b,c:d*?"},  // only blanks, quotes, backslash, $ and ` force quoting
      {"", "''"},
      {"two words", "'two words'"},
      {"tab\tline\nend", "'tab\tline\nend'"},
      {"it's", "'it'\\''s'"},
      {"\"q\"", "'\"q\"'"},
      {"back\\slash", "'back\\slash'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellJoin, SeparatesBySingleSpaces) {
  EXPECT_EQ(shell_join({}), "");
  // Empty words are not dropped; each becomes '' so it keeps its place in the command line.
  EXPECT_EQ(shell_join({"", ""}), "'' ''");
  EXPECT_EQ(shell_join({"bwrap", "--setenv", "A", "x y", "--", "it's"}), "bwrap --setenv A 'x y' -- 'it'\\''s'");
}

}  // namespace
}  // namespace vesk
