// Exec lines: splitting by the quoting rules, every field code, the
// file-to-URL conversion, the Flatpak markers, and values that must not
// become shell code inside a quoted argument or an option anywhere.
#include "launcher/host/exec_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "../temp_dir.hpp"

namespace vesk::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> texts(std::string_view exec) {
  auto split = split_exec(exec);
  EXPECT_TRUE(split) << exec;
  std::vector<std::string> out;
  if (split) {
    for (const auto& a : *split) out.push_back(a.text);
  }
  return out;
}

TEST(SplitExec, WordsAndQuotes) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"app --flag %U", {"app", "--flag", "%U"}},
      {"  app \t  x  ", {"app", "x"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},  // no-break space and ideographic space separate too
      {R"(a"b c"d)", {"ab cd"}},
      {R"(app "" x)", {"app", "", "x"}},
      {R"(app "with \"quote\" \$HOME \`x\` \\")", {"app", R"(with "quote" $HOME `x` \)"}},
      {R"(app "keep \n and \a")", {"app", R"(keep \n and \a)"}},
      {R"(app back\slash "x")", {"app", R"(back\slash)", "x"}},
      {R"(sh -c "cd /opt/tool && ./tool %f")", {"sh", "-c", "cd /opt/tool && ./tool %f"}},
  };
  for (const auto& [exec, expected] : cases) EXPECT_EQ(texts(exec), expected) << exec;
}

TEST(SplitExec, RecordsWhichBytesWereQuoted) {
  auto split = split_exec(R"(a"%f"b)");
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ((*split)[0].text, "a%fb");
  EXPECT_THAT((*split)[0].quoted, ElementsAre(false, true, true, false));
}

TEST(SplitExec, Errors) {
  for (const std::string exec : {R"(app "open)", R"(app "ends in \)", "\""}) {
    EXPECT_EQ(split_exec(exec).error(), ExecSplitError::UnterminatedQuote) << exec;
  }
  for (const std::string exec : {"", "   ", "\t\n"}) EXPECT_EQ(split_exec(exec).error(), ExecSplitError::Empty) << exec;
  EXPECT_EQ(exec_split_reason(ExecSplitError::UnterminatedQuote), "Exec value has an unterminated quote");
  EXPECT_EQ(exec_split_reason(ExecSplitError::Empty), "Exec value is empty, so there is no program to run");
}

TEST(FileUrl, PercentEncodesAllButTheSafeBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
      {"relative/x-y_z.~", "file://relative/x-y_z.~"},
      {"/d/caf\xC3\xA9%;#?", "file:///d/caf%C3%A9%25%3B%23%3F"},
      {"https://example.org/a b", "https://example.org/a b"},
  };
  for (const auto& [file, url] : cases) EXPECT_EQ(file_url(file), url) << file;
}

std::expected<std::vector<std::string>, FieldCodeRefusal> expand_result(
    std::string_view exec, const std::optional<std::string>& open = std::nullopt,
    const std::optional<std::string>& open_url = std::nullopt, std::optional<std::string> icon = std::nullopt,
    std::string name = "My App") {
  FieldValues v = field_values(open, open_url);
  v.icon = std::move(icon);
  v.name = std::move(name);
  v.desktop_file = "/usr/share/applications/my.desktop";
  return expand_field_codes(*split_exec(exec), v);
}

std::vector<std::string> expand(std::string_view exec, const std::optional<std::string>& open = std::nullopt,
                                const std::optional<std::string>& open_url = std::nullopt,
                                std::optional<std::string> icon = std::nullopt) {
  auto got = expand_result(exec, open, open_url, std::move(icon));
  EXPECT_TRUE(got) << exec << " refused %" << (got ? ' ' : got.error().code);
  return got ? *got : std::vector<std::string>{};
}

TEST(ExpandFieldCodes, EveryCode) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("app %U", "/tmp/a b.txt"), (V{"app", "file:///tmp/a%20b.txt"}));
  EXPECT_EQ(expand("app %U", "/tmp/x", "https://example.org/?q=1"), (V{"app", "https://example.org/?q=1"}));
  EXPECT_EQ(expand("app %u", std::nullopt, "mailto:x@y"), (V{"app", "mailto:x@y"}));
  EXPECT_EQ(expand("app %F", "/tmp/a b.txt"), (V{"app", "/tmp/a b.txt"}));
  EXPECT_EQ(expand("app %F %U"), (V{"app"}));
  EXPECT_EQ(expand("app --file=%f"), (V{"app"}));
  EXPECT_EQ(expand("app --file=%f", "x"), (V{"app", "--file=x"}));
  EXPECT_EQ(expand("app --url=%u", "x"), (V{"app", "--url=file://x"}));
  EXPECT_EQ(expand("app %i", std::nullopt, std::nullopt, "foo"), (V{"app", "--icon", "foo"}));
  EXPECT_EQ(expand("app %i"), (V{"app"}));
  EXPECT_EQ(expand("app --icon=%i --all=%F --urls=%U", "x", std::nullopt, "foo"), (V{"app"}));
  EXPECT_EQ(expand("app %c %k 100%%"), (V{"app", "My App", "/usr/share/applications/my.desktop", "100%"}));
  EXPECT_EQ(expand("app %d%D%n%N%v%m %x -z%"), (V{"app", "-z"}));
  EXPECT_THAT(expand("%f"), IsEmpty());
  EXPECT_EQ(expand(R"(app "")"), (V{"app", ""}));  // no code in it: kept as it is
}

TEST(ExpandFieldCodes, FlatpakMarkersAreDropped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("/usr/bin/flatpak run --file-forwarding org.x.App @@u %U @@", std::nullopt, "https://x/"),
            (V{"/usr/bin/flatpak", "run", "--file-forwarding", "org.x.App", "https://x/"}));
  EXPECT_EQ(expand("flatpak run org.x.App @@ %F @@", "/a"), (V{"flatpak", "run", "org.x.App", "/a"}));
  // Only the line's own markers: a file called "@@" is still a file to open.
  EXPECT_EQ(expand("app %f", "@@"), (V{"app", "@@"}));
}

TEST(ShellQuote, SingleQuotes) {
  EXPECT_EQ(shell_single_quote("plain"), "'plain'");
  EXPECT_EQ(shell_single_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(shell_single_quote(""), "''");
}

TEST(PlainValue, LettersOfAnyScriptAndAFewSigns) {
  const std::vector<std::string> plain = {
      "",                                                                                        // nothing
      "/home/u/My Documents/report-2024_v1.2+final,x:y@z=50%~.txt",                              // every plain sign
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xCE\x95\xCE\xBB \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A",  // café 日本 Ελ عربي
      "cafe\xCC\x81",  // é written decomposed: e and a combining accent
  };
  for (const auto& v : plain) EXPECT_TRUE(is_plain_value(v)) << v;
  // Every other ASCII sign and control character, NUL included.
  for (int c = 0; c < 0x80; ++c) {
    if (std::isalnum(c) || std::string_view(" /._-+,:@=%~").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    EXPECT_FALSE(is_plain_value(std::string("a") + static_cast<char>(c) + "b")) << c;
  }
  const std::vector<std::string> not_plain = {
      "a\xC2\xA0z",        // no-break space
      "\xE2\x82\xAC",      // euro sign
      "\xE2\x86\x92",      // arrow
      "\xF0\x9F\x98\x80",  // emoji
      "\xFF",              // not UTF-8
      "caf\xC3",           // cut short
  };
  for (const auto& v : not_plain) EXPECT_FALSE(is_plain_value(v)) << v;
}

// In an argument with a quoted part a value reaches whatever shell reads
// the argument: only plain values are expanded there, shell-quoted as before.
// Outside quotes it is one argument as it is.
TEST(ExpandFieldCodes, QuotedArgumentsTakePlainValuesShellQuoted) {
  using V = std::vector<std::string>;
  const std::string file = "/home/u/Downloads/caf\xC3\xA9 menu (1).pdf";
  const std::string plain = "/home/u/Downloads/caf\xC3\xA9 menu 1.pdf";
  EXPECT_EQ(expand(R"(sh -c "cd /opt/tool && ./tool %f")", plain),
            (V{"sh", "-c", "cd /opt/tool && ./tool '" + plain + "'"}));
  EXPECT_EQ(expand(R"(sh -c "open %u")", std::nullopt, "https://x/a:b@c=1%20~"),
            (V{"sh", "-c", "open 'https://x/a:b@c=1%20~'"}));
  // A file as a URL is percent-encoded, so any file name makes a plain URL.
  EXPECT_EQ(expand(R"(sh -c "open %u")", "/tmp/it's"), (V{"sh", "-c", R"(open 'file:///tmp/it%27s')"}));
  EXPECT_EQ(expand(R"(app "%F")", "a b"), (V{"app", "'a b'"}));
  EXPECT_EQ(expand(R"(app "%F")"), (V{"app"}));
  EXPECT_EQ(expand(R"(app --x="%c" "%k")"), (V{"app", "--x=My App", "/usr/share/applications/my.desktop"}));
  // Outside quotes no shell is involved: any value is one argument.
  EXPECT_EQ(expand("app %f", file), (V{"app", file}));
  EXPECT_EQ(expand("app %U", std::nullopt, "https://x/?a=1&b=$(id)"), (V{"app", "https://x/?a=1&b=$(id)"}));
}

TEST(ExpandFieldCodes, ValuesThatAreNotPlainAreRefusedInQuotedArguments) {
  struct Case {
    std::string exec;
    std::optional<std::string> open, open_url;
    std::string name;
    char code;
  };
  const std::string evil = "q$(touch pwned)";
  const std::vector<Case> cases = {
      // The inner command's three quoting contexts.
      {R"(sh -c "printf '%%s' %f")", evil, std::nullopt, "A", 'f'},
      {R"(sh -c "printf '%%s' '%f'")", "a';touch pwned;'", std::nullopt, "A", 'f'},
      {R"(sh -c "printf '%%s' \"%f\" >out")", evil, std::nullopt, "A", 'f'},
      {R"(sh -c "printf '%%s' \"%f\"")", "`touch pwned`", std::nullopt, "A", 'f'},
      // The code itself outside the quotes of a quoted argument.
      {R"(sh -c "printf '%%s' "%f)", "a;touch pwned", std::nullopt, "A", 'f'},
      {R"(sh -c "open %u")", std::nullopt, "https://x/?a=1&b=$(id)", "A", 'u'},
      {R"(sh -c "open %f")", "/tmp/it's", std::nullopt, "A", 'f'},
      {R"(app "%F")", "a b'c", std::nullopt, "A", 'F'},
      {R"(app "%U")", std::nullopt, "x:$(id)", "A", 'U'},
      {R"(sh -c "tool --title %c")", std::nullopt, std::nullopt, "A $(id)", 'c'},
      {R"(sh -c "tool %f")", "\xE2\x86\x92.txt", std::nullopt, "A", 'f'},
  };
  for (const auto& c : cases) {
    auto got = expand_result(c.exec, c.open, c.open_url, std::nullopt, c.name);
    ASSERT_FALSE(got) << c.exec;
    EXPECT_EQ(got.error(), (FieldCodeRefusal{FieldCodeRefusal::Kind::NotPlainInQuotes, c.code})) << c.exec;
  }
}

// A file name beginning with "-" becomes a relative name; a URL beginning
// with "-" is refused wherever it would go.
TEST(ExpandFieldCodes, OptionLikeValues) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("rm %f", "-rf"), (V{"rm", "./-rf"}));
  EXPECT_EQ(expand("app %F", "--help"), (V{"app", "./--help"}));
  EXPECT_EQ(expand(R"(sh -c "tool %f")", "-x"), (V{"sh", "-c", "tool './-x'"}));
  EXPECT_EQ(expand("app %u", "-x"), (V{"app", "file://-x"}));
  EXPECT_EQ(expand("app %f", std::nullopt, "-x"), (V{"app"}));  // the URL is not used
  for (const std::string exec : {"app %u", "app %U", "app --url=%u", R"(app "%U")"}) {
    auto got = expand_result(exec, std::nullopt, "--x=y");
    ASSERT_FALSE(got) << exec;
    EXPECT_EQ(got.error().kind, FieldCodeRefusal::Kind::OptionLikeUrl) << exec;
    EXPECT_EQ(got.error().code, exec.find("%U") != std::string::npos ? 'U' : 'u') << exec;
  }
}

// What /bin/sh prints running `script`; its exit status in `status`.
std::string shell_output(const std::string& script, int& status) {
  ::setenv("VESK_SCRIPT", script.c_str(), 1);
  FILE* p = ::popen("/bin/sh -c 'eval \"$VESK_SCRIPT\"'", "r");
  ::unsetenv("VESK_SCRIPT");
  if (p == nullptr) return "<popen failed>";
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  status = ::pclose(p);
  return std::string(buf, n);
}

// A plain value, expanded into each quoting context of the inner command
// and run by a real shell, runs nothing. Inside the inner command's own
// single quotes the quotes we add end them, so there the value splits into
// words, but even then nothing runs.
TEST(ExpandFieldCodes, ARealShellRunsNothingOfAPlainValue) {
  testing_support::TempDir temp{"vesk-host"};
  const std::string pwned = (temp.path / "pwned").string();
  // Every plain sign, spaces, and words that would be a command.
  const std::string value = "a b  touch " + pwned + " x=1 %s~ +,:@ caf\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {R"(sh -c "printf '[%%s]' %f")", "[" + value + "]"},
      {R"(sh -c "printf '[%%s]' \"%f\"")", "['" + value + "']"},
      {R"(sh -c "printf '[%%s]' '%f'")", "[a][b][touch][" + pwned + "][x=1][%s~][+,:@][caf\xC3\xA9]"},
  };
  for (const auto& [exec, output] : contexts) {
    auto argv = expand(exec, value);
    ASSERT_EQ(argv.size(), 3u) << exec;
    int status = -1;
    EXPECT_EQ(shell_output(argv[2], status), output) << exec;
    EXPECT_EQ(status, 0) << exec;
  }
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

}  // namespace
}  // namespace vesk::host
