/*
 * Tests the installer's edits to registry.toml. Adding replaces an entry in place and drops later
 * entries with the same id, removal matches ids exactly, unrecognised content is kept, and a file
 * the reader cannot parse is refused and left byte for byte as it was.
 */
#include "install/registry_file.hpp"

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "common/fd_io.hpp"

using namespace vesk;
using namespace vesk::install;
using vesk::testing_support::TempDir;

namespace {

package::InstalledPackage entry(const std::string& id, const std::string& where) {
  // Builds an entry whose manifest and payload paths sit under the given directory.
  return {id, where + "/manifest.toml", where + "/payload"};
}

// Lists entries as "id=payload_root" in file order. value() throws if the registry cannot be read.
std::vector<std::string> ids(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  const auto entries = registry_entries(dir).value();
  for (const auto& e : entries) out.push_back(e.id + "=" + e.payload_root.native());
  return out;
}

}  // namespace

// The file starts with org.a.A twice. Adding org.a.A replaces the first entry in place and drops
// the later one, which leaves two entries in their original order.
TEST(RegistryFile, PutAddsReplacesInPlaceAndDropsLaterDuplicates) {
  TempDir t;
  t.write("registry.toml",
          "[[entry]]\nid = \"org.a.A\"\nmanifest_path = \"/a/m\"\npayload_root = \"/a/p\"\nhomepage = \"kept\"\n"
          "[[entry]]\nid = \"org.b.B\"\nmanifest_path = \"/b/m\"\npayload_root = \"/b/p\"\n"
          "[[entry]]\nid = \"org.a.A\"\nmanifest_path = \"/a2/m\"\npayload_root = \"/a2/p\"\n"
          "[other]\nkey = 1\n");
  ASSERT_TRUE(put_registry_entry(t.path, entry("org.a.A", "/new")));
  EXPECT_EQ(ids(t.path), (std::vector<std::string>{"org.a.A=/new/payload", "org.b.B=/b/p"}));
  // A new id is appended after the existing entries.
  ASSERT_TRUE(put_registry_entry(t.path, entry("org.c.C", "/c")));
  EXPECT_EQ(ids(t.path), (std::vector<std::string>{"org.a.A=/new/payload", "org.b.B=/b/p", "org.c.C=/c/payload"}));
  // What the installer does not know stays.
  auto text = read_file_bounded(t.path / "registry.toml").value();
  // The unknown key survives the rewrite but comes back as a single-quoted string.
  EXPECT_NE(text.find("homepage = 'kept'"), std::string::npos) << text;
  EXPECT_NE(text.find("[other]"), std::string::npos) << text;
}

TEST(RegistryFile, DropRemovesEveryEntryOfTheIdOnly) {
  TempDir t;
  ASSERT_TRUE(put_registry_entry(t.path, entry("org.a.A", "/a")));
  ASSERT_TRUE(put_registry_entry(t.path, entry("org.b.B", "/b")));
  EXPECT_EQ(drop_registry_entry(t.path, "org.a.A").value(), true);
  EXPECT_EQ(drop_registry_entry(t.path, "org.a.A").value(), false);
  // Ids compare exactly, so a different case matches nothing and the call returns false.
  EXPECT_EQ(drop_registry_entry(t.path, "ORG.B.B").value(), false);  // ids compare exactly
  EXPECT_EQ(ids(t.path), (std::vector<std::string>{"org.b.B=/b/payload"}));
  ASSERT_TRUE(drop_registry_entry(t.path, "org.b.B").value());
  // Dropping the last entry leaves a registry that reads as empty rather than failing.
  EXPECT_TRUE(registry_entries(t.path).value().empty());
}

// Each broken text makes both adding and dropping fail. The error names registry.toml, and the
// file's bytes are left unchanged.
TEST(RegistryFile, ARegistryTheLauncherCannotReadIsLeftAlone) {
  const char* broken[] = {
      "[[entry]]\nid = \"org.a.A\"\n",  // a required key missing
      "entry = 3\n",                    // wrong type
      "[[entry]\n",                     // not TOML
  };
  for (const char* text : broken) {
    TempDir t;
    t.write("registry.toml", text);
    auto r = put_registry_entry(t.path, entry("org.c.C", "/c"));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("registry.toml"), std::string::npos) << r.error().message();
    EXPECT_FALSE(drop_registry_entry(t.path, "org.a.A"));
    EXPECT_EQ(read_file_bounded(t.path / "registry.toml").value(), text);
  }
}

TEST(RegistryFile, PathsThatAreNotTextAreRefused) {
  TempDir t;
  // A payload path that is not valid UTF-8 is refused before any registry file is created.
  auto r = put_registry_entry(t.path, entry("org.a.A", "/bad\xff"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t.path / "registry.toml"));
}

TEST(RegistryFile, TextThatNeedsEscapingReadsBack) {
  TempDir t;
  // The path mixes both quote kinds, a backslash and a tab, and must read back exactly as written.
  const std::string where = "/odd 'quote\" \\back\ttab";
  ASSERT_TRUE(put_registry_entry(t.path, entry("org.a.A", where)));
  auto read = registry_entries(t.path).value();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload_root, where + "/payload");
}
