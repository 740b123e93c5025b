// The hardened allocator search and the untrusted-parser decision.
#include "launcher/sandbox/allocator_hardening.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vesk::sandbox;
using vesk::testing_support::TempDir;

namespace {

// Each case builds a fake root of files and links and checks which library path find_scudo_library
// returns, if any, relative to that root.
TEST(AllocatorHardening, LibrarySearch) {
  const std::string lib = SCUDO_LIBRARY_NAME;
  struct Case {
    const char* name;
    std::vector<std::string> files;                             // relative to the root
    std::vector<std::pair<std::string, std::string>> symlinks;  // link -> target
    std::string expected;                                       // relative; empty: none
  };
  // The cases fix the search order. Direct files in usr/lib64 then usr/lib come first. Then come
  // the clang trees, lib64 before lib whatever the version. Inside a tree, version directories go
  // in reverse byte order, so "9" beats "18". A file three levels below a version directory is
  // still found, but four levels is too deep. Dangling links and linked directories are skipped.
  const Case cases[] = {
      {"nothing installed", {}, {}, ""},
      {"lib64 before lib", {"usr/lib64/" + lib, "usr/lib/" + lib}, {}, "usr/lib64/" + lib},
      {"direct file before clang tree",
       {"usr/lib/" + lib, "usr/lib64/clang/18/lib/x86_64-linux-gnu/" + lib},
       {},
       "usr/lib/" + lib},
      {"symbolic link to a regular file", {"usr/lib/real.so"}, {{"usr/lib/" + lib, "real.so"}}, "usr/lib/" + lib},
      {"dangling symbolic link skipped", {}, {{"usr/lib64/" + lib, "missing.so"}}, ""},
      {"reverse byte order: 9 before 18",
       {"usr/lib64/clang/9/lib/x86_64-linux-gnu/" + lib, "usr/lib64/clang/18/lib/x86_64-linux-gnu/" + lib},
       {},
       "usr/lib64/clang/9/lib/x86_64-linux-gnu/" + lib},
      {"reverse byte order: 18 before 17",
       {"usr/lib/clang/17/lib/linux/" + lib, "usr/lib/clang/18/lib/linux/" + lib},
       {},
       "usr/lib/clang/18/lib/linux/" + lib},
      {"shallower file in the same version", {"usr/lib/clang/14/" + lib}, {}, "usr/lib/clang/14/" + lib},
      {"lib64 clang tree before lib clang tree",
       {"usr/lib/clang/99/lib/t/" + lib, "usr/lib64/clang/1/lib/t/" + lib},
       {},
       "usr/lib64/clang/1/lib/t/" + lib},
      {"too deep", {"usr/lib/clang/18/lib/x86_64-linux-gnu/extra/" + lib}, {}, ""},
      {"directory links not followed", {"elsewhere/lib/t/" + lib}, {{"usr/lib/clang/18", "../../../elsewhere"}}, ""},
  };
  // A fresh root per case keeps files from one case from satisfying the next.
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) root.write(f, "");
    for (const auto& [link, target] : c.symlinks) {
      fs::create_directories((root.path / link).parent_path());
      // Targets are written as given, so relative targets resolve against the link's own
      // directory.
      fs::create_symlink(target, root.path / link);
    }
    auto found = find_scudo_library(root.path);
    if (c.expected.empty()) {
      EXPECT_EQ(found, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(found, root.path / c.expected) << c.name;
    }
  }
}

// A listed app gets the flag even when no library exists under the root. An unlisted app gets a
// default-constructed value with neither the library nor the flag.
TEST(AllocatorHardening, OnlyListedAppsAndTheTunableWithoutALibrary) {
  TempDir dir;
  const fs::path list = dir.write("parsers.conf", "org.example.Player\n");
  const fs::path with_lib = dir.path / "with";
  const fs::path lib = dir.write(fs::path("with/usr/lib") / SCUDO_LIBRARY_NAME, "");
  const fs::path without_lib = dir.path / "without";

  EXPECT_EQ(allocator_hardening("org.example.Player", list, with_lib), (AllocatorHardening{lib, true}));
  EXPECT_EQ(allocator_hardening("org.example.Player", list, without_lib), (AllocatorHardening{std::nullopt, true}));
  EXPECT_EQ(allocator_hardening("org.example.Other", list, with_lib), AllocatorHardening{});
  // Unreadable list: the built-in parser apps.
  EXPECT_EQ(allocator_hardening("org.vesk.Music", dir.path / "missing.conf", with_lib),
            (AllocatorHardening{lib, true}));
  // With the list unreadable only the built-in apps count, so an app named nowhere else gets
  // nothing.
  EXPECT_EQ(allocator_hardening("org.example.Player", dir.path / "missing.conf", with_lib), AllocatorHardening{});
}

}  // namespace
