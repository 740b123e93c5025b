// Finding the executor image beside the launcher: the installed tree, the
// build tree, which one wins, and what is not taken for an image.
#include "launcher/sandbox/executor_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_dir.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// How a planted path is made: an executable file (mode 0755), a file without execute bits (0644),
// or a directory.
enum class Kind { Executable, Plain, Directory };

struct Planted {
  std::string path;  // below the scratch directory
  Kind kind;
};

// One layout: the launcher's path, what is planted around it, and the image find_executor_image
// must return, all relative to a fresh scratch directory.
struct Case {
  const char* name;
  std::string launcher;  // below the scratch directory
  std::vector<Planted> planted;
  std::string found;  // below the scratch directory; empty: none is found
};

TEST(ExecutorImage, FoundBesideTheLauncher) {
  // For a launcher in usr/bin, the installed place is usr/libexec/vesk and the build place is the
  // launcher's own directory. The installed one wins when both qualify. Only an executable regular
  // file counts, so a plain file there falls back to the build place.
  const std::vector<Case> cases = {
      {"installed tree",
       "usr/bin/vesk-launcher",
       {{"usr/libexec/vesk/vesk-sandbox-exec", Kind::Executable}},
       "usr/libexec/vesk/vesk-sandbox-exec"},
      {"build tree",
       "build/src/vesk-launcher",
       {{"build/src/vesk-sandbox-exec", Kind::Executable}},
       "build/src/vesk-sandbox-exec"},
      {"the installed place wins",
       "usr/bin/vesk-launcher",
       {{"usr/bin/vesk-sandbox-exec", Kind::Executable}, {"usr/libexec/vesk/vesk-sandbox-exec", Kind::Executable}},
       "usr/libexec/vesk/vesk-sandbox-exec"},
      {"not executable", "usr/bin/vesk-launcher", {{"usr/libexec/vesk/vesk-sandbox-exec", Kind::Plain}}, ""},
      {"a directory", "usr/bin/vesk-launcher", {{"usr/bin/vesk-sandbox-exec", Kind::Directory}}, ""},
      {"elsewhere", "usr/bin/vesk-launcher", {{"usr/lib/vesk/vesk-sandbox-exec", Kind::Executable}}, ""},
      {"a non-executable installed one falls back to the build place",
       "usr/bin/vesk-launcher",
       {{"usr/libexec/vesk/vesk-sandbox-exec", Kind::Plain}, {"usr/bin/vesk-sandbox-exec", Kind::Executable}},
       "usr/bin/vesk-sandbox-exec"},
  };
  // A fresh scratch directory per case, so what one case plants cannot be found by the next.
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(c.launcher, "launcher");
    for (const Planted& p : c.planted) {
      if (p.kind == Kind::Directory) {
        fs::create_directories(dir.path / p.path);
        continue;
      }
      dir.write(p.path, "image");
      fs::permissions(dir.path / p.path, p.kind == Kind::Executable ? fs::perms(0755) : fs::perms(0644));
    }
    auto found = find_executor_image(dir.path / c.launcher);
    if (c.found.empty()) {
      // found->string() is only evaluated when the assertion fails, that is, when a path was found
      // although none should be.
      ASSERT_FALSE(found.has_value()) << c.name << ": " << found->string();
      // The error names every place looked at, so a user knows what is missing where.
      for (const auto& candidate : executor_image_candidates(dir.path / c.launcher)) {
        EXPECT_NE(found.error().message().find(candidate.string()), std::string::npos)
            << c.name << ": " << found.error().message();
      }
    } else {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
      // Canonical paths are compared, so the check does not depend on how the found path is
      // spelled.
      EXPECT_EQ(fs::canonical(*found), fs::canonical(dir.path / c.found)) << c.name;
    }
  }
}

TEST(ExecutorImage, CandidatesAreTheInstalledAndTheBuildPlace) {
  // The installed place comes first, matching the case where it wins over the build place.
  EXPECT_EQ(executor_image_candidates("/usr/bin/vesk-launcher"),
            (std::vector<fs::path>{"/usr/libexec/vesk/vesk-sandbox-exec", "/usr/bin/vesk-sandbox-exec"}));
}

}  // namespace
}  // namespace vesk::sandbox
