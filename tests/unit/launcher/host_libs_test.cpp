// The host-library fallback on a fixture root laid out like a merged-/usr
// Debian host: the loader paths are symbolic links (one of them dangling),
// a few libraries and the loader cache are plain files.

#include "launcher/runtime/host_libs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "../temp_dir.hpp"
#include "common/log.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::runtime;

namespace {

// Pushed last by command_with_token; binds must be placed before it, and a command without it is
// what LostEntrypointToken reports.
constexpr const char* TOKEN = "/var/vesk-apps/org.example.Tool/bin/tool";

using testing_support::LogCapture;

// Lays out three plain library files and the loader cache, plus two links: a relative loader link
// that resolves inside the root to the multiarch copy, and an i386 loader link whose target does
// not exist.
class FixtureRoot : public testing_support::TempDir {
 public:
  FixtureRoot() : TempDir("vesk-hostlibs") {
    write("usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "x");
    write("lib64/libc.so.6", "x");
    write("lib64/libm.so.6", "x");
    write("etc/ld.so.cache", "x");
    // The loader is a link to the multiarch copy; the i386 loader dangles.
    fs::create_symlink("../usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", path / "lib64/ld-linux-x86-64.so.2");
    fs::create_directories(path / "lib");
    fs::create_symlink("/nonexistent-vesk-lib32/ld-linux.so.2", path / "lib/ld-linux.so.2");
  }
};

// An option followed by the token: the shape that binds are inserted into.
bwrap::SandboxCommand command_with_token() {
  bwrap::SandboxCommand command;
  command.push("--unshare-all");
  command.push(TOKEN);
  return command;
}

TEST(BindMinimalHostLibs, BindsPlainFilesAndKeepsLinksForLandlockOnly) {
  FixtureRoot root;
  LogCapture log;
  auto command = command_with_token();

  // Plain files are bound read-only at their host path, just before the token. The loader link is
  // returned among the paths but not bound, and the dangling link is neither returned nor bound.
  auto paths = bind_minimal_host_libs(command, true, BundleMount::None, root.path);

  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<fs::path>{"/lib64/ld-linux-x86-64.so.2", "/lib64/libc.so.6", "/lib64/libm.so.6",
                                           "/etc/ld.so.cache"}));
  const auto r = root.path.string();
  // clang-format off
  EXPECT_EQ(command.args(), (std::vector<std::string>{
                                "--unshare-all",
                                "--ro-bind", r + "/lib64/libc.so.6", "/lib64/libc.so.6",
                                "--ro-bind", r + "/lib64/libm.so.6", "/lib64/libm.so.6",
                                "--ro-bind", r + "/etc/ld.so.cache", "/etc/ld.so.cache",
                                TOKEN,
                            }));
  // clang-format on
  EXPECT_TRUE(log.lines.empty());
}

TEST(BindMinimalHostLibs, SwitchOffOrBundleMountedAddsNothing) {
  const std::string ignored =
      log::format_event(log::Level::Info, "launcher::run",
                        "runtime bundle mounted; ignoring --minimal-libs (loader + libc come from the bundle)", {});
  struct Case {
    bool minimal_libs;
    BundleMount bundle;
    std::vector<std::string> log_lines;
  };
  // Only the switch turned on with a mounted bundle writes a log line; with the switch off,
  // nothing is logged either way.
  const std::vector<Case> cases = {
      {false, BundleMount::None, {}},
      {false, BundleMount::Mounted, {}},
      {true, BundleMount::Mounted, {ignored}},
  };
  FixtureRoot root;
  for (const auto& c : cases) {
    LogCapture log;
    auto command = command_with_token();
    auto paths = bind_minimal_host_libs(command, c.minimal_libs, c.bundle, root.path);
    ASSERT_TRUE(paths.has_value());
    EXPECT_TRUE(paths->empty());
    EXPECT_EQ(command.args(), (std::vector<std::string>{"--unshare-all", TOKEN}));
    EXPECT_EQ(log.lines, c.log_lines);
  }
}

TEST(BindMinimalHostLibs, EmptyCommandFailsOnlyWhenThereIsABindToAdd) {
  FixtureRoot root;
  bwrap::SandboxCommand empty;
  // With binds to add, a command lacking the token fails with LostEntrypointToken and stays empty.
  auto lost = bind_minimal_host_libs(empty, true, BundleMount::None, root.path);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), LaunchError::Kind::LostEntrypointToken);
  EXPECT_TRUE(empty.empty());

  // Only links present: nothing to bind, so the empty command is never touched.
  fs::remove(root.path / "lib64/libc.so.6");
  fs::remove(root.path / "lib64/libm.so.6");
  fs::remove(root.path / "etc/ld.so.cache");
  // With only the loader link left there is nothing to bind, so the empty command succeeds and the
  // link path is still returned.
  auto links_only = bind_minimal_host_libs(empty, true, BundleMount::None, root.path);
  ASSERT_TRUE(links_only.has_value());
  EXPECT_EQ(*links_only, std::vector<fs::path>{"/lib64/ld-linux-x86-64.so.2"});
  EXPECT_TRUE(empty.empty());
}

}  // namespace
