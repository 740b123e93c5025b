// The platform app lists: line format, prefixes and the built-in fallback.
#include "launcher/sandbox/app_lists.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vesk::sandbox;
using vesk::testing_support::TempDir;

namespace {

// Each case feeds one list text to app_list_matches. Lines are trimmed of ASCII and Unicode white
// space, and '#' starts a comment. Matching is exact and case-sensitive. A trailing '*' matches
// any id that begins with the text before it, including an id equal to that prefix.
TEST(AppListMatches, LineFormat) {
  struct Case {
    const char* text;
    const char* app;
    bool matches;
  };
  const Case cases[] = {
      {"example.browser", "example.browser", true},
      {"example.browser   # the browser\n", "example.browser", true},
      {"example.browser   # the browser\n", "example.browser2", false},
      {"example.browser\r\nother.app\r\n", "example.browser", true},
      {"  \t other.app \t\r\n", "other.app", true},
      {"\u00a0other.app\u3000\n", "other.app", true},  // Unicode white space trimmed
      {"example.*", "example.anything", true},
      {"example.*", "example.", true},
      {"example.*", "example", false},
      {"example.*", "other.example.x", false},
      {"*", "anything.at.all", true},
      {"*  # everyone", "x", true},
      {"Example.Browser", "example.browser", false},
      {"# example.browser\n", "example.browser", false},
      {"#", "", false},
      {"", "", false},
      {"\n\n   \n", "x", false},
      {"a*b", "a*b", true},  // only a trailing "*" is a prefix marker
      {"a*b", "axb", false},
      {"first\nsecond\nthird", "third", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_list_matches(c.text, c.app), c.matches) << '"' << c.text << "\" vs " << c.app;
  }
}

// app_on_list uses the built-in list only when the file is missing, is not valid UTF-8 or is not a
// file. Any readable file, even an empty one, replaces the built-in list entirely.
TEST(AppOnList, BuiltinOnlyWhenTheFileCannotBeReadAsText) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    const char* app;
    bool on_list;
  };
  const Case cases[] = {
      {"missing file, built-in entry", std::nullopt, "org.vesk.Browser", true},
      {"missing file, other app", std::nullopt, "org.example.App", false},
      {"empty file", "", "org.vesk.Browser", false},
      {"file names the app", "org.example.App\n", "org.example.App", true},
      {"file replaces the built-in", "org.example.App\n", "org.vesk.Browser", false},
      {"invalid UTF-8, built-in entry", "org.example.App\n\xff\n", "org.vesk.Browser", true},
      {"invalid UTF-8, file entry ignored", "org.example.App\n\xff\n", "org.example.App", false},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path / "list.conf";
    // Removing first keeps a missing-file case from seeing the file written by the case before it.
    fs::remove(file);
    if (c.content) dir.write("list.conf", *c.content);
    EXPECT_EQ(app_on_list(file, BUILTIN_JIT_ENTITLED, c.app), c.on_list) << c.name;
  }
  // A directory is not readable as text either.
  EXPECT_TRUE(app_on_list(dir.path, BUILTIN_JIT_ENTITLED, "org.vesk.Browser"));
}

}  // namespace
