// Desktop entry parsing: the escape and list rules, the key rules within a
// group, locale fallback, real desktop files shipped by Debian packages, and
// GLib's reading of the same files where its rules agree with ours.
#include "launcher/host/desktop_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "../env_fixture.hpp"

namespace vesk::host {
namespace {

using testing_support::env_of;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixes the id and path so the tests vary only the text and the locale candidates. An empty
// candidate list reads only the unlocalized keys.
std::optional<DesktopEntry> parse(std::string_view text, const std::vector<std::string>& locales = {}) {
  return parse_desktop_entry(text, "org.example.App", "/apps/org.example.App.desktop", locales);
}

// Escapes are read in one left-to-right pass, so in "\\s" the escaped backslash is consumed first
// and the s stays plain. Unknown escapes such as \q, \; and \" are kept as written, and a trailing
// lone backslash stays.
TEST(UnescapeString, OnePassFromLeftToRight) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(foo\sbar)", "foo bar"},
      {R"(a\nb\tc\rd)", "a\nb\tc\rd"},
      {R"(back\\slash)", R"(back\slash)"},
      {R"(\\s)", R"(\s)"},  // an escaped backslash followed by a plain s
      {R"(\\\s)", R"(\ )"},
      {R"(keep\q\;\")", R"(keep\q\;\")"},
      {R"(trailing\)", R"(trailing\)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_string(in), out) << in;
}

// Semicolons split items, "\;" keeps a literal semicolon, and items are trimmed. Empty items, and
// one that is only "\s", are dropped. An escaped backslash before ";" still splits there.
TEST(SplitList, SemicolonsEscapesAndTrimming) {
  EXPECT_THAT(split_list("Utility;TextEditor;"), ElementsAre("Utility", "TextEditor"));
  EXPECT_THAT(split_list(R"(a\;b;c)"), ElementsAre("a;b", "c"));
  EXPECT_THAT(split_list(R"( spaced ;;\s;x\sy)"), ElementsAre("spaced", "x y"));
  EXPECT_THAT(split_list(R"(back\\;slash)"), ElementsAre(R"(back\)", "slash"));
  EXPECT_THAT(split_list(";;"), IsEmpty());
}

// The encoding after "." is dropped. Candidates run from most to least specific:
// "sr_RS.UTF-8@latin" gives sr_RS@latin, sr_RS, sr@latin, sr. C and POSIX give none.
TEST(LocaleCandidates, FromTheLocaleValue) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"de_DE.UTF-8", {"de_DE", "de"}},
      {"sr_RS.UTF-8@latin", {"sr_RS@latin", "sr_RS", "sr@latin", "sr"}},
      {"sr@latin", {"sr@latin", "sr"}},
      {"pt_BR", {"pt_BR", "pt"}},
      {"fr", {"fr"}},
      {"C", {}},
      {"POSIX", {}},
  };
  for (const auto& [locale, expected] : cases) EXPECT_EQ(locale_candidates_of(locale), expected) << locale;
}

// LC_ALL, then LC_MESSAGES, then LANG are consulted. A value of one space is passed over like an
// empty one, so LC_MESSAGES decides in the first case.
TEST(LocaleCandidates, FirstNonEmptyVariableWins) {
  EXPECT_THAT(locale_candidates(env_of({{"LC_ALL", " "}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}})),
              ElementsAre("fr_FR", "fr"));
  EXPECT_THAT(locale_candidates(env_of({{"LC_ALL", "de_AT"}, {"LANG", "fr"}})), ElementsAre("de_AT", "de"));
  EXPECT_THAT(locale_candidates(env_of({{"LANG", "C"}})), IsEmpty());
  EXPECT_THAT(locale_candidates(env_of({})), IsEmpty());
}

// The byte-order mark and CRLF endings are accepted, and spaces around key and value are trimmed.
// Comment lines, lines without "=" and a header missing "]" are skipped, so Exec still belongs to
// Desktop Entry. Expected: Name keeps Foo, empty GenericName yields to Second, Comment[de] ends as
// Zwei.
TEST(ParseDesktopEntry, KeyRulesWithinAGroup) {
  auto e = parse(
      "\xEF\xBB\xBF[Desktop Entry]\r\n"
      "Name=Foo\r\n"
      "Name=Bar\n"
      "GenericName=\n"
      "GenericName=Second\n"
      "Comment[de]=Eins\n"
      "Comment[de]=Zwei\n"
      "  Icon  =  spaced  \n"
      "# Exec=commented\n"
      "no equals sign\n"
      "[Broken header\n"
      "Exec=foo\\sbar\n",
      {"de"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Foo");
  EXPECT_EQ(e->generic_name, "Second");
  EXPECT_EQ(e->comment, "Zwei");
  EXPECT_EQ(e->icon, "spaced");
  EXPECT_EQ(e->exec, "foo bar");
}

// Lines before the first group are ignored. A repeated group continues the earlier one, so Exec
// from the second Desktop Entry is added while Name keeps "App", and the action takes its name and
// exec from two separate groups.
TEST(ParseDesktopEntry, GroupsOfTheSameNameAreMerged) {
  auto e = parse(
      "Name=before any group\n"
      "[Desktop Entry]\nName=App\n"
      "[Desktop Action new]\nName=New Window\n"
      "[Desktop Entry]\nExec=app\nName=ignored\n"
      "[Desktop Action new]\nExec=app --new\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "App");
  EXPECT_EQ(e->exec, "app");
  EXPECT_THAT(e->actions, ElementsAre(DesktopAction{"new", "New Window", "app --new"}));
}

// A Desktop Entry group is required, but it may be empty.
TEST(ParseDesktopEntry, RejectsAFileWithoutTheMainGroup) {
  EXPECT_FALSE(parse("[Desktop Action x]\nExec=a\n"));
  EXPECT_FALSE(parse("Type=Application\nExec=a\n"));
  EXPECT_FALSE(parse(""));
  EXPECT_TRUE(parse("[Desktop Entry]\n"));
}

// A file of a mebibyte may hold a hundred thousand groups or keys; each line
// costs the same however many came before it.
TEST(ParseDesktopEntry, ManyGroupsAndKeys) {
  // 100000 action groups, then 100000 more keys in a reopened Desktop Entry. Exec at the very end
  // must still land, and every action must be kept.
  std::string text = "[Desktop Entry]\nName=Big\n";
  for (int i = 0; i < 100000; ++i)
    text += "[Desktop Action a" + std::to_string(i) + "]\nX-" + std::to_string(i) + "=v\n";
  text += "[Desktop Entry]\n";
  for (int i = 0; i < 100000; ++i) text += "X-Key" + std::to_string(i) + "=v\n";
  text += "Exec=big\n";
  auto e = parse(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exec, "big");
  EXPECT_EQ(e->actions.size(), 100000u);
}

// Only the exact text "true" is true; "True" and "1" read as false.
TEST(ParseDesktopEntry, SwitchesAreTrueOnlyForExactlyTrue) {
  auto e = parse("[Desktop Entry]\nNoDisplay=True\nHidden=true\nTerminal=1\n");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->no_display);
  EXPECT_TRUE(e->hidden);
  EXPECT_FALSE(e->terminal);
}

TEST(ParseDesktopEntry, TypesExecAndFlatpakId) {
  const std::vector<std::pair<std::string, EntryType>> types = {
      {"Application", EntryType::Application}, {"Link", EntryType::Link}, {"Directory", EntryType::Directory},
      {"application", EntryType::Other},       {"", EntryType::Other},
  };
  // Type is matched case-sensitively; an unknown, empty or missing Type is Other.
  for (const auto& [value, type] : types) EXPECT_EQ(parse("[Desktop Entry]\nType=" + value + "\n")->type, type);
  EXPECT_EQ(parse("[Desktop Entry]\n")->type, EntryType::Other);
  // An empty Exec counts as no Exec.
  EXPECT_FALSE(parse("[Desktop Entry]\nExec=\n")->exec);

  // Under the flatpak exports directory the desktop id becomes the app id unless X-Flatpak names
  // another. An empty X-Flatpak gives none.
  auto flatpak = parse_desktop_entry("[Desktop Entry]\n", "org.example.App",
                                     "/var/lib/flatpak/exports/share/applications/org.example.App.desktop", {});
  EXPECT_EQ(flatpak->flatpak_app_id, "org.example.App");
  auto named = parse_desktop_entry("[Desktop Entry]\nX-Flatpak=org.other.App\n", "x",
                                   "/var/lib/flatpak/exports/share/applications/x.desktop", {});
  EXPECT_EQ(named->flatpak_app_id, "org.other.App");
  EXPECT_FALSE(parse("[Desktop Entry]\nX-Flatpak=\n")->flatpak_app_id);
}

TEST(ParseDesktopEntry, LocalizedValuesFallBack) {
  const std::string text =
      "[Desktop Entry]\nName=Plain\nName[de]=Deutsch\nName[de_DE]=Deutschland\n"
      "Keywords=one;two;\nKeywords[de]=eins;zwei;\n";
  // de_DE picks Name[de_DE], de_AT falls back to Name[de], and C or fr_FR fall back to the plain
  // Name. List keys fall back the same way.
  EXPECT_EQ(parse(text, locale_candidates_of("de_DE.UTF-8"))->name, "Deutschland");
  EXPECT_EQ(parse(text, locale_candidates_of("de_AT.UTF-8"))->name, "Deutsch");
  EXPECT_EQ(parse(text, locale_candidates_of("C"))->name, "Plain");
  EXPECT_EQ(parse(text, locale_candidates_of("fr_FR"))->name, "Plain");
  EXPECT_THAT(parse(text, locale_candidates_of("de"))->keywords, ElementsAre("eins", "zwei"));
}

// --- real files from Debian packages (installed by scripts/install-deps) ---

const std::filesystem::path APPS = "/usr/share/applications";

// Returns nothing when the file cannot be opened, so the caller's ASSERT_TRUE fails. The id drops
// the 8-character ".desktop", e.g. "vim.desktop" gives "vim". The default "C" yields no locale
// candidates.
std::optional<DesktopEntry> parse_real(const std::string& file, const std::string& locale = "C") {
  FILE* f = std::fopen((APPS / file).c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  const std::string id = file.substr(0, file.size() - 8);
  return parse_desktop_entry(text, id, (APPS / file).string(), locale_candidates_of(locale));
}

TEST(RealDesktopFiles, Vim) {
  auto e = parse_real("vim.desktop", "de_DE.UTF-8");
  ASSERT_TRUE(e) << "vim is installed by scripts/install-deps";
  EXPECT_EQ(e->type, EntryType::Application);
  EXPECT_EQ(e->name, "Vim");
  EXPECT_EQ(e->generic_name, "Texteditor");
  EXPECT_EQ(e->try_exec, "vim");
  EXPECT_EQ(e->exec, "vim %F");
  EXPECT_TRUE(e->terminal);
  EXPECT_THAT(e->keywords, ElementsAre("Text", "Editor"));
  EXPECT_THAT(e->categories, ElementsAre("Utility", "TextEditor"));
  EXPECT_EQ(e->mime_types.size(), 15u);
}

TEST(RealDesktopFiles, HtopWithAModifierLocale) {
  // With the @latin modifier the sr_RS@latin candidate comes first and picks that translation.
  // Without it, sr_RS and sr choose the other one, and C gives the untranslated value.
  auto e = parse_real("htop.desktop", "sr_RS.UTF-8@latin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->generic_name, "Prikazivač procesa");
  EXPECT_TRUE(e->terminal);
  EXPECT_EQ(parse_real("htop.desktop", "sr_RS.UTF-8")->generic_name, "Приказивач процеса");
  EXPECT_EQ(parse_real("htop.desktop", "C")->generic_name, "Process Viewer");
}

TEST(RealDesktopFiles, MousepadActionsAndTranslations) {
  auto e = parse_real("org.xfce.mousepad.desktop", "pt_BR.UTF-8");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exec, "mousepad %U");
  EXPECT_EQ(e->comment, "Editor de Texto Simples");
  EXPECT_THAT(e->actions,
              ElementsAre(DesktopAction{"preferences", "Preferências do Mousepad", "mousepad --preferences"}));
}

TEST(RealDesktopFiles, XtermAndANoDisplayEntry) {
  auto xterm = parse_real("debian-xterm.desktop");
  ASSERT_TRUE(xterm);
  EXPECT_EQ(xterm->startup_wm_class, "XTerm");
  EXPECT_EQ(xterm->icon, "mini.xterm");
  auto prompter = parse_real("gcr-prompter.desktop");
  ASSERT_TRUE(prompter);
  EXPECT_TRUE(prompter->no_display);
}

#ifdef VESK_GLIB_ORACLE
// GLib's reading of `path` with LANG=`locale`, as key=value pairs; nothing
// when GLib does not load it as an application.
std::optional<std::map<std::string, std::string>> glib_reading(const std::string& path, const std::string& locale) {
  // LANGUAGE, LC_ALL and LC_MESSAGES are removed so that LANG alone picks GLib's locale.
  const std::string cmd =
      "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG='" + locale + "' '" VESK_GLIB_ORACLE "' '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit of the oracle means GLib rejected the file, reported as nothing.
  if (::pclose(p) != 0) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // Each line splits at its first "=", so values may contain "="; lines without one are skipped. A
  // last line without a newline is handled through npos.
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    const std::string line = out.substr(start, nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Each item is followed by ";", e.g. {"a", "b"} gives "a;b;" and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ";";
  return out;
}

TEST(RealDesktopFiles, AgreeWithGlib) {
  int compared = 0;
  for (const auto& dirent : std::filesystem::directory_iterator(APPS)) {
    const std::string file = dirent.path().filename().string();
    if (!file.ends_with(".desktop")) continue;
    for (const std::string locale : {"C", "de_DE.UTF-8", "pt_BR.UTF-8", "sr_RS.UTF-8@latin", "fr_FR.UTF-8"}) {
      auto glib = glib_reading(dirent.path().string(), locale);
      if (!glib) continue;  // not an application for GLib (for example a failing TryExec)
      auto ours = parse_real(file, locale);
      ASSERT_TRUE(ours) << file;
      auto field = [&](const std::string& key) { return glib->contains(key) ? glib->at(key) : std::string("<none>"); };
      const std::string where = file + " " + locale;
      EXPECT_EQ(ours->name.value_or("<none>"), field("name")) << where;
      EXPECT_EQ(ours->generic_name.value_or("<none>"), field("generic_name")) << where;
      EXPECT_EQ(ours->comment.value_or("<none>"), field("comment")) << where;
      EXPECT_EQ(ours->exec.value_or("<none>"), field("exec")) << where;
      EXPECT_EQ(ours->icon.value_or("<none>"), field("icon")) << where;
      EXPECT_EQ(ours->startup_wm_class.value_or("<none>"), field("startup_wm_class")) << where;
      // A keywords field GLib does not print compares as "", matching an empty list joined.
      EXPECT_EQ(joined(ours->keywords), glib->contains("keywords") ? field("keywords") : "") << where;
      EXPECT_EQ(ours->no_display ? "1" : "0", field("no_display")) << where;
      EXPECT_EQ(ours->hidden ? "1" : "0", field("hidden")) << where;
      EXPECT_EQ(ours->terminal ? "1" : "0", field("terminal")) << where;
      std::vector<std::string> action_ids;
      for (const auto& a : ours->actions) {
        action_ids.push_back(a.action);
        EXPECT_EQ(a.name.value_or("<none>"), field("action." + a.action + ".name")) << where;
      }
      EXPECT_EQ(joined(action_ids), glib->contains("actions") ? field("actions") : "") << where;
      ++compared;
    }
  }
  // At least one comparison must have run, so an oracle that rejects everything cannot pass
  // silently.
  EXPECT_GT(compared, 0) << "no desktop file was readable by GLib";
}
#endif

}  // namespace
}  // namespace vesk::host
