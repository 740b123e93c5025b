/*
 * Tests package lookup across a system and a user registry.toml, each a TOML list of [[entry]]
 * tables with id, manifest_path and payload_root. The fixture makes both directories under a
 * scratch root and points RegistryEnv at them through apps_system_dir and apps_data_dir. write
 * replaces one registry file, and entry builds a table whose paths carry a tag, so the tag in a
 * found manifest_path shows which file and which entry won. lookup_package returns an error when a
 * file cannot be read or parsed; on success it returns an optional entry that is empty when the id
 * is not installed.
 */
#include "launcher/package/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../temp_dir.hpp"

using namespace vesk::package;
namespace fs = std::filesystem;

namespace {

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "system");
    fs::create_directories(root_ / "user");
  }

  void write(const std::string& which, const std::string& text) {
    std::ofstream(root_ / which / "registry.toml") << text;
  }
  RegistryEnv env() const {
    RegistryEnv e;
    e.apps_system_dir = (root_ / "system").string();
    e.apps_data_dir = (root_ / "user").string();
    return e;
  }
  static std::string entry(const std::string& id, const std::string& tag) {
    return "[[entry]]\nid = \"" + id + "\"\nmanifest_path = \"/" + tag + "/manifest.toml\"\npayload_root = \"/" + tag +
           "/payload\"\n";
  }

  // scratch_ is declared before root_, so root_ is built from a directory that already exists.
  const vesk::testing_support::TempDir scratch_{"vesk-registry"};
  const fs::path root_ = scratch_.path;
};

}  // namespace

// Both registry files are absent here. That is a successful lookup with no entry, not an error.
TEST_F(Registry, NoFilesIsNotInstalled) {
  auto r = lookup_package("org.x", env());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(Registry, UserEntryOverridesSystemEntry) {
  write("system", entry("org.a", "sys-a") + entry("org.b", "sys-b"));
  write("user", entry("org.b", "user-b") + entry("org.c", "user-c"));
  struct Case {
    const char* id;
    const char* manifest;
  } cases[] = {
      {"org.a", "/sys-a/manifest.toml"}, {"org.b", "/user-b/manifest.toml"}, {"org.c", "/user-c/manifest.toml"}};
  for (const auto& c : cases) {
    auto r = lookup_package(c.id, env());
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.id;
    EXPECT_EQ((*r)->manifest_path, c.manifest);
  }
  // The id match keeps case, so ORG.A is simply not installed.
  auto upper = lookup_package("ORG.A", env());
  ASSERT_TRUE(upper.has_value());
  EXPECT_FALSE(upper->has_value());
}

// The user directory is apps_data_dir if set, else xdg_data_home/vesk-apps, else
// home/.local/share/vesk-apps. The system directory defaults to /usr/share/vesk-apps only while
// apps_data_dir is unset. A set apps_system_dir is used even then.
TEST_F(Registry, DirectorySelection) {
  RegistryEnv e;
  EXPECT_EQ(system_registry_dir(e), fs::path("/usr/share/vesk-apps"));
  EXPECT_FALSE(user_registry_dir(e).has_value());
  e.home = "/home/u";
  EXPECT_EQ(user_registry_dir(e), fs::path("/home/u/.local/share/vesk-apps"));
  e.xdg_data_home = "/xdg";
  EXPECT_EQ(user_registry_dir(e), fs::path("/xdg/vesk-apps"));
  e.apps_data_dir = "/data";
  EXPECT_EQ(user_registry_dir(e), fs::path("/data"));
  EXPECT_FALSE(system_registry_dir(e).has_value());
  e.apps_system_dir = "/sys";
  EXPECT_EQ(system_registry_dir(e), fs::path("/sys"));
}

// Without HOME, XDG_DATA_HOME or apps_data_dir there is no user directory, and that fails the
// whole lookup although the system registry holds the id.
TEST_F(Registry, NoUserDirFailsEvenForSystemPackages) {
  write("system", entry("org.a", "sys-a"));
  RegistryEnv e;
  e.apps_system_dir = (root_ / "system").string();
  auto r = lookup_package("org.a", e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "HOME / XDG_DATA_HOME not set — cannot locate registry");
}

TEST_F(Registry, DataDirWithoutSystemDirSkipsSystemRegistry) {
  RegistryEnv e;
  e.apps_data_dir = (root_ / "user").string();
  write("user", entry("org.u", "u"));
  auto r = lookup_package("org.u", e);
  ASSERT_TRUE(r.has_value() && r->has_value());
}

TEST_F(Registry, Errors) {
  // A directory named registry.toml makes the read fail with EISDIR (21), and the error names the
  // full path.
  fs::create_directories(root_ / "user" / "registry.toml");
  auto dir = lookup_package("org.a", env());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(),
            "reading registry at " + (root_ / "user" / "registry.toml").string() + ": Is a directory (os error 21)");
  fs::remove_all(root_ / "user" / "registry.toml");

  // Only org.b lacks payload_root, yet the lookup of org.a fails: the whole file is parsed before
  // any id is looked up.
  write("system", entry("org.a", "a") + "[[entry]]\nid = \"org.b\"\nmanifest_path = \"/m\"\n");
  auto missing = lookup_package("org.a", env());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("registry parse: missing field `payload_root`", 0), 0u)
      << missing.error().message();

  // entry given as an integer instead of a list of tables is a parse error, not an empty registry.
  write("system", "entry = 3\n");
  auto wrong = lookup_package("org.a", env());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message().rfind("registry parse: ", 0), 0u);

  // An unclosed table header also fails the parse.
  write("system", "[[entry]\n");
  EXPECT_FALSE(lookup_package("org.a", env()).has_value());
}

// Ids repeated inside one registry: the system's first entry of an id is the
// one found, and the user's last entry of an id replaces it.
TEST_F(Registry, RepeatedIds) {
  write("system",
        entry("org.a", "sys-a1") + entry("org.a", "sys-a2") + entry("org.b", "sys-b1") + entry("org.b", "sys-b2"));
  write("user",
        entry("org.b", "user-b1") + entry("org.b", "user-b2") + entry("org.c", "user-c1") + entry("org.c", "user-c2"));
  const std::pair<const char*, const char*> cases[] = {
      {"org.a", "/sys-a1/manifest.toml"}, {"org.b", "/user-b2/manifest.toml"}, {"org.c", "/user-c2/manifest.toml"}};
  for (const auto& [id, manifest] : cases) {
    auto r = lookup_package(id, env());
    ASSERT_TRUE(r.has_value() && r->has_value()) << id;
    EXPECT_EQ((*r)->manifest_path, manifest) << id;
  }
}

// Two registries as large as the file size limit lets them be, half of the
// user's entries overriding the system's: the merge is one hashed lookup per
// entry (a list search per entry grows with the square of the size).
TEST_F(Registry, LargeRegistriesMerge) {
  // The system file holds o.p0 to o.p14999 and the user file the even ids o.p0 to o.p29998. So
  // o.p2 resolves to the user entry, odd o.p1 and o.p14999 exist only in the system file, and
  // o.p29998 exists only in the user file.
  constexpr int N = 15'000;
  auto compact = [](int i, char tag) {
    return "[[entry]]\nid=\"o.p" + std::to_string(i) + "\"\nmanifest_path=\"/" + tag + std::to_string(i) +
           "\"\npayload_root=\"/p\"\n";
  };
  std::string system, user;
  for (int i = 0; i < N; ++i) {
    system += compact(i, 's');
    user += compact(2 * i, 'u');
  }
  // 1u << 20 is 1 MiB. Each generated file must stay below it.
  ASSERT_LT(system.size(), 1u << 20);
  ASSERT_LT(user.size(), 1u << 20);
  write("system", system);
  write("user", user);
  const std::pair<std::string, std::string> cases[] = {
      {"o.p1", "/s1"}, {"o.p2", "/u2"}, {"o.p14999", "/s14999"}, {"o.p29998", "/u29998"}};
  for (const auto& [id, manifest] : cases) {
    auto r = lookup_package(id, env());
    ASSERT_TRUE(r.has_value() && r->has_value()) << id << (r ? "" : r.error().message());
    EXPECT_EQ((*r)->manifest_path, manifest) << id;
  }
}
