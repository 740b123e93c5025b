/*
 * Checks PublisherKey::load_or_create. The first call writes a new key file with mode 0600, and
 * its directory's mode depends on whether the key is private or shared. Later calls read back the
 * same key. Files that are too open, too short, not hex, or reached through a symbolic link are
 * refused, and the error text never echoes the file's contents.
 */
#include "install/signing_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../temp_dir.hpp"

using namespace vesk::install;
using vesk::testing_support::mode_of;
using vesk::testing_support::TempDir;
namespace fs = std::filesystem;

TEST(SigningKey, CreatedPrivateOnFirstUseAndTheSameAfter) {
  TempDir t;
  struct Case {
    PublisherKey::KeyDir dir;
    mode_t dir_mode;
  } cases[] = {{PublisherKey::KeyDir::Private, 0700}, {PublisherKey::KeyDir::Shared, 0755}};
  for (const auto& c : cases) {
    // Private keys go under a "user" subtree and shared ones under "etc", so both cases can use
    // one TempDir without meeting.
    const fs::path path = t.path / (c.dir == PublisherKey::KeyDir::Private ? "user" : "etc") / "vesk" / "k.key";
    auto first = PublisherKey::load_or_create(path, c.dir);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(path), 0600u);
    // The trust list beside a shared key must stay readable for every user.
    EXPECT_EQ(mode_of(path.parent_path()), c.dir_mode);
    // 64 hex digits encode a 32-byte public key.
    EXPECT_EQ(first->public_hex().size(), 64u);
    auto again = PublisherKey::load_or_create(path, c.dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_hex(), first->public_hex());
  }
}

TEST(SigningKey, AKeyFileThatIsNotPrivateIsRefusedWithoutShowingIt) {
  TempDir t;
  // The seed is 64 copies of '7', so any run of "7777" in an error message would mean the file's
  // contents leaked into it.
  const std::string seed(64, '7');
  struct Case {
    const char* name;
    mode_t mode;
    std::string content;
    const char* says;
  } cases[] = {
      {"open.key", 0644, seed, "must be mode 0600"},
      {"short.key", 0600, seed.substr(0, 62), "does not hold a key"},
      {"junk.key", 0600, std::string(63, '7') + "z", "does not hold a key"},
  };
  for (const auto& c : cases) {
    auto path = t.write(c.name, c.content);
    ::chmod(path.c_str(), c.mode);
    auto r = PublisherKey::load_or_create(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("7777"), std::string::npos) << r.error().message();
  }
  // A link is not followed, even to a good key.
  auto good = t.write("good.key", seed);
  ::chmod(good.c_str(), 0600);
  ASSERT_EQ(::symlink(good.c_str(), (t.path / "link.key").c_str()), 0);
  // The link points at a file that loads on the next line, so the refusal can only come from the
  // link itself.
  EXPECT_FALSE(PublisherKey::load_or_create(t.path / "link.key"));
  EXPECT_TRUE(PublisherKey::load_or_create(good));
}
