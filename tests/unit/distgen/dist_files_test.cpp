// The renderers of the man pages, completions and app lists, on a small
// made-up command line whose texts hold what each format must quote: quotes,
// backslashes, brackets, colons, hyphens and a line starting with a dot.
#include "distgen/dist_files.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace vesk;
using run::CommandReference;
using run::OptionReference;

namespace {

// Builds a `prog` command with one subcommand `go`. The texts hold the characters each format must
// escape: a backquote, colon, brackets, single quotes and a backslash in `--to`'s help, and a line
// starting with a dot in `go`'s long text. `--fast` names `--to` as a conflict, and `REST` is a
// positional. The expected man page shows `--to` as required (its help ends in "Required.") and
// `REST` as repeatable (`[ REST ...]`).
CommandReference sample() {
  // The summary has two sentences without a final period. The NAME line keeps only "Go somewhere",
  // while the main page's command list keeps both sentences and adds the period.
  CommandReference sub{"go", "Go somewhere. Second sentence", ".dot at the start\nof a line", {}, {}};
  sub.options = {
      {"--help", "", "Print help", false, false, {}, {}},
      {"--to", "TO", "Where to go, as `a:b` [x] or 'y' \\ z", true, false, {}, {}},
      {"--fast", "", "", false, false, {"--to"}, {}},
      {"REST", "", "Arguments", false, true, {}, {}},
  };
  CommandReference top{"prog", "A program.", "", {{"--help", "", "Print help", false, false, {}, {}}}, {sub}};
  return top;
}

}  // namespace

TEST(DistFiles, ManPageQuotesForRoff) {
  const auto top = sample();
  // Renders `go`'s page with `top` as its parent. The page name joins the two names in upper case
  // (`PROG-GO`), and the version argument shows up as "vesk 1.2" in the `.TH` line.
  const std::string page = distgen::man_page(top, top.subcommands[0], "1.2");
  struct Case {
    const char* expected;
  } cases[] = {
      {".TH \"PROG-GO\" \"1\" \"\" \"vesk 1.2\" \"User Commands\"\n"},
      {".SH NAME\nprog\\-go \\- Go somewhere\n"},
      {".BI \"\\-\\-to \" TO\n"},                     // the required option in the synopsis
      {"\\&.dot at the start\nof a line\n"},          // a leading dot is text, not a request
      {"or 'y' \\e z. Required.\n"},                  // backslash escaped
      {".B \\-\\-fast\nConflicts with \\-\\-to.\n"},  // constraints spelled out
      {".RI [ OPTIONS ]\n.RI [ REST ...]\n"},
      {".SH SEE ALSO\n.BR prog (1)\n"},
  };
  // Each expected piece is searched as a substring, so the order and the text between pieces are
  // free. A miss prints the piece and then the whole page.
  for (const auto& c : cases) EXPECT_NE(page.find(c.expected), std::string::npos) << c.expected << "\n---\n" << page;

  // Passing `top` as both the parent and the page gives the main page, where each subcommand
  // points to its own page.
  const std::string main_page = distgen::man_page(top, top, "1.2");
  EXPECT_NE(main_page.find(".B go\nGo somewhere. Second sentence. See\n.BR prog\\-go (1).\n"), std::string::npos)
      << main_page;
}

// Each script is checked for fragments, not compared whole. zsh escapes colons, brackets, single
// quotes and backslashes in an option's help. fish escapes only the single quotes and backslashes,
// and bash lists option names without any help text.
TEST(DistFiles, CompletionsQuoteForEachShell) {
  const auto top = sample();
  struct Case {
    std::string script;
    std::vector<std::string> expected;
  } cases[] = {
      {distgen::bash_completion(top),
       {"            go) sub=", "        \"\") options='go --help' ;;", "options='--help --to --fast'",
        "values='--to' ;;", "complete -F _prog prog\n"}},
      {distgen::zsh_completion(top),
       {"#compdef prog\n", "'--to[Where to go, as `a\\:b` \\[x\\] or '\\''y'\\'' \\\\ z]:TO:_files'",
        "'*:REST:_default'", "'go:Go somewhere'", "_prog \"$@\"\n"}},
      {distgen::fish_completion(top),
       {"complete -c prog -n __fish_use_subcommand -a go -d 'Go somewhere'\n",
        "complete -c prog -n '__fish_seen_subcommand_from go' -l to -r -F -d 'Where to go, as `a:b` [x] or \\'y\\' "
        "\\\\ z'\n",
        "complete -c prog -n '__fish_seen_subcommand_from go' -l fast\n"}},
  };
  for (const auto& c : cases) {
    for (const auto& e : c.expected) EXPECT_NE(c.script.find(e), std::string::npos) << e << "\n---\n" << c.script;
  }
}

// The description becomes a `#` comment on the first line. Entries follow one per line, with a `*`
// kept as written.
TEST(DistFiles, AppListHoldsTheEntries) {
  constexpr std::array<std::string_view, 2> entries = {"org.a", "org.b*"};
  EXPECT_EQ(distgen::app_list_file("what it is", entries), "# what it is\norg.a\norg.b*\n");
}
