/*
 * Checks where each app's private directory lives and how it is prepared. prepare_app_dir builds
 * <data home>/vesk-rooms/<room>/<package> with its XDG subdirectories. In the personal room only,
 * it copies the older <data home>/<package> state once and records the outcome in a
 * .vesk-adopted-from marker that is never followed if it is a link. The naming helpers turn
 * workspace and app ids into single path components, falling back to a hash for lengths or names
 * that cannot be used. app_dir_binds then maps the prepared directory into the sandbox.
 */
#include "launcher/package/appdir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/log.hpp"

using namespace vesk;
using namespace vesk::package;
namespace fs = std::filesystem;

namespace {

// Returns the file's bytes, or an empty string if it cannot be opened.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces or creates the file with exactly these bytes; the parent directory must already exist.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// lstat counts a dangling or planted link as present without following it.
bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Each test gets its own scratch root. The data home inside it is not created up front, and log
// lines are captured so tests can count adoption messages.
class AppDir : public testing::Test {
 protected:
  void SetUp() override { data_ = root_ / "data"; }

  // data_ as the data home setting and no home directory, so the data home resolves to data_.
  AppDirEnv env() const { return {data_.string(), std::nullopt}; }
  fs::path personal(const std::string& pkg) const { return data_ / "vesk-rooms/personal" / pkg; }
  // Reads the marker from the personal room, the only room that adopts.
  std::string marker(const std::string& pkg) const { return read_text(personal(pkg) / ".vesk-adopted-from"); }

  const testing_support::TempDir scratch_{"vesk-appdir"};
  const fs::path root_ = scratch_.path;
  fs::path data_;
  testing_support::LogCapture capture_;
  // log_ refers to the capture's lines, so it sees every line logged after the fixture is built.
  std::vector<std::string>& log_ = capture_.lines;
};

}  // namespace

// The empty input gives the FNV-1a 64-bit offset basis, which reappears below as the name for an
// empty package id.
TEST(AppDirNames, Fnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// A workspace name is trimmed, and a blank one means "personal". Each disallowed character becomes
// one '_': a two-byte UTF-8 letter counts once, and so does an invalid byte. Names over 128 bytes,
// and "." or "..", become "room_" plus the 16-digit hex hash.
TEST(AppDirNames, RoomName) {
  const std::string letters128(128, 'x');
  struct Case {
    std::optional<std::string> workspace;
    std::string room;
  } cases[] = {
      {std::nullopt, "personal"},
      {" \t\n", "personal"},
      {"personal", "personal"},
      {"  team/alpha\t", "team_alpha"},
      {"caf\xc3\xa9 ok", "caf__ok"},  // one "_" per character, whatever its length
      {"a\xff"
       "b",
       "a_b"},
      {"../etc", ".._etc"},
      {letters128, letters128},
      {letters128 + "x", "room_78d48e38324d7507"},
      {"..", "room_07da1a07b4a03f2d"},
      {"  ..  ", "room_07da1a07b4a03f2d"},  // hash of the trimmed id
      {".", "room_af63a34c86018bb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(room_name(c.workspace), c.room) << c.workspace.value_or("<none>");
}

// A package name is sanitised like a room name but has no length cap, as the 300-byte id shows. An
// empty id gives the same hash as fnv1a64 of the empty string.
TEST(AppDirNames, PackageDirName) {
  struct Case {
    std::string app_id;
    std::string name;
  } cases[] = {
      {"org.example.Editor", "org.example.Editor"},
      {"  org.example.Editor ", "org.example.Editor"},
      {"a/../b", "a_.._b"},
      {"..", "pkg_07da1a07b4a03f2d"},
      {"  ..  ", "pkg_738b61ef2f79aa7d"},  // hash of the id as given
      {"", "pkg_cbf29ce484222325"},
      {std::string(300, 'p'), std::string(300, 'p')},
  };
  for (const auto& c : cases) EXPECT_EQ(package_dir_name(c.app_id), c.name) << c.app_id;
}

// An empty XDG value counts as unset and falls back to home/.local/share. With no usable home
// either, there is no data home at all.
TEST(AppDirNames, DataHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<fs::path> data;
  } cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data")},
      {"", "/home/u", fs::path("/home/u/.local/share")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_home({c.xdg, c.home}), c.data) << c.xdg.value_or("-");
}

// Without a data home the launch fails with NoDataHome, and the message names the app id in
// backticks.
TEST_F(AppDir, NoDataHomeRefuses) {
  auto r = prepare_app_dir("org.example.Editor", std::nullopt, AppDirEnv{"", std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LaunchError::Kind::NoDataHome);
  EXPECT_NE(r.error().message().find("`org.example.Editor`"), std::string::npos);
}

// The workspace name is sanitised into the room component as room_name does, and the app gets
// .local/share, .local/state, .config and .cache beneath its directory.
TEST_F(AppDir, CreatesDirectoryAndSubdirectoriesPerRoom) {
  struct Case {
    std::optional<std::string> workspace;
    fs::path dir;
  } cases[] = {
      {std::nullopt, data_ / "vesk-rooms/personal/org.example.Editor"},
      {"  team/alpha ", data_ / "vesk-rooms/team_alpha/org.example.Editor"},
  };
  for (const auto& c : cases) {
    for (int launch = 0; launch < 2; ++launch) {  // existing directories are fine
      auto r = prepare_app_dir("org.example.Editor", c.workspace, env());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.dir);
      for (const char* sub : {".local/share", ".local/state", ".config", ".cache"})
        EXPECT_TRUE(fs::is_directory(c.dir / sub)) << c.dir / sub;
    }
  }
  // Only the personal room adopts, so only it gets a marker.
  EXPECT_TRUE(exists_nofollow(personal("org.example.Editor") / ".vesk-adopted-from"));
  EXPECT_FALSE(exists_nofollow(data_ / "vesk-rooms/team_alpha/org.example.Editor/.vesk-adopted-from"));
}

// The rooms root holds every app's state: one the launcher creates is the
// user's alone whatever the umask; one that exists keeps its mode, and the
// directories below it keep the umask's.
TEST_F(AppDir, RoomsRootIsCreatedPrivate) {
  // Masks to permission bits plus set-id and sticky bits, and reads the link itself rather than
  // its target.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // A fixed umask of 022 makes the expected 0755 for ordinary directories predictable. The 0700 on
  // a newly created rooms root must hold whatever the umask.
  const mode_t old_umask = ::umask(022);
  auto fresh = prepare_app_dir("org.example.Editor", std::nullopt, env());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(mode_of(data_ / "vesk-rooms"), 0700u);
  EXPECT_EQ(mode_of(data_ / "vesk-rooms/personal"), 0755u);
  EXPECT_EQ(mode_of(*fresh), 0755u);
  EXPECT_EQ(mode_of(*fresh / ".local/share"), 0755u);

  // A mode already set on the rooms root must survive the next launch, which only creates
  // directories below it.
  ASSERT_EQ(::chmod((data_ / "vesk-rooms").c_str(), 0750), 0);
  auto again = prepare_app_dir("org.example.Other", "team", env());
  ::umask(old_umask);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(mode_of(data_ / "vesk-rooms"), 0750u);
  EXPECT_EQ(mode_of(data_ / "vesk-rooms/team/org.example.Other"), 0755u);
}

TEST_F(AppDir, UncreatableDirectoryRefuses) {
  // A regular file where the data home should be makes every directory creation under it fail.
  write_text(data_, "a regular file where the data home should be");
  auto r = prepare_app_dir("org.example.Editor", std::nullopt, env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LaunchError::Kind::AppDirCreate);
  // The error names the app directory followed by the OS error text in parentheses.
  EXPECT_NE(r.error().message().find((data_ / "vesk-rooms/personal/org.example.Editor").string() + " ("),
            std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
}

// The legacy tree has a nested empty directory, a 0640 file, a relative link and a FIFO, to show
// what adoption copies, what it preserves and what it leaves behind.
TEST_F(AppDir, AdoptsLegacyStateOnce) {
  const fs::path legacy = data_ / "org.example.Editor";
  fs::create_directories(legacy / "sub/deeper");
  write_text(legacy / "a.txt", "alpha");
  fs::permissions(legacy / "a.txt", fs::perms(0640));
  write_text(legacy / "sub/b.txt", "beta");
  fs::create_symlink("../a.txt", legacy / "sub/link");
  ASSERT_EQ(::mkfifo((legacy / "fifo").c_str(), 0600), 0);

  auto r = prepare_app_dir("org.example.Editor", std::nullopt, env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const fs::path dest = *r / ".local/share/org.example.Editor";
  EXPECT_EQ(read_text(dest / "a.txt"), "alpha");
  EXPECT_EQ(fs::status(dest / "a.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(read_text(dest / "sub/b.txt"), "beta");
  EXPECT_TRUE(fs::is_directory(dest / "sub/deeper"));
  EXPECT_EQ(fs::read_symlink(dest / "sub/link"), "../a.txt");
  // Regular files, directories and links are carried over; the FIFO is not.
  EXPECT_FALSE(exists_nofollow(dest / "fifo"));
  EXPECT_EQ(marker("org.example.Editor"), legacy.string() + "\n");
  EXPECT_TRUE(fs::is_fifo(legacy / "fifo"));  // the original stays as it was
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("adopted pre-partition app state into the personal room"), std::string::npos);
  EXPECT_NE(log_[0].find("count=3"), std::string::npos) << log_[0];

  // A second launch finds the marker and copies nothing new.
  write_text(legacy / "later.txt", "later");
  // An explicit "personal" workspace is the same room as none, so this launch finds the marker
  // from the first one.
  ASSERT_TRUE(prepare_app_dir("org.example.Editor", "personal", env()).has_value());
  EXPECT_FALSE(exists_nofollow(dest / "later.txt"));
  EXPECT_EQ(log_.size(), 1u);
}

// Each case copies nothing, yet still writes a marker with its reason and logs nothing. The reason
// is "nothing to adopt" when the legacy path is missing, not a real directory, or is the rooms
// root itself. It is "destination already present" when something, even a dangling link, already
// sits where the copy would go.
TEST_F(AppDir, MarkerRecordsWhyNothingWasAdopted) {
  struct Case {
    const char* name;
    std::string app_id;
    std::function<void(const fs::path& data)> setup;
    std::string marker;
  } cases[] = {
      {"no legacy directory", "org.a", [](const fs::path&) {}, "nothing to adopt\n"},
      {"legacy is a file", "org.b", [](const fs::path& d) { write_text(d / "org.b", "x"); }, "nothing to adopt\n"},
      {"legacy is a link to a directory", "org.c",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         write_text(d / "elsewhere/secret", "s");
         // The legacy path is a link to a directory outside it, so adopting through it would copy
         // the secret; the checks after the loop show it did not.
         fs::create_symlink(d / "elsewhere", d / "org.c");
       },
       "nothing to adopt\n"},
      {"package named like the rooms root", "vesk-rooms", [](const fs::path&) {}, "nothing to adopt\n"},
      {"destination present", "org.d",
       [](const fs::path& d) {
         // Both the legacy directory and its destination exist, so nothing is merged over the
         // destination.
         fs::create_directories(d / "org.d");
         fs::create_directories(d / "vesk-rooms/personal/org.d/.local/share/org.d");
       },
       "destination already present\n"},
      {"destination is a dangling link", "org.e",
       [](const fs::path& d) {
         fs::create_directories(d / "org.e");
         fs::create_directories(d / "vesk-rooms/personal/org.e/.local/share");
         // A dangling link at the destination counts as present and is not followed, so "planted"
         // is never created.
         fs::create_symlink(d / "planted", d / "vesk-rooms/personal/org.e/.local/share/org.e");
       },
       "destination already present\n"},
  };
  // Created up front so the setup lambdas can write straight into the data home.
  fs::create_directories(data_);
  for (const auto& c : cases) {
    c.setup(data_);
    auto r = prepare_app_dir(c.app_id, std::nullopt, env());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(marker(c.app_id), c.marker) << c.name;
  }
  EXPECT_FALSE(exists_nofollow(personal("org.c") / ".local/share/org.c"));
  EXPECT_FALSE(exists_nofollow(data_ / "planted"));
  EXPECT_TRUE(log_.empty());
}

// An adoption that fails partway is undone and leaves no marker, so the next launch tries again.
// The launch itself still succeeds and only logs the OS error.
TEST_F(AppDir, FailedAdoptionIsUndoneAndRetried) {
  const fs::path legacy = data_ / "org.example.Editor";
  fs::create_directories(legacy / "sub");
  write_text(legacy / "sub/big.txt", "more than four bytes");

  // Writes beyond 4 bytes fail with EFBIG, even for root.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of killing the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // The soft limit drops to 4 bytes and the hard limit stays the same, so the old limit can be put
  // back afterwards.
  struct rlimit tiny = {4, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto r = prepare_app_dir("org.example.Editor", std::nullopt, env());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(exists_nofollow(*r / ".local/share/org.example.Editor"));
  EXPECT_FALSE(exists_nofollow(*r / ".vesk-adopted-from"));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("could not adopt pre-partition app state: File too large (os error 27)"), std::string::npos)
      << log_[0];

  // With the limit restored, the retry copies the whole tree and writes the marker.
  ASSERT_TRUE(prepare_app_dir("org.example.Editor", std::nullopt, env()).has_value());
  EXPECT_EQ(read_text(*r / ".local/share/org.example.Editor/sub/big.txt"), "more than four bytes");
  EXPECT_EQ(marker("org.example.Editor"), legacy.string() + "\n");
}

// A link at the marker path is neither followed nor replaced, whether its target exists or not.
// The host file keeps its contents and the missing target is never created.
TEST_F(AppDir, PlantedMarkerLinkIsNeverWrittenThrough) {
  const fs::path app = personal("org.example.Editor");
  fs::create_directories(app);
  // Legacy state exists, so the launch has a reason to write a marker through the link if it
  // followed it.
  fs::create_directories(data_ / "org.example.Editor");
  write_text(root_ / "host-file", "host data");
  struct Case {
    fs::path target;
  } cases[] = {{root_ / "host-file"}, {root_ / "not-yet-there"}};
  for (const auto& c : cases) {
    fs::remove(app / ".vesk-adopted-from");
    fs::create_symlink(c.target, app / ".vesk-adopted-from");
    ASSERT_TRUE(prepare_app_dir("org.example.Editor", std::nullopt, env()).has_value());
    EXPECT_EQ(fs::read_symlink(app / ".vesk-adopted-from"), c.target);
  }
  EXPECT_EQ(read_text(root_ / "host-file"), "host data");
  EXPECT_FALSE(exists_nofollow(root_ / "not-yet-there"));
}

TEST_F(AppDir, PlantedDirectoryLinksRefuseTheLaunch) {
  // A link where one of the app's directories belongs is not followed: the
  // host directory it points at gains nothing and the launch is refused.
  const fs::path host_dir = root_ / "host-dir";
  // reported is the path the error names: a link planted at .local shows up when .local/share
  // beneath it is created.
  struct Case {
    std::string planted;  // relative to the app directory
    std::string reported;
  } cases[] = {{".local/share", ".local/share"}, {".local", ".local/share"}, {".config", ".config"}};
  for (const auto& c : cases) {
    // Each case's offset in the array picks a distinct package, so links left by earlier cases
    // stay out of the way.
    const std::string pkg = "org.p" + std::to_string(&c - cases);
    const fs::path app = personal(pkg);
    fs::create_directories(app / fs::path(c.planted).parent_path());
    fs::create_directories(host_dir);
    fs::create_directories(data_ / pkg / "state");  // legacy state that must not land in host_dir
    fs::create_symlink(host_dir, app / c.planted);

    auto r = prepare_app_dir(pkg, std::nullopt, env());
    ASSERT_FALSE(r.has_value()) << c.planted;
    EXPECT_EQ(r.error().kind(), LaunchError::Kind::AppDirCreate);
    EXPECT_NE(r.error().message().find((app / c.reported).string() + " ("), std::string::npos) << r.error().message();
    // Nothing from the legacy state or the new subdirectories reached the linked host directory.
    EXPECT_TRUE(fs::is_empty(host_dir)) << c.planted;
  }
}

// app_dir_binds is spliced in before the entrypoint token. It binds the host directory to
// /run/vesk/app and points VESK_APP_DIR, HOME and the four XDG variables there.
TEST(AppDirBinds, SpliceAppendsBindAndVariablesBeforeTheToken) {
  bwrap::SandboxCommand cmd;
  cmd.push("--unshare-all");
  cmd.push("ENTRYPOINT");
  // The invalid byte in the host path comes out as the UTF-8 replacement character in the argument
  // list, as the expected bind source shows.
  const fs::path dir = "/d/vesk-rooms/personal/org.\xff";
  ASSERT_TRUE(cmd.splice([&](bwrap::SandboxCommand& c) { app_dir_binds(c, dir); }).has_value());
  // clang-format off
  const std::vector<std::string> expected = {
      "--unshare-all",
      "--bind", "/d/vesk-rooms/personal/org.\xef\xbf\xbd", "/run/vesk/app",
      "--setenv", "VESK_APP_DIR", "/run/vesk/app",
      "--setenv", "HOME", "/run/vesk/app",
      "--setenv", "XDG_DATA_HOME", "/run/vesk/app/.local/share",
      "--setenv", "XDG_STATE_HOME", "/run/vesk/app/.local/state",
      "--setenv", "XDG_CONFIG_HOME", "/run/vesk/app/.config",
      "--setenv", "XDG_CACHE_HOME", "/run/vesk/app/.cache",
      "ENTRYPOINT",
  };
  // clang-format on
  EXPECT_EQ(cmd.args(), expected);
}
