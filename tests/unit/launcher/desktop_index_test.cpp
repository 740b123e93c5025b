// Desktop entry index: the search list (and the directories it refuses), the
// walk (depth, links, ids, files that are not regular or too large), the
// first directory winning an id, Hidden masking, the desktop filters, the
// de-duplication and the cache.
#include "launcher/host/desktop_index.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "../env_fixture.hpp"
#include "../temp_dir.hpp"

namespace vesk::host {
namespace {

using testing_support::env_of;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the smallest entry the index accepts as an application: a [Desktop Entry] group with
// Type, Name and Exec. `extra` is appended exactly as given, so each extra key must bring its own
// trailing newline, as in "NoDisplay=true\n".
std::string app(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// Sorts the collected ids so that ElementsAre checks do not depend on the order in which the index
// stores its entries.
std::vector<std::string> ids_of(const DesktopEntryIndex& index) {
  std::vector<std::string> ids;
  for (const auto& e : index.entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// With only HOME set, the data home defaults to HOME/.local/share and the data dirs default to
// /usr/local/share then /usr/share. Each gets "/applications" appended, and the user and system
// Flatpak export directories follow. The user Flatpak directory is still built from HOME when
// XDG_DATA_HOME is set.
TEST(DesktopSearchDirs, OrderDefaultsAndRepeats) {
  EXPECT_THAT(desktop_search_dirs(env_of({{"HOME", "/home/u"}})),
              ElementsAre("/home/u/.local/share/applications", "/usr/local/share/applications",
                          "/usr/share/applications", "/home/u/.local/share/flatpak/exports/share/applications",
                          "/var/lib/flatpak/exports/share/applications"));
  // "/data" appears as XDG_DATA_HOME and twice in XDG_DATA_DIRS but is listed once. The trailing
  // slash of "/opt/share/" does not produce a double slash.
  EXPECT_THAT(desktop_search_dirs(env_of(
                  {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_DATA_DIRS", "/data:/opt/share/:/data"}})),
              ElementsAre("/data/applications", "/opt/share/applications",
                          "/home/u/.local/share/flatpak/exports/share/applications",
                          "/var/lib/flatpak/exports/share/applications"));
  // Without HOME no per-user directory is listed. An empty XDG_DATA_DIRS falls back to the two
  // defaults.
  EXPECT_THAT(desktop_search_dirs(env_of({{"XDG_DATA_DIRS", ""}})),
              ElementsAre("/usr/local/share/applications", "/usr/share/applications",
                          "/var/lib/flatpak/exports/share/applications"));
}

// An empty or relative value would search below the current directory.
TEST(DesktopSearchDirs, EmptyAndRelativeValuesAreSkipped) {
  // Each case pairs an environment with its expected list minus the system Flatpak directory,
  // which the loop appends. For example, XDG_DATA_HOME="rel" is ignored and HOME/.local/share is
  // used instead. An empty or relative HOME drops every per-user entry, including the user Flatpak
  // one.
  const std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> cases = {
      {{{"XDG_DATA_DIRS", ":/opt/x/share"}}, {"/opt/x/share/applications"}},
      {{{"XDG_DATA_DIRS", "share::relative/dir:/usr/share:"}}, {"/usr/share/applications"}},
      // Nothing usable counts as unset.
      {{{"XDG_DATA_DIRS", ":share"}}, {"/usr/local/share/applications", "/usr/share/applications"}},
      {{{"XDG_DATA_DIRS", "/a"}, {"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       {"/h/.local/share/applications", "/a/applications", "/h/.local/share/flatpak/exports/share/applications"}},
      {{{"XDG_DATA_DIRS", "/a"}, {"HOME", ""}}, {"/a/applications"}},
      {{{"XDG_DATA_DIRS", "/a"}, {"HOME", "home/u"}}, {"/a/applications"}},
  };
  // The structured binding copies each case, so appending to `expected` leaves the const table
  // untouched.
  for (auto [vars, expected] : cases) {
    expected.push_back("/var/lib/flatpak/exports/share/applications");
    EXPECT_EQ(desktop_search_dirs(env_of(vars)), expected);
  }
}

// An id is the path below the searched directory with "/" turned into "-" and the ".desktop"
// suffix removed, so "a/b/c.desktop" becomes "a-b-c". Only the exact lowercase suffix counts, so
// ".desktop.bak" and ".Desktop" are skipped. A bare ".desktop" would give an empty id and is left
// out. Results come back sorted by id, and contents are not read at this stage.
TEST(FindDesktopFiles, IdsFromRelativePathsInOrder) {
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("apps/org.example.Tool.desktop", "");
  s.write("apps/kde/app.desktop", "");
  s.write("apps/a/b/c.desktop", "");
  s.write("apps/notes.desktop.bak", "");
  s.write("apps/upper.Desktop", "");
  s.write("apps/.desktop", "");  // empty id
  const std::string d = (s.path / "apps").string();
  EXPECT_THAT(find_desktop_files(d),
              ElementsAre(DesktopFile{"a-b-c", d + "/a/b/c.desktop"}, DesktopFile{"kde-app", d + "/kde/app.desktop"},
                          DesktopFile{"org.example.Tool", d + "/org.example.Tool.desktop"}));
}

// "six.desktop" sits six directories below apps and is found. "seven.desktop", one level deeper,
// is not.
TEST(FindDesktopFiles, DepthsZeroToSixAreRead) {
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("apps/1/2/3/4/5/6/six.desktop", "");
  s.write("apps/1/2/3/4/5/6/7/seven.desktop", "");
  auto files = find_desktop_files((s.path / "apps").string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "1-2-3-4-5-6-six");
}

// The linked directory is walked under the link's own name, giving "via-link-linked". The loop
// link points back at apps, which is already being walked, so no "sub-loop-..." ids appear. A link
// to a file gets the id of the link's name.
TEST(FindDesktopFiles, LinksToDirectoriesAreEnteredOnce) {
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("elsewhere/linked.desktop", "");
  s.write("apps/sub/x.desktop", "");
  fs::create_directory_symlink(s.path / "elsewhere", s.path / "apps/via-link");
  fs::create_directory_symlink(s.path / "apps", s.path / "apps/sub/loop");  // a cycle
  fs::create_symlink(s.path / "elsewhere/linked.desktop", s.path / "apps/file-link.desktop");
  std::vector<std::string> ids;
  for (const auto& f : find_desktop_files((s.path / "apps").string())) ids.push_back(f.id);
  EXPECT_THAT(ids, ElementsAre("file-link", "sub-x", "via-link-linked"));
}

// A FIFO would block the read and /dev/zero would never end: only regular
// files of at most 1 MiB are read.
TEST(ScanDesktopIndex, OnlyRegularFilesUpToOneMebibyteAreRead) {
  // find_desktop_files already drops the FIFO and the link to a character device, leaving only
  // regular files. The size limit is applied later by scan_desktop_index.
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("apps/good.desktop", app("Good", "good"));
  ASSERT_EQ(::mkfifo((s.path / "apps/fifo.desktop").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", s.path / "apps/zero.desktop");
  std::string big = app("Big", "big");
  big.append(MAX_DESKTOP_FILE_SIZE, '#');
  s.write("apps/big.desktop", big);
  std::string fits = app("Fits", "fits");
  // The padding brings "fits" to exactly MAX_DESKTOP_FILE_SIZE bytes: its own length, plus MAX -
  // length - 1 '#' characters, plus the newline. "big" is the entry text plus a full MAX bytes of
  // '#', so it is over the limit.
  fits.append(MAX_DESKTOP_FILE_SIZE - fits.size() - 1, '#').push_back('\n');
  s.write("apps/fits.desktop", fits);

  std::vector<std::string> ids;
  for (const auto& f : find_desktop_files((s.path / "apps").string())) ids.push_back(f.id);
  EXPECT_THAT(ids, ElementsAre("big", "fits", "good"));
  // The limit is inclusive: "fits", at exactly the limit, is indexed, while "big" is dropped.
  EXPECT_THAT(ids_of(scan_desktop_index({(s.path / "apps").string()}, env_of({}))), ElementsAre("fits", "good"));
}

// A user file that parses claims its id even when it is then filtered out, so NoDisplay on
// "shadowed" and Hidden on "masked" hide the system copies too. A user file that fails to parse
// does not claim its id. That holds for plain garbage and for a Name holding a lone Latin-1 byte
// that is not valid UTF-8, and in both cases the system copy is used.
TEST(ScanDesktopIndex, FirstDirectoryWinsAndHiddenMasks) {
  testing_support::TempDir s{"vesk-desktop-index"};
  const std::string user = (s.path / "user").string(), sys = (s.path / "sys").string();
  s.write("user/shadowed.desktop", app("Mine", "mine", "NoDisplay=true\n"));
  s.write("sys/shadowed.desktop", app("System", "system"));
  s.write("user/masked.desktop", app("Masked", "masked", "Hidden=true\n"));
  s.write("sys/masked.desktop", app("Masked", "masked"));
  s.write("user/broken.desktop", "not a desktop file");
  s.write("sys/broken.desktop", app("Broken in user", "fallback"));
  s.write("user/latin1.desktop", app("Caf\xe9", "latin1"));
  s.write("sys/latin1.desktop", app("Cafe", "utf8"));
  auto index = scan_desktop_index({user, sys}, env_of({}));
  EXPECT_THAT(ids_of(index), ElementsAre("broken", "latin1"));
  EXPECT_EQ(index.find("broken")->exec, "fallback");
  EXPECT_EQ(index.find("latin1")->exec, "utf8");
  EXPECT_EQ(index.find("shadowed"), nullptr);
  EXPECT_EQ(index.find("masked"), nullptr);
}

TEST(ScanDesktopIndex, FiltersForThisDesktop) {
  testing_support::TempDir s{"vesk-desktop-index"};
  // owner_all gives the script execute permission. "not-executable" keeps the default mode, and
  // "subdir" receives every permission bit, including execute.
  const fs::path tool = s.write("bin/tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  s.write("bin/not-executable", "");
  fs::create_directories(s.path / "bin/subdir");
  fs::permissions(s.path / "bin/subdir", fs::perms::all);
  // NoDisplay hides only for the exact value "true". OnlyShowIn and NotShowIn match the index's
  // desktop name case-insensitively ("MAREDO" shows, "Maredo" in NotShowIn hides). TryExec must
  // name an executable regular file. "\s" unescapes to a blank value, which hides the entry.
  // Type=Link and entries without Exec are never listed.
  const std::map<std::string, bool> visible = {
      {"plain", true},
      {"nodisplay-true", false},
      {"nodisplay-True", true},
      {"only-gnome", false},
      {"only-maredo-upper", true},
      {"not-maredo", false},
      {"not-kde", true},
      {"tryexec-missing", false},
      {"tryexec-on-path", true},
      {"tryexec-absolute", true},
      {"tryexec-not-executable", false},
      {"tryexec-directory", false},
      {"tryexec-directory-on-path", false},
      {"tryexec-blank", false},
      {"link", false},
      {"no-exec", false},
  };
  const std::map<std::string, std::string> files = {
      {"plain", app("Plain", "a")},
      {"nodisplay-true", app("N1", "b", "NoDisplay=true\n")},
      {"nodisplay-True", app("N2", "c", "NoDisplay=True\n")},
      {"only-gnome", app("O1", "d", "OnlyShowIn=GNOME;\n")},
      {"only-maredo-upper", app("O2", "e", "OnlyShowIn=KDE;MAREDO;\n")},
      {"not-maredo", app("N3", "f", "NotShowIn=Maredo;\n")},
      {"not-kde", app("N4", "g", "NotShowIn=KDE;\n")},
      {"tryexec-missing", app("T1", "h", "TryExec=vesk-no-such-program\n")},
      {"tryexec-on-path", app("T2", "i", "TryExec= tool \n")},
      {"tryexec-absolute", app("T3", "j", "TryExec=" + tool.string() + "\n")},
      {"tryexec-not-executable", app("T4", "k", "TryExec=" + (s.path / "bin/not-executable").string() + "\n")},
      {"tryexec-blank", app("T5", "l", "TryExec=\\s\n")},
      // Directories carry execute bits too, but there is nothing to run.
      {"tryexec-directory", app("T6", "n", "TryExec=" + (s.path / "bin").string() + "\n")},
      {"tryexec-directory-on-path", app("T7", "o", "TryExec=subdir\n")},
      {"link", "[Desktop Entry]\nType=Link\nName=L\nExec=m\n"},
      {"no-exec", "[Desktop Entry]\nType=Application\nName=E\n"},
  };
  for (const auto& [id, text] : files) s.write("apps/" + id + ".desktop", text);
  // PATH starts with a relative piece so that only the absolute bin directory can satisfy
  // "tryexec-on-path". The surrounding spaces in " tool " have to be trimmed for the lookup to
  // succeed.
  auto index =
      scan_desktop_index({(s.path / "apps").string()}, env_of({{"PATH", "relative:" + (s.path / "bin").string()}}));
  // Streaming the id names the failing entry, since the loop checks many cases in one test.
  for (const auto& [id, expected] : visible) EXPECT_EQ(index.find(id) != nullptr, expected) << id;

  // Without PATH a bare TryExec name resolves nowhere.
  EXPECT_EQ(scan_desktop_index({(s.path / "apps").string()}, env_of({})).find("tryexec-on-path"), nullptr);
}

// A TryExec found only through a relative PATH piece would depend on the current directory.
TEST(TryExecResolves, RelativePathPiecesAreIgnored) {
  // The working directory is moved into the scratch directory so that the relative piece "bin", or
  // an empty piece from ":", would find bin/tool if relative pieces were honoured.
  testing_support::TempDir s{"vesk-desktop-index"};
  const fs::path tool = s.write("bin/tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  fs::current_path(s.path);
  EXPECT_FALSE(try_exec_resolves("tool", std::string("bin")));
  EXPECT_FALSE(try_exec_resolves("tool", std::string(":")));
  // A name containing "/" skips the PATH search and resolves against the current directory.
  EXPECT_TRUE(try_exec_resolves("bin/tool", std::nullopt));  // a path with "/" is taken as it is
  // The working directory is restored before the absolute-PATH check so the rest of the process is
  // not affected. The first, nonexistent piece is skipped and the second piece finds the tool.
  fs::current_path(cwd);
  EXPECT_TRUE(try_exec_resolves("tool", "/nonexistent:" + (s.path / "bin").string()));
}

TEST(ScanDesktopIndex, FlatpakExportReplacesTheHostEntryInEitherOrder) {
  // Both id orders are tried, so the Flatpak export wins whether it is read before or after the
  // host entry. The names differ only in case and the Exec values differ. The match comes from
  // X-Flatpak equal to both StartupWMClass values.
  for (const auto& [host_id, flatpak_id] : {std::pair{"a-host", "z-flatpak"}, std::pair{"z-host", "a-flatpak"}}) {
    testing_support::TempDir s{"vesk-desktop-index"};
    s.write(std::string("apps/") + host_id + ".desktop", app("Example", "example", "StartupWMClass=org.example.App\n"));
    s.write(
        std::string("apps/") + flatpak_id + ".desktop",
        app("EXAMPLE", "flatpak run org.example.App", "X-Flatpak=org.example.App\nStartupWMClass=org.example.App\n"));
    auto index = scan_desktop_index({(s.path / "apps").string()}, env_of({}));
    EXPECT_THAT(ids_of(index), ElementsAre(flatpak_id)) << host_id;
  }
}

// Names must match case-insensitively, or the entries are never the same application. Equal Exec
// then suffices. Otherwise one entry must be a Flatpak whose app id equals its own StartupWMClass
// and the other entry's class. A shared class alone (241), or two Flatpak entries with different
// Exec (246), does not merge.
TEST(SameApplication, NamesThenExecOrWmClass) {
  auto entry = [](std::string name, std::optional<std::string> exec, std::optional<std::string> flatpak,
                  std::optional<std::string> wm) {
    DesktopEntry e;
    e.name = std::move(name);
    e.exec = std::move(exec);
    e.flatpak_app_id = std::move(flatpak);
    e.startup_wm_class = std::move(wm);
    return e;
  };
  const auto host = entry("App", "app", std::nullopt, "org.x.App");
  EXPECT_TRUE(same_application(host, entry("aPP", "app", std::nullopt, std::nullopt)));
  EXPECT_FALSE(same_application(host, entry("App2", "app", std::nullopt, std::nullopt)));
  EXPECT_FALSE(same_application(host, entry("App", "app2", std::nullopt, "org.x.App")));
  EXPECT_TRUE(same_application(host, entry("App", "other", "org.x.App", "org.x.App")));
  EXPECT_TRUE(same_application(entry("App", "other", "org.x.App", "org.x.App"), host));
  EXPECT_FALSE(same_application(host, entry("App", "other", "org.x.App", "org.y.App")));  // not its own class
  EXPECT_FALSE(same_application(host, entry("App", "other", "org.x.App", std::nullopt)));
  EXPECT_FALSE(
      same_application(entry("App", "a", "org.x.App", "org.x.App"), entry("App", "b", "org.x.App", "org.x.App")));
  // Equal Exec values alone are enough, Flatpak or not.
  EXPECT_TRUE(same_application(entry("App", "run", "org.a", std::nullopt), entry("App", "run", "org.b", std::nullopt)));
}

// a and b share Exec "edit %F" and their names differ only in case, so b, read after a, is
// dropped. c differs only in the field code "%U", which is enough to keep it.
TEST(ScanDesktopIndex, DuplicateByExecKeepsTheFirst) {
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("apps/a.desktop", app("Editor", "edit %F"));
  s.write("apps/b.desktop", app("editor", "edit %F"));
  s.write("apps/c.desktop", app("Editor", "edit %U"));
  EXPECT_THAT(ids_of(scan_desktop_index({(s.path / "apps").string()}, env_of({}))), ElementsAre("a", "c"));
}

// The locale comes from the LANG passed in the environment map, not from the process, so
// "de_DE.UTF-8" selects Name[de].
TEST(ScanDesktopIndex, LocaleFromTheEnvironment) {
  testing_support::TempDir s{"vesk-desktop-index"};
  s.write("apps/a.desktop", app("Plain", "a", "Name[de]=Deutsch\n"));
  auto index = scan_desktop_index({(s.path / "apps").string()}, env_of({{"LANG", "de_DE.UTF-8"}}));
  EXPECT_EQ(index.find("a")->name, "Deutsch");
}

// Sets both access and modification time to a fixed second count, so the cache sees directory
// changes at chosen times rather than depending on timestamp resolution. The ASSERT only returns
// from this helper.
void set_mtime(const fs::path& p, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(DesktopIndexCache, ReusedWithinFiveSecondsAndWhileDirectoriesAreUnchanged) {
  testing_support::TempDir s{"vesk-desktop-index"};
  const fs::path apps = s.path / "data/applications";
  s.write("data/applications/first.desktop", app("First", "first"));
  set_mtime(apps, 1000);
  const auto env = env_of({{"XDG_DATA_HOME", (s.path / "data").string()}, {"XDG_DATA_DIRS", "/nonexistent"}});
  DesktopIndexCache cache;
  // Time is passed into get explicitly. t0 is an arbitrary point one hour after the clock's epoch.
  const auto t0 = DesktopIndexCache::Clock::time_point{} + std::chrono::hours(1);

  const auto built = cache.get(env, t0);
  EXPECT_THAT(ids_of(*built), ElementsAre("first"));

  s.write("data/applications/second.desktop", app("Second", "second"));
  set_mtime(apps, 2000);
  // The directory's mtime has changed, yet at 4999 ms the same index object comes back, because no
  // check is made inside the window.
  EXPECT_EQ(cache.get(env, t0 + std::chrono::milliseconds(4999)), built);  // within 5 whole seconds

  // At exactly 5 s the directories are checked, the changed mtime is seen and a new index is
  // built.
  const auto rebuilt = cache.get(env, t0 + std::chrono::seconds(5));
  EXPECT_NE(rebuilt, built);
  EXPECT_THAT(ids_of(*rebuilt), ElementsAre("first", "second"));

  // Unchanged directories: the same index, its time refreshed.
  EXPECT_EQ(cache.get(env, t0 + std::chrono::seconds(60)), rebuilt);
  fs::remove(apps / "second.desktop");
  set_mtime(apps, 3000);
  // The directory changed at 64 s, but that is within 5 s of the refreshed 60 s, so the old index,
  // still holding "second", is returned.
  EXPECT_EQ(cache.get(env, t0 + std::chrono::seconds(64)), rebuilt);

  // A changed directory list is a change too.
  const auto other_env = env_of({{"XDG_DATA_HOME", (s.path / "data").string()}, {"XDG_DATA_DIRS", "/other"}});
  // XDG_DATA_DIRS differs, so the directory list differs and the index is rebuilt; "second" is now
  // gone.
  const auto relisted = cache.get(other_env, t0 + std::chrono::seconds(70));
  EXPECT_NE(relisted, rebuilt);
  EXPECT_THAT(ids_of(*relisted), ElementsAre("first"));
}

}  // namespace
}  // namespace vesk::host
