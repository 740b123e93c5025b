// The identity store: the root from the environment, ids, the active
// selector, the lifecycle lock and atomic replacement, including writers
// killed at random points.
#include "identity/store.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <random>

#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;
using std::nullopt;

// An absolute XDG_CONFIG_HOME wins and gets vesk/identity appended. A relative, empty or unset
// value falls back to HOME/.config/vesk/identity, and when neither value is absolute the result is
// NotFound.
TEST(IdentityRoot, FromTheEnvironmentValues) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> root;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config/vesk/identity"},
      {"relative/dir", "/home/u", "/home/u/.config/vesk/identity"},
      {"", "/home/u", "/home/u/.config/vesk/identity"},
      {nullopt, "/home/u", "/home/u/.config/vesk/identity"},
      {nullopt, nullopt, nullopt},
      {"relative", "also/relative", nullopt},
      {"", "", nullopt},
  };
  for (const auto& c : cases) {
    auto root = identity_root(c.xdg, c.home);
    // A nullopt in the root column marks a case that must fail.
    if (c.root) {
      ASSERT_TRUE(root) << *c.root;
      EXPECT_EQ(root->native(), *c.root);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().kind(), IoKind::NotFound);
      EXPECT_EQ(root.error().message(), "neither an absolute XDG_CONFIG_HOME nor an absolute HOME is set");
    }
  }
}

// An id is 1 to 64 characters long, starts with a lowercase letter and continues with lowercase
// letters, digits, '-' or '_'. So "9a" and "-a" fail on their first character, and 65 characters
// is one too many.
TEST(ValidateId, Rule) {
  for (std::string ok : std::vector<std::string>{"a", "a-b_9", "primary", std::string(64, 'z')})
    EXPECT_TRUE(validate_id(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "9a", "A", "a.b", "-a", "a/b", "aB", std::string(65, 'z')}) {
    auto r = validate_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().message(),
              "identity id must start with a lowercase letter and contain only lowercase letters, numbers, '-' or '_'");
  }
  // A record's path is the root joined with the id plus ".json".
  EXPECT_EQ(record_path("/r", "work").native(), "/r/work.json");
}

// Each test starts with two records, primary and work. Their contents are empty objects, because
// selection looks only at the files' presence.
class ActiveRecord : public ::testing::Test {
 protected:
  TempDir dir;
  // root refers into dir, so it stays valid for the fixture's lifetime.
  const fs::path& root = dir.path;
  void SetUp() override {
    write_file(root / "primary.json", "{}");
    write_file(root / "work.json", "{}");
  }
};

// The active file selects a record only when it has mode 0600 and its whitespace-trimmed text is a
// valid id. Any other selector falls back to primary, including a group-readable file, uppercase
// text, a non-UTF-8 byte, empty text, or "work" padded with 130 spaces.
TEST_F(ActiveRecord, SelectorRules) {
  struct Case {
    std::optional<std::string> selector;  // none: no `active` file
    mode_t mode;
    std::string expected;
  } cases[] = {
      {nullopt, 0600, "primary"},
      {"work\n", 0600, "work"},
      {"  work \t\n", 0600, "work"},
      {"work\n", 0644, "primary"},
      {"work" + std::string(130, ' '), 0600, "primary"},
      {"Work", 0600, "primary"},
      {"wo\xffrk", 0600, "primary"},
      {"", 0600, "primary"},
  };
  for (const auto& c : cases) {
    // Each case starts without an active file, so one case's selector cannot leak into the next.
    fs::remove(root / "active");
    if (c.selector) write_file(root / "active", *c.selector, c.mode);
    auto active = active_record_path(root);
    ASSERT_TRUE(active) << c.expected;
    EXPECT_EQ(*active, root / (c.expected + ".json")) << (c.selector ? *c.selector : "(none)");
  }
}

// A FIFO selector would block a plain open until a writer appears, and a symlinked selector points
// elsewhere. Both fall back to primary without hanging.
TEST_F(ActiveRecord, UnusableSelectorFilesFallBackWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root / "active").c_str(), 0600), 0);
  EXPECT_EQ(active_record_path(root), root / "primary.json");
  fs::remove(root / "active");
  write_file(root / "elsewhere", "work");
  fs::create_symlink(root / "elsewhere", root / "active");
  EXPECT_EQ(active_record_path(root), root / "primary.json");
}

// A valid selector that names a record which is missing, a symlink or a directory gives no active
// identity at all, rather than falling back to primary. A missing root also gives no active
// identity.
TEST_F(ActiveRecord, NoActiveIdentity) {
  write_file(root / "active", "ghost");
  EXPECT_EQ(active_record_path(root), nullopt);
  write_file(root / "active", "linked");
  fs::create_symlink(root / "work.json", root / "linked.json");
  EXPECT_EQ(active_record_path(root), nullopt);
  write_file(root / "active", "folder");
  fs::create_directory(root / "folder.json");
  EXPECT_EQ(active_record_path(root), nullopt);
  EXPECT_EQ(active_record_path(root / "missing"), nullopt);
}

// Acquiring the lock creates the nested root with mode 0700 and a lock file with mode 0600.
TEST(LifecycleLock, CreatesAPrivateRootAndLocks) {
  TempDir dir;
  const fs::path root = dir.path / "a" / "b";
  {
    auto lock = acquire_lifecycle_lock(root);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / ".identity.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Held: another open file description cannot take it.
    int other = ::open((root / ".identity.lock").c_str(), O_RDWR | O_CLOEXEC);
    // flock locks belong to the open file description, so even a second open within this process
    // conflicts. LOCK_NB makes that open fail at once instead of waiting.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
  }
  // Leaving the scope destroys the lock object and releases the lock, so the same probe now
  // succeeds.
  int other = ::open((root / ".identity.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  // A group-readable lock file is made private again.
  ::chmod((root / ".identity.lock").c_str(), 0644);
  ASSERT_TRUE(acquire_lifecycle_lock(root));
  EXPECT_EQ(fs::status(root / ".identity.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The refusals are: a root that is a symlink, a lock file that is a FIFO, and a root owned by
// another user. The last case runs only as root, since chown to another uid needs privilege.
TEST(LifecycleLock, Refusals) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  fs::create_directory_symlink(dir.path / "real", dir.path / "link");
  auto link = acquire_lifecycle_lock(dir.path / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), IoKind::PermissionDenied);
  EXPECT_EQ(link.error().message(), "identity root must be a real directory");

  fs::create_directory(dir.path / "fifo-lock");
  ASSERT_EQ(::mkfifo((dir.path / "fifo-lock" / ".identity.lock").c_str(), 0600), 0);
  auto fifo = acquire_lifecycle_lock(dir.path / "fifo-lock");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "identity lifecycle lock must be a private user-owned regular file");

  if (::geteuid() == 0) {
    fs::create_directory(dir.path / "foreign");
    ASSERT_EQ(::chown((dir.path / "foreign").c_str(), 12345, 12345), 0);
    auto foreign = acquire_lifecycle_lock(dir.path / "foreign");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "identity root is not owned by the current user");
  }
}

// A successful replace leaves the new text in a mode-0600 file.
TEST(WriteAtomically, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path / "r.json";
  write_file(target, "old");
  ASSERT_TRUE(write_atomically(target, bytes_of("new content")));
  EXPECT_EQ(file_text(target), "new content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A count of one means no temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // A target that cannot be replaced (a directory): the write fails, the
  // temporary file is gone and the directory is untouched.
  fs::create_directory(dir.path / "d.json");
  // Renaming over a directory fails with EISDIR. A count of two, r.json and d.json, shows the
  // temporary file was removed.
  auto failed = write_atomically(dir.path / "d.json", bytes_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_errno(), EISDIR);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// A writer killed at any point leaves the old or the new record, never a
// torn one. The child rewrites the record in a loop, alternating two
// versions; it is killed after a random delay; the record must parse as
// one of them. Kept short: a few hundred kills.
TEST(WriteAtomically, KilledWriterLeavesOldOrNew) {
  TempDir dir;
  const fs::path target = dir.path / "primary.json";
  const auto a = serialize_record(single_device_record(seeded(1), "Old"));
  // The 4000-character name makes version b large, so a kill is more likely to land in the middle
  // of a write.
  const auto b = serialize_record(single_device_record(seeded(2), std::string(4000, 'N')));
  write_file(target, a.text());
  // A fixed seed makes the sequence of kill delays repeatable from run to run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 100; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop; only SIGKILL ends it. Even iterations write b, odd ones
      // write a.
      for (std::uint64_t i = 0;; ++i) (void)write_atomically(target, (i % 2 ? a : b).span());
    }
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = file_text(target);
    // The whole text must equal one of the two versions, and the reread must also parse as a
    // record.
    ASSERT_TRUE(now == a.text() || now == b.text()) << "round " << round << ": " << now.size() << " bytes";
    ASSERT_TRUE(read_record(target)) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk::identity
