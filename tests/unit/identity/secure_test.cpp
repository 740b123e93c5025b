// The securing step: moving a version-1 secret into a provider, the fallback
// move, rollback, verification of version 2, a securing killed at random
// points, and two securings at once.
#include "identity/secure.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>

#include "common/hex.hpp"
#include "identity/secret_provider.hpp"
#include "identity/signing_identity.hpp"
#include "identity/store.hpp"
#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// Each test starts from a single-device record that carries seeded(7)'s secret inline; no_tool is
// an empty directory used as PATH so no secret-tool is found, and key_file is where the file
// fallback keeps the secret.
class Securing : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "identity";
  fs::path record = root / "primary.json";
  Seeded key = seeded(7);
  std::string locator = public_key_hex(key.public_key);
  fs::path key_file = root / "secrets" / (locator + ".key");
  std::string no_tool = (dir.path / "empty-bin").string();

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(no_tool);
    write_record(record, single_device_record(key));
  }
  // A failed read is flagged as a test failure, and an empty record is returned so the test can go
  // on.
  IdentityRecord current() {
    auto r = read_record(record);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : IdentityRecord{};
  }
  // Writes a fake secret-tool script and returns its directory for use as PATH.
  std::string tool_dir(const std::string& body) {
    const fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    write_file(bin / "secret-tool", "#!/bin/sh\n" + body, 0700);
    return bin.string();
  }
};

TEST_F(Securing, MovesIntoTheFileFallbackWithoutSecretTool) {
  // With a PATH lacking secret-tool and with no PATH at all, securing falls back to the file
  // provider and returns true; each round first restores the record and clears the secrets
  // directory.
  for (const std::optional<std::string>& path : {std::optional<std::string>(no_tool), std::optional<std::string>()}) {
    write_record(record, single_device_record(key));
    fs::remove_all(root / "secrets");
    auto secured = secure_identity(root, "primary", path);
    ASSERT_TRUE(secured) << secured.error().message();
    EXPECT_TRUE(*secured);
    IdentityRecord r = current();
    // Securing raises the version to 2, clears the inline secret and points secret_ref at the
    // locator, keeping the other fields.
    EXPECT_EQ(r.schema_version, 2u);
    EXPECT_TRUE(r.threshold_identity.secret_bytes.empty());
    ASSERT_TRUE(r.secret_ref);
    EXPECT_EQ(r.secret_ref->backend, "broker-file-v1");
    EXPECT_EQ(r.secret_ref->locator, locator);
    EXPECT_EQ(r.display_name, "Alice");
    EXPECT_EQ(r.created_at, "2026-01-02T03:04:05Z");
    // The fallback file holds the raw seed.
    EXPECT_EQ(file_text(key_file), std::string(key.seed.begin(), key.seed.end()));
  }
  // Securing again only verifies.
  const std::string before = file_text(record);
  // true again means the secret is still in the fallback; the record text is unchanged, so nothing
  // was rewritten.
  EXPECT_EQ(secure_identity(root, "primary", no_tool), true);
  EXPECT_EQ(file_text(record), before);
  // And the loaded identity signs with the key.
  auto id = load_signing_identity(record, no_tool);
  ASSERT_TRUE(id) << build_error_text(id.error());
  EXPECT_TRUE(id->holds_single_device_key());
}

TEST_F(Securing, FallsBackWhenSecretServiceRefuses) {
  // On store the fake drains its input before exiting 1, so the refusal shows up as an exit status
  // rather than a broken pipe.
  auto secured = secure_identity(root, "primary", tool_dir("[ \"$1\" = store ] && cat >/dev/null; exit 1\n"));
  ASSERT_TRUE(secured) << secured.error().message();
  EXPECT_TRUE(*secured);
  EXPECT_EQ(current().secret_ref->backend, "broker-file-v1");
  EXPECT_TRUE(fs::exists(key_file));
}

TEST_F(Securing, UsesTheSecretServiceWhenItStores) {
  const fs::path stored = dir.path / "stored";
  auto secured = secure_identity(
      root, "primary",
      tool_dir("case \"$1\" in lookup) exit 1;; store) cat > '" + stored.string() + "'; exit 0;; esac\n"));
  ASSERT_TRUE(secured) << secured.error().message();
  // false marks the Secret Service outcome: the tool received the seed as hex and no fallback file
  // exists.
  EXPECT_FALSE(*secured);
  EXPECT_EQ(current().secret_ref->backend, "secret-service-v1");
  EXPECT_EQ(file_text(stored), hex_encode(key.seed));
  EXPECT_FALSE(fs::exists(key_file));
}

// The record write fails after the secret was stored (a file size limit
// below the record's size): the entry this move created is removed, and an
// entry that was there before is left alone.
TEST_F(Securing, RollbackRemovesOnlyWhatItCreated) {
  auto secure_with_small_files = [&] {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 200 bytes is below the record's size but leaves room for the key file, so storing the key
    // succeeds and the record write fails with EFBIG.
    small.rlim_cur = 200;
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = secure_identity(root, "primary", no_tool);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    return r;
  };
  auto failed = secure_with_small_files();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno(), EFBIG);
  // The key file this securing created is removed, and the record stays at version 1.
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_EQ(current().schema_version, 1u);

  // Storing the same seed first makes the entry one that this securing did not create, so the next
  // failure leaves it in place.
  FileSecretProvider(root / "secrets").store(locator, key.seed);
  ASSERT_FALSE(secure_with_small_files());
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_EQ(current().schema_version, 1u);
}

TEST_F(Securing, RefusalsLeaveTheRecordAlone) {
  struct Case {
    std::string name;
    std::function<IdentityRecord()> make;
    std::string message;
  } cases[] = {
      {"short secret",
       [&] {
         auto r = single_device_record(key);
         r.threshold_identity.secret_bytes.truncate(31);
         return r;
       },
       "service connection failed: identity secret_bytes must be 32 bytes, got 31"},
      {"other key",
       [&] {
         auto r = single_device_record(key);
         r.threshold_identity.group_public_key = seeded(8).public_key;
         return r;
       },
       "service connection failed: identity secret derives Ed25519 pubkey " + locator + " but the record claims " +
           public_key_hex(seeded(8).public_key) + "; this identity cannot sign for itself"},
      {"version 2 without reference",
       [&] {
         auto r = single_device_record(key);
         r.schema_version = 2;
         r.threshold_identity.secret_bytes.clear();
         return r;
       },
       "secured identity has no secret reference"},
      {"TPM",
       [&] {
         auto r = single_device_record(key);
         r.schema_version = 2;
         r.threshold_identity.secret_bytes.clear();
         r.secret_ref = SecretReference{"tpm2-sealed-v1", locator};
         return r;
       },
       "this identity is TPM-sealed, but no TPM provider is installed"},
  };
  // Each refusal leaves the record byte-for-byte unchanged and writes no key file.
  for (const auto& c : cases) {
    write_record(record, c.make());
    const std::string before = file_text(record);
    auto r = secure_identity(root, "primary", no_tool);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(file_text(record), before) << c.name;
    EXPECT_FALSE(fs::exists(key_file)) << c.name;
  }
  write_file(record, "{");
  EXPECT_THAT(secure_identity(root, "primary", no_tool).error().message(),
              ::testing::StartsWith("service connection failed: identity JSON malformed: EOF while parsing an object"));
  // "Primary" is refused as InvalidInput, and "missing" has no record, so it reports ENOENT's
  // text.
  EXPECT_EQ(secure_identity(root, "Primary", no_tool).error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(secure_identity(root, "missing", no_tool).error().message(),
            "reading identity file failed: " + IoError::from_errno(ENOENT).message());
}

// A securing killed at any point leaves a record that is version 1 or 2,
// never torn, and a later securing always succeeds.
TEST_F(Securing, KilledSecuringLeavesAUsableStore) {
  // A fixed seed makes the kill delays, 0 to 4000 microseconds, repeat from run to run.
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    write_record(record, single_device_record(key));
    fs::remove_all(root / "secrets");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through _exit, which skips exit-time handlers, so the forked copy runs
      // none of the test runner's shutdown code.
      auto r = secure_identity(root, "primary", no_tool);
      ::_exit(r ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 4000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by the signal passes; one that finished first must have succeeded.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "round " << round;
    auto r = read_record(record);
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    ASSERT_TRUE(r->schema_version == 1 || r->schema_version == 2);
    // Whatever point the kill hit, a new securing must succeed and the key must load for signing.
    auto again = secure_identity(root, "primary", no_tool);
    ASSERT_TRUE(again) << "round " << round << ": " << again.error().message();
    auto id = load_signing_identity(record, no_tool);
    ASSERT_TRUE(id && id->holds_single_device_key()) << "round " << round;
  }
}

// Two launchers securing the same record at once: the lock serialises them;
// one moves it, the other finds version 2 and verifies it.
TEST_F(Securing, TwoSecuringsAtOnce) {
  for (int round = 0; round < 10; ++round) {
    write_record(record, single_device_record(key));
    fs::remove_all(root / "secrets");
    // The pipe is a start gate: each child blocks reading it until the parent closes the write
    // end, and then the read returns end-of-file in both at once.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its copy of the write end first, otherwise end-of-file could never
      // arrive.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);
        // Both must return true: one moves the secret to the fallback, and the other, taking the
        // lock afterwards, verifies version 2 and still reports the fallback.
        auto r = secure_identity(root, "primary", no_tool);
        ::_exit(r && *r ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // releases both at once
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(current().schema_version, 2u);
    // Exactly one fallback entry remains: the second securing stored nothing new.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "secrets"), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace vesk::identity
