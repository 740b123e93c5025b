/*
 * Checks which version strings may name a bundle directory, and where this host's loader and
 * libraries are placed inside a bundle.
 */
#include "install/bundles.hpp"

#include <gtest/gtest.h>

#include <set>

#include "launcher/runtime/bundle_writer.hpp"

using namespace vesk::install;

// Accepted versions are 1 to 64 characters and may include '.', '-', '+' and '_'. Empty strings, a
// leading dot, a slash, a space, non-ASCII text and a newline are refused.
TEST(Bundles, VersionIsOneSafeDirectoryName) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"1", true},        {"2.1-rc+3_x", true}, {"", false},    {".", false}, {"..", false},
               {".hidden", false}, {"a/b", false},       {"a b", false}, {"ä", false}, {"x\n", false}};
  for (const auto& c : cases) EXPECT_EQ(is_bundle_version(c.version), c.ok) << c.version;
  EXPECT_TRUE(is_bundle_version(std::string(64, 'v')));
  EXPECT_FALSE(is_bundle_version(std::string(65, 'v')));
}

// This host's loader and C library land at the paths the launcher binds
// over the host's, each real file once.
TEST(Bundles, HostFilesSitAtTheLauncherLoaderPaths) {
  auto arch = vesk::runtime::host_bundle_arch();
  // The expected paths follow the x86_64 Debian layout, so other architectures skip this test.
  if (!arch || *arch != "x86_64") GTEST_SKIP() << "the expected paths are those of x86_64 Debian";
  auto files = host_runtime_files();
  ASSERT_TRUE(files) << files.error().message();
  std::set<std::string> paths;
  std::set<std::string> sources;
  // Each bundle path and each source file must appear only once, and every bundle path must lie
  // under lib/.
  for (const auto& f : *files) {
    EXPECT_TRUE(paths.insert(f.bundle_path).second) << f.bundle_path;
    EXPECT_TRUE(sources.insert(f.source.native()).second) << f.source;
    EXPECT_TRUE(f.bundle_path.starts_with("lib/")) << f.bundle_path;
  }
  EXPECT_TRUE(paths.count("lib/lib64/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(paths.count("lib/lib/x86_64-linux-gnu/libc.so.6"));
  EXPECT_TRUE(paths.count("lib/lib/x86_64-linux-gnu/libm.so.6"));
  EXPECT_TRUE(paths.count("lib/libstdc++.so.6"));  // not a loader path: found through LD_LIBRARY_PATH
}
