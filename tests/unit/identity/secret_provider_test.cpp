// Secret providers: locators, the file fallback's file rules and its
// crash-safe store, choosing a provider, and the Secret Service provider's
// command lines and failure modes against small stand-in `secret-tool`
// scripts (the real Secret Service is exercised by the integration test).
#include "identity/secret_provider.hpp"

#include <signal.h>
#include <sys/resource.h>

#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// 64 lowercase hex digits, a form validate_locator accepts; SECRET includes 250, so a byte above
// 127 must pass through unchanged.
const std::string LOCATOR(64, 'a');
const std::vector<std::uint8_t> SECRET = {1, 2, 3, 250};

// Installs an executable `secret-tool` script with `body` in `dir`.
fs::path fake_secret_tool(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / "secret-tool";
  write_file(p, "#!/bin/sh\n" + body, 0700);
  return p;
}

TEST(Locator, Rule) {
  // A locator is exactly 64 hex digits in either case; one digit short, one too many, a non-hex
  // 'g' and the empty string are all refused as InvalidInput with the same message.
  EXPECT_TRUE(validate_locator(std::string(64, 'F')));
  EXPECT_TRUE(validate_locator("0123456789abcdefABCDEF" + std::string(42, '0')));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = validate_locator(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "invalid identity secret locator");
  }
}

class FileProvider : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path secrets = dir.path / "secrets";
  // The provider is built before the secrets directory exists; store creates it, and the
  // bad-locator test shows that refused calls never do.
  FileSecretProvider provider{secrets};
  fs::path entry = secrets / (LOCATOR + ".key");
};

TEST_F(FileProvider, StoresLoadsAndRemoves) {
  auto stored = provider.store(LOCATOR, SECRET);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);
  // The fallback file holds the raw secret bytes, not hex, with mode 0600 inside a 0700 directory.
  EXPECT_EQ(file_text(entry), std::string(SECRET.begin(), SECRET.end()));
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(secrets).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the entry: the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(secrets), fs::directory_iterator()), 1);

  // An uppercase locator names the same entry.
  std::string upper(64, 'A');
  auto loaded = provider.load(upper);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->equals(SECRET));

  // Storing the same secret again is fine and creates nothing; another is refused.
  EXPECT_EQ(provider.store(LOCATOR, SECRET), StoreOutcome::AlreadyPresent);
  auto other = provider.store(LOCATOR, std::vector<std::uint8_t>{9});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(other.error().message(), "a different key already uses this identity locator");

  ASSERT_TRUE(provider.remove(LOCATOR));
  EXPECT_FALSE(fs::exists(entry));
  auto gone = provider.remove(LOCATOR);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno(), ENOENT);
}

// A write that fails part way (here: a file size limit, as on a full disk)
// leaves neither a partial entry nor its temporary file, so a later store
// succeeds instead of finding a torn key under the locator.
TEST_F(FileProvider, FailedWriteLeavesNoEntry) {
  // 4096 bytes exceeds the 1000-byte file size limit set below, so the write stops part way.
  const std::vector<std::uint8_t> big(4096, 0x11);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1000;
  // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the test
  // process.
  auto handler = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the handler are restored right after the store, before any assertion can return
  // from the test.
  auto failed = provider.store(LOCATOR, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno(), EFBIG);
  EXPECT_EQ(std::distance(fs::directory_iterator(secrets), fs::directory_iterator()), 0);
  EXPECT_EQ(provider.store(LOCATOR, big), StoreOutcome::Created);
  EXPECT_TRUE(provider.load(LOCATOR)->equals(big));
}

TEST_F(FileProvider, BadLocatorTouchesNothing) {
  // Unary plus turns each capture-less lambda into a plain function pointer, so all three share
  // one type in the braced list; their locators are malformed as 63 digits, a trailing 'x' and two
  // characters.
  for (auto* op : {+[](FileSecretProvider& p) { return p.store(std::string(63, 'a'), SECRET).error(); },
                   +[](FileSecretProvider& p) { return p.load(std::string(63, 'a') + "x").error(); },
                   +[](FileSecretProvider& p) { return p.remove("zz").error(); }}) {
    EXPECT_EQ(op(provider).message(), "invalid identity secret locator");
  }
  // Locators are checked before any file work, so the secrets directory is never created.
  EXPECT_FALSE(fs::exists(secrets));
}

TEST_F(FileProvider, UntrustedEntries) {
  ASSERT_TRUE(provider.store(LOCATOR, SECRET));
  ::chmod(entry.c_str(), 0640);
  // 0640 adds a group-read bit; load and remove both refuse the entry, remove as PermissionDenied.
  EXPECT_EQ(provider.load(LOCATOR).error().message(), "identity key fallback must be a private regular file");
  EXPECT_EQ(provider.remove(LOCATOR).error().message(), "refusing to remove an untrusted identity key file");
  EXPECT_EQ(provider.remove(LOCATOR).error().kind(), IoKind::PermissionDenied);

  // From here the failures come from the entry's size: 0 bytes and MAX_SECRET_SIZE + 1 are refused
  // as InvalidData, while exactly MAX_SECRET_SIZE loads.
  write_file(entry, "");
  auto empty = provider.load(LOCATOR);
  EXPECT_EQ(empty.error().message(), "identity secret has an invalid size");
  EXPECT_EQ(empty.error().kind(), IoKind::InvalidData);
  write_file(entry, std::string(MAX_SECRET_SIZE + 1, 'x'));
  EXPECT_EQ(provider.load(LOCATOR).error().message(), "identity secret has an invalid size");
  write_file(entry, std::string(MAX_SECRET_SIZE, 'x'));
  EXPECT_TRUE(provider.load(LOCATOR));

  // A FIFO in place of the key file is refused, not waited on.
  fs::remove(entry);
  // A 0600 FIFO would pass a mode check but is not regular; load and store both refuse it without
  // blocking on the open.
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_EQ(provider.load(LOCATOR).error().message(), "identity key fallback must be a private regular file");
  EXPECT_EQ(provider.store(LOCATOR, SECRET).error().message(), "identity key fallback must be a private regular file");

  // A linked entry fails to open.
  fs::remove(entry);
  write_file(dir.path / "elsewhere", "k");
  fs::create_symlink(dir.path / "elsewhere", entry);
  EXPECT_EQ(provider.load(LOCATOR).error().os_errno(), ELOOP);
}

TEST_F(FileProvider, SecretsDirectoryChecks) {
  fs::create_directory(dir.path / "real");
  // The secrets path is a symlink to a real directory and is still refused.
  fs::create_directory_symlink(dir.path / "real", secrets);
  auto r = provider.load(LOCATOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "identity secrets directory must be a real directory");
  // Handing the directory to another owner needs root, so the ownership check is only exercised
  // when running as uid 0.
  if (::geteuid() == 0) {
    fs::remove(secrets);
    fs::create_directory(secrets);
    ASSERT_EQ(::chown(secrets.c_str(), 4242, 4242), 0);
    EXPECT_EQ(provider.load(LOCATOR).error().message(), "identity secrets directory is not owned by the current user");
  }
}

TEST(ChoosingProviders, ByBackend) {
  TempDir dir;
  const fs::path tools = dir.path / "bin";
  fake_secret_tool(tools, "exit 0\n");
  auto file = provider_for_backend(dir.path, {"broker-file-v1", LOCATOR}, std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->is_file_fallback());
  EXPECT_EQ((*file)->backend_name(), "broker-file-v1");
  auto service = provider_for_backend(dir.path, {"secret-service-v1", LOCATOR}, tools.string());
  ASSERT_TRUE(service);
  EXPECT_FALSE((*service)->is_file_fallback());
  EXPECT_EQ((*service)->backend_name(), "secret-service-v1");

  // A TPM backend is a known name with no provider, so it fails as Unsupported rather than the
  // InvalidData given to unknown names.
  auto tpm = provider_for_backend(dir.path, {"tpm2-sealed-v1", LOCATOR}, std::nullopt);
  ASSERT_FALSE(tpm);
  EXPECT_EQ(tpm.error().kind(), IoKind::Unsupported);
  EXPECT_EQ(tpm.error().message(), "this identity is TPM-sealed, but no TPM provider is installed");
  // Backend names match exactly: a different case, a trailing space or an empty name is unknown.
  for (const char* other : {"Secret-Service-v1", "broker-file-v1 ", ""}) {
    auto r = provider_for_backend(dir.path, {other, LOCATOR}, std::nullopt);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().message(), "unknown identity secret backend");
  }
}

TEST(ChoosingProviders, SecretToolOnlyFromAbsolutePathEntries) {
  TempDir dir;
  const fs::path tools = dir.path / "bin";
  fake_secret_tool(tools, "exit 0\n");
  fake_secret_tool(dir.path / "rel", "exit 0\n");
  fs::create_directory(dir.path / "not-a-file");
  fs::create_directory(dir.path / "not-a-file" / "secret-tool");

  const fs::path cwd = fs::current_path();
  // The working directory moves into dir so that relative PATH entries such as "." and "rel" would
  // resolve to the planted scripts; it is restored at the end.
  fs::current_path(dir.path);
  fake_secret_tool(dir.path, "touch planted-ran\nexit 0\n");  // ./secret-tool
  EXPECT_EQ(find_secret_tool(std::nullopt), std::nullopt);
  EXPECT_EQ(find_secret_tool(""), std::nullopt);
  EXPECT_EQ(find_secret_tool(":"), std::nullopt);
  // Every entry here is passed over: ".", the empty entry and "rel" are not absolute, and
  // not-a-file holds a directory named secret-tool rather than a file.
  EXPECT_EQ(find_secret_tool(".:rel::" + (dir.path / "not-a-file").string()), std::nullopt);
  EXPECT_EQ(find_secret_tool("::rel:" + tools.string()), tools / "secret-tool");

  EXPECT_TRUE(default_provider(dir.path, ":rel")->is_file_fallback());
  EXPECT_FALSE(default_provider(dir.path, ":" + tools.string())->is_file_fallback());
  // The Secret Service provider named by a record, with only the current
  // directory on PATH, does not run ./secret-tool.
  auto service = provider_for_backend(dir.path, {"secret-service-v1", LOCATOR}, ":.");
  ASSERT_TRUE(service);
  // PATH ":." has only relative entries, so the load finds no tool and fails with ENOENT, and the
  // planted script never creates planted-ran.
  auto loaded = (*service)->load(LOCATOR);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().os_errno(), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path / "planted-ran"));
  fs::current_path(cwd);
}

// Each with() call rewrites the same bin/secret-tool, so only the latest script is live, while the
// log keeps growing across calls.
class SecretServiceFake : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path log = dir.path / "log";
  // A stand-in that logs its arguments and input, and answers lookups with
  // `lookup_output` (exit 1 when empty).
  SecretServiceProvider with(const std::string& lookup_output, int store_status = 0) {
    // printf '%s' prints the output with no added newline; the output is wrapped in single quotes,
    // so lookup_output must not contain one.
    const std::string lookup = lookup_output.empty() ? "exit 1" : "printf '%s' '" + lookup_output + "'; exit 0";
    return SecretServiceProvider(fake_secret_tool(dir.path / "bin", "echo \"$*\" >> '" + log.string() +
                                                                        "'\n"
                                                                        "case \"$1\" in\n"
                                                                        "  lookup) " +
                                                                        lookup +
                                                                        " ;;\n"
                                                                        "  store) cat >> '" +
                                                                        log.string() + "'; echo >> '" + log.string() +
                                                                        "'; exit " + std::to_string(store_status) +
                                                                        " ;;\n"
                                                                        "  clear) exit 0 ;;\n"
                                                                        "esac\n"));
  }
};

TEST_F(SecretServiceFake, StoreLooksUpFirstThenPipesLowercaseHex) {
  auto p = with("");
  // The locator of uppercase 'B's reaches secret-tool as given, while the secret {0xAB, 0x01,
  // 0xFF} is piped as ab01ff.
  auto stored = p.store(std::string(64, 'B'), std::vector<std::uint8_t>{0xAB, 0x01, 0xFF});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);
  const std::string attrs = "vesk-purpose vesk-identity-signing-v1 vesk-identity-key " + std::string(64, 'B');
  // One lookup, then a store fed the hex text; the log's final newline is the one the script
  // echoes after cat, so the piped text itself has none.
  EXPECT_EQ(file_text(log), "lookup " + attrs + "\nstore --label=Vesk identity signing key " + attrs + "\nab01ff\n");
  fs::remove(log);
  ASSERT_TRUE(p.remove(std::string(64, 'B')));
  EXPECT_EQ(file_text(log), "clear " + attrs + "\n");
}

TEST_F(SecretServiceFake, ExistingEntries) {
  // The same bytes: nothing is stored. Different bytes: refused, not replaced.
  auto same = with("  AB01ff\n");
  // The lookup answer has leading spaces, mixed case and a newline, yet it matches {0xAB, 0x01,
  // 0xFF}, so the comparison ignores surrounding whitespace and hex case.
  EXPECT_EQ(same.store(LOCATOR, std::vector<std::uint8_t>{0xAB, 0x01, 0xFF}), StoreOutcome::AlreadyPresent);
  auto other = same.store(LOCATOR, std::vector<std::uint8_t>{0xAB});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "a different key already uses this identity locator");
  EXPECT_EQ(file_text(log).find("store"), std::string::npos);
}

TEST_F(SecretServiceFake, LookupOutputs) {
  // Even-length hex in either case, with a trailing newline, decodes; an odd length ("abc"),
  // non-hex letters and non-ASCII bytes are refused as InvalidData.
  struct Case {
    std::string output;
    std::optional<std::vector<std::uint8_t>> secret;
  } cases[] = {
      {"0a0B\n", std::vector<std::uint8_t>{0x0a, 0x0b}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto loaded = with(c.output).load(LOCATOR);
    if (c.secret) {
      ASSERT_TRUE(loaded) << c.output;
      EXPECT_TRUE(loaded->equals(*c.secret));
    } else {
      ASSERT_FALSE(loaded) << c.output;
      EXPECT_EQ(loaded.error().kind(), IoKind::InvalidData);
      EXPECT_EQ(loaded.error().message(), "invalid keyring value");
    }
  }
  // An empty output makes the fake exit 1, which is reported as NotFound rather than as invalid
  // data.
  auto missing = with("").load(LOCATOR);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "identity key is unavailable from Secret Service");
}

TEST_F(SecretServiceFake, StoreFailures) {
  // The lookup exits 1, so a store is attempted; store_status 1 makes it exit 1 after reading its
  // input.
  auto refused = with("", 1).store(LOCATOR, SECRET);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoKind::Other);
  EXPECT_EQ(refused.error().message(), "Secret Service refused or could not store the identity key");

  // A secret-tool that exits without reading a text larger than the pipe
  // holds: the write fails with EPIPE, and SIGPIPE does not kill us.
  SecretServiceProvider early(fake_secret_tool(dir.path / "early", "[ \"$1\" = lookup ] && exit 1\nexit 0\n"));
  const std::vector<std::uint8_t> big(MAX_SECRET_SIZE, 0x5a);
  auto broken = early.store(LOCATOR, big);
  ASSERT_FALSE(broken);
  // The tool exits 0, yet the failed write makes the store fail with the same message as an
  // outright refusal.
  EXPECT_EQ(broken.error().message(), "Secret Service refused or could not store the identity key");
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  // A clear that exits nonzero, here with 3, fails remove with its own message.
  auto removed = SecretServiceProvider(fake_secret_tool(dir.path / "nope", "exit 3\n")).remove(LOCATOR);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Secret Service refused or could not remove the identity key");
}

}  // namespace
}  // namespace vesk::identity
