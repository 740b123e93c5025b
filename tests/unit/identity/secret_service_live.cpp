// The identity library against the real Secret Service: gnome-keyring on a
// private session bus, reached through the real `secret-tool`. Run by
// tests/integration/identity_secret_service.sh inside dbus-run-session with
// an unlocked keyring; the process's PATH must name the real secret-tool.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "identity/secret_provider.hpp"
#include "identity/secure.hpp"
#include "identity/signing_identity.hpp"
#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// What the real keyring holds for `locator`, through secret-tool itself.
std::optional<std::string> keyring_lookup(const std::string& locator) {
  const std::string cmd =
      "secret-tool lookup vesk-purpose vesk-identity-signing-v1 vesk-identity-key " + locator + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

void keyring_store(const std::string& locator, const std::string& text) {
  const std::string cmd = "printf '%s' '" + text +
                          "' | secret-tool store --label=other vesk-purpose vesk-identity-signing-v1 "
                          "vesk-identity-key " +
                          locator;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

class SecretService : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "identity";
  std::optional<std::string> path = env::raw("PATH");
  void SetUp() override {
    ASSERT_TRUE(env::raw("DBUS_SESSION_BUS_ADDRESS")) << "run inside dbus-run-session with an unlocked keyring";
    ASSERT_TRUE(find_secret_tool(path)) << "secret-tool is not on PATH";
    fs::create_directories(root);
  }
};

TEST_F(SecretService, SecuresIntoTheKeyringAndLoadsBack) {
  const Seeded key = seeded(61);
  const std::string locator = public_key_hex(key.public_key);
  write_record(root / "primary.json", single_device_record(key));

  auto secured = secure_identity(root, "primary", path);
  ASSERT_TRUE(secured) << secured.error().message();
  EXPECT_FALSE(*secured);
  auto record = read_record(root / "primary.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->secret_ref->backend, "secret-service-v1");
  EXPECT_EQ(record->secret_ref->locator, locator);
  EXPECT_FALSE(fs::exists(root / "secrets" / (locator + ".key")));
  // Stored as lowercase hexadecimal text.
  EXPECT_EQ(keyring_lookup(locator), hex_encode(key.seed));

  // Verified again without a write; loaded back for signing.
  const std::string before = file_text(root / "primary.json");
  EXPECT_EQ(secure_identity(root, "primary", path), false);
  EXPECT_EQ(file_text(root / "primary.json"), before);
  auto id = load_signing_identity(root / "primary.json", path);
  ASSERT_TRUE(id) << build_error_text(id.error());
  EXPECT_TRUE(id->holds_single_device_key());

  SecretServiceProvider provider(find_secret_tool(path));
  EXPECT_EQ(provider.store(locator, key.seed), StoreOutcome::AlreadyPresent);
  ASSERT_TRUE(provider.remove(locator));
  EXPECT_EQ(keyring_lookup(locator), std::nullopt);
  auto gone = load_signing_identity(root / "primary.json", path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(build_error_text(gone.error()),
            "reading identity file failed: identity key is unavailable from Secret Service");
}

// Another key already under the locator: never replaced; the securing
// falls back to the file provider.
TEST_F(SecretService, DifferentKeyUnderTheLocatorIsKept) {
  const Seeded key = seeded(62);
  const std::string locator = public_key_hex(key.public_key);
  keyring_store(locator, std::string(64, 'e'));
  write_record(root / "primary.json", single_device_record(key));

  SecretServiceProvider provider(find_secret_tool(path));
  auto refused = provider.store(locator, key.seed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a different key already uses this identity locator");

  auto secured = secure_identity(root, "primary", path);
  ASSERT_TRUE(secured) << secured.error().message();
  EXPECT_TRUE(*secured);
  EXPECT_EQ(read_record(root / "primary.json")->secret_ref->backend, "broker-file-v1");
  EXPECT_EQ(keyring_lookup(locator), std::string(64, 'e'));
  ASSERT_TRUE(provider.remove(locator));
}

// The record write fails after the key went into the keyring: the entry
// this securing created is cleared again.
TEST_F(SecretService, FailedRecordWriteClearsTheNewEntry) {
  const Seeded key = seeded(63);
  const std::string locator = public_key_hex(key.public_key);
  write_record(root / "primary.json", single_device_record(key));
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 200;
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Both moves fail at the record write (the key file itself fits).
  auto secured = secure_identity(root, "primary", path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, handler);
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().os_errno(), EFBIG);
  EXPECT_EQ(read_record(root / "primary.json")->schema_version, 1u);
  EXPECT_EQ(keyring_lookup(locator), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "secrets" / (locator + ".key")));
}

// With the current directory first on PATH, a planted ./secret-tool is
// never run: the real one is.
TEST_F(SecretService, PlantedSecretToolInTheCurrentDirectoryIsNotRun) {
  const Seeded key = seeded(64);
  write_record(root / "primary.json", single_device_record(key));
  write_file(dir.path / "secret-tool", "#!/bin/sh\ntouch '" + (dir.path / "planted-ran").string() + "'\nexit 0\n",
             0755);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  auto secured = secure_identity(root, "primary", ":" + *path);
  fs::current_path(cwd);
  ASSERT_TRUE(secured) << secured.error().message();
  EXPECT_FALSE(*secured);
  EXPECT_FALSE(fs::exists(dir.path / "planted-ran"));
  EXPECT_EQ(keyring_lookup(public_key_hex(key.public_key)), hex_encode(key.seed));
}

}  // namespace
}  // namespace vesk::identity
