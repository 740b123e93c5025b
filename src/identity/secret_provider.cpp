/*
 * Implements the two secret providers and the choice between them. The Secret Service provider
 * runs `secret-tool` as a child with its standard input or output on a pipe: lookup reads
 * hexadecimal text from the child and decodes it, store writes hexadecimal text to it after a
 * lookup shows the locator is free or already holds the same bytes, and remove runs `clear`. The
 * file provider keeps one `<locator>.key` file per secret in a directory whose type, owner and
 * mode 0700 it re-checks on every call. Every public operation validates the locator before it
 * runs a program or touches a path.
 */
#include "identity/secret_provider.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/child_process.hpp"
#include "common/fd_io.hpp"
#include "common/hex.hpp"
#include "common/program_path.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk::identity {

namespace fs = std::filesystem;

namespace {

// Every stored item carries this purpose attribute plus its locator under KEY_ATTRIBUTE, so
// lookup, store and clear all address the same item.
constexpr const char* PURPOSE_ATTRIBUTE = "vesk-purpose";
constexpr const char* PURPOSE_VALUE = "vesk-identity-signing-v1";
constexpr const char* KEY_ATTRIBUTE = "vesk-identity-key";
constexpr const char* LABEL_ARGUMENT = "--label=Vesk identity signing key";

std::unexpected<IoError> os_error(int err) {
  return std::unexpected(IoError::from_errno(err));
}

// ---------------------------------------------------------------- secret-tool

// Starts `program` with `args` and the launcher's environment. `stdin_fd` and
// `stdout_fd` become the child's standard input and output (-1: the null
// device); standard error is always the null device; no other descriptor of
// ours reaches it. The owner stops the child if we return before waiting.
std::expected<ChildProcess, IoError> spawn_tool(const std::optional<fs::path>& program,
                                                const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
  // A provider built without a resolved program fails every spawn with ENOENT, just as if the
  // program could not be started.
  if (!program) return os_error(ENOENT);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) return os_error(errno);
  SpawnOptions options;
  options.program = program->native();
  options.argv = {"secret-tool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.moves = {{stdin_fd >= 0 ? stdin_fd : null_in.get(), STDIN_FILENO},
                   {stdout_fd >= 0 ? stdout_fd : null_out.get(), STDOUT_FILENO},
                   {null_out.get(), STDERR_FILENO}};
  auto child = spawn(options);
  if (!child) return os_error(child.error());
  return std::move(*child);
}

// Waits for the child; true when it exited with status 0.
std::expected<bool, IoError> wait_success(ChildProcess& child) {
  auto status = child.wait();
  if (!status) return os_error(status.error());
  // A child killed by a signal and one exiting nonzero both give false; only a failure of the wait
  // itself becomes an error.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::vector<std::string> attributes(std::string_view verb, std::string_view locator) {
  // Yields {verb, purpose attribute, purpose value, key attribute, locator}; store inserts its
  // label right after the verb.
  return {std::string(verb), PURPOSE_ATTRIBUTE, PURPOSE_VALUE, KEY_ATTRIBUTE, std::string(locator)};
}

// Writes all of `bytes` to the pipe `fd` with SIGPIPE blocked in this
// thread, so a reader that exited early gives EPIPE instead of killing the
// launcher. A SIGPIPE raised by this write is taken back before the mask
// is restored.
std::expected<void, int> write_pipe_no_sigpipe(int fd, std::span<const std::uint8_t> bytes) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending before this call must not be consumed below; it stays pending and is
  // delivered once the old mask is restored.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // The zero timeout only polls: it takes off the SIGPIPE this write raised, retrying only when
    // the wait itself is interrupted.
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) return std::unexpected(err);
  return {};
}

// Runs `secret-tool lookup` for `locator`: the decoded secret, or not found
// when the program exits unsuccessfully.
std::expected<SecretBuffer, IoError> lookup(const std::optional<fs::path>& program, std::string_view locator) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto child = spawn_tool(program, attributes("lookup", locator), -1, write_end.get());
  if (!child) return std::unexpected(child.error());
  // Our copy of the write end must be closed, or the read loop would never see end of file after
  // the child exits.
  write_end.reset();

  // A fixed block that is never reallocated: the text is the secret in hex.
  // Output beyond the largest valid secret is read and dropped so the child
  // never blocks on a full pipe.
  SecretBuffer out(2 * MAX_SECRET_SIZE + 4096);
  std::size_t got = 0;
  bool overflow = false;
  int read_error = 0;
  while (true) {
    std::uint8_t scratch[4096];
    // Reads fill `out` (2 * (16 + 131072) + 4096 = 266272 bytes) and then go to a stack scratch
    // block that is wiped after every read, even an interrupted one; any byte landing there marks
    // overflow.
    std::uint8_t* into = got < out.size() ? out.data() + got : scratch;
    const std::size_t room = got < out.size() ? out.size() - got : sizeof scratch;
    const ssize_t n = ::read(read_end.get(), into, room);
    if (into == scratch) {
      sodium_memzero(scratch, sizeof scratch);
      if (n > 0) overflow = true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    if (into != scratch) got += static_cast<std::size_t>(n);
  }
  // With the read end closed before waiting, a child still writing after a read error gets a
  // broken pipe instead of blocking on a full pipe.
  read_end.reset();
  auto ok = wait_success(*child);
  if (!ok) return std::unexpected(ok.error());
  if (read_error != 0) return os_error(read_error);
  // Any unsuccessful exit counts as NotFound; store relies on this kind to tell a free locator
  // from a failure.
  if (!*ok) return std::unexpected(IoError(IoKind::NotFound, "identity key is unavailable from Secret Service"));
  // Drops and wipes the never-written tail of `out`, so text() covers exactly the bytes read.
  out.truncate(got);

  const IoError invalid(IoKind::InvalidData, "invalid keyring value");
  if (overflow || !is_valid_utf8(out.text())) return std::unexpected(invalid);
  const std::string_view digits = trim_unicode_whitespace(out.text());
  // Whitespace is trimmed before decoding: 64 digits give 32 bytes, while 65 digits are refused
  // here by parity.
  if (digits.size() % 2 != 0) return std::unexpected(invalid);
  SecretBuffer secret(digits.size() / 2);
  if (!hex_decode_into(digits, secret.span())) return std::unexpected(invalid);
  return secret;
}

}  // namespace

std::expected<void, IoError> validate_locator(std::string_view locator) {
  // The loop checks every character without stopping early; a 63-character locator fails on length
  // alone, and a `g` anywhere fails the character test.
  bool ok = locator.size() == 64;
  for (char c : locator) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) return std::unexpected(IoError(IoKind::InvalidInput, "invalid identity secret locator"));
  return {};
}

std::optional<fs::path> find_secret_tool(const std::optional<std::string>& path_value) {
  if (!path_value) return std::nullopt;
  // Empty and relative entries name the current directory or a place
  // relative to it: never a source of a program that receives the key.
  auto found = find_in_path("secret-tool", *path_value, ProgramTest::RegularFile);
  if (!found) return std::nullopt;
  return fs::path(std::move(*found));
}

// ---------------------------------------------------------------- Secret Service

std::expected<SecretBuffer, IoError> SecretServiceProvider::load(std::string_view locator) {
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  return lookup(program_, locator);
}

std::expected<StoreOutcome, IoError> SecretServiceProvider::store(std::string_view locator,
                                                                  std::span<const std::uint8_t> secret) {
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  // `secret-tool store` silently replaces an existing secret: look first, so
  // that another key under this locator is refused and never overwritten.
  if (auto existing = lookup(program_, locator)) {
    if (existing->equals(secret)) return StoreOutcome::AlreadyPresent;
    return std::unexpected(IoError(IoKind::AlreadyExists, "a different key already uses this identity locator"));
  } else if (existing.error().kind() != IoKind::NotFound) {
    // Only NotFound lets the store go on; any other lookup failure, such as invalid keyring text,
    // is returned as it is.
    return std::unexpected(existing.error());
  }

  // The hexadecimal text, in a buffer of its own that is wiped.
  SecretBuffer text(secret.size() * 2);
  // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives `a` then `7`.
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < secret.size(); ++i) {
    text.data()[2 * i] = static_cast<std::uint8_t>(HEX[secret[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<std::uint8_t>(HEX[secret[i] & 0xF]);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(IoError(IoKind::Other, "secret-tool stdin unavailable"));
  }
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::vector<std::string> args = attributes("store", locator);
  // The argument list becomes `store --label=... vesk-purpose vesk-identity-signing-v1
  // vesk-identity-key <locator>`.
  args.insert(args.begin() + 1, LABEL_ARGUMENT);
  auto child = spawn_tool(program_, args, read_end.get(), -1);
  if (!child) return std::unexpected(child.error());
  // With our read end closed, the child is the only reader, so a child that exits early makes the
  // write fail with EPIPE instead of blocking.
  read_end.reset();
  auto written = write_pipe_no_sigpipe(write_end.get(), text.span());
  text.clear();
  // Closing the write end gives the child end of file; waiting with it still open could block both
  // sides.
  write_end.reset();
  auto ok = wait_success(*child);
  if (!ok) return std::unexpected(ok.error());
  if (!written || !*ok) {
    return std::unexpected(IoError(IoKind::Other, "Secret Service refused or could not store the identity key"));
  }
  return StoreOutcome::Created;
}

std::expected<void, IoError> SecretServiceProvider::remove(std::string_view locator) {
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  auto child = spawn_tool(program_, attributes("clear", locator), -1, -1);
  if (!child) return std::unexpected(child.error());
  auto ok = wait_success(*child);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok)
    return std::unexpected(IoError(IoKind::Other, "Secret Service refused or could not remove the identity key"));
  return {};
}

// ---------------------------------------------------------------- file fallback

namespace {

std::expected<void, IoError> check_secrets_dir(const fs::path& dir) {
  std::error_code ec;
  // Creation errors are ignored here; the lstat below reports a directory that still does not
  // exist.
  fs::create_directories(dir, ec);
  struct stat st {};
  // lstat, not stat: a symbolic link in place of the directory is not S_ISDIR and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError(IoKind::PermissionDenied, "identity secrets directory must be a real directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        IoError(IoKind::PermissionDenied, "identity secrets directory is not owned by the current user"));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

fs::path entry_path(const fs::path& dir, std::string_view locator) {
  // Locators of either case map to one lowercase file name, so `AB...` and `ab...` share an entry.
  return dir / (ascii_lower(locator) + ".key");
}

std::expected<SecretBuffer, IoError> load_entry(const fs::path& path) {
  // Non-blocking: a FIFO planted as a key file must not hang the launch.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return os_error(errno);
  struct stat st {};
  // The check runs on the opened descriptor, so the object checked is the one read; O_NOFOLLOW has
  // already refused a final symbolic link.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(IoError(IoKind::PermissionDenied, "identity key fallback must be a private regular file"));
  }
  // One byte more than the largest secret is read, so an oversize file can be told apart: a file
  // of MAX_SECRET_SIZE + 1 bytes fills the buffer and is rejected below.
  SecretBuffer secret(MAX_SECRET_SIZE + 1);
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::read(fd.get(), secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0 || got > MAX_SECRET_SIZE) {
    return std::unexpected(IoError(IoKind::InvalidData, "identity secret has an invalid size"));
  }
  secret.truncate(got);
  return secret;
}

std::expected<StoreOutcome, IoError> compare_existing(const fs::path& path, std::span<const std::uint8_t> secret) {
  // The existing entry goes through load_entry, so it too must be a private regular file before it
  // is compared.
  auto existing = load_entry(path);
  if (!existing) return std::unexpected(existing.error());
  if (existing->equals(secret)) return StoreOutcome::AlreadyPresent;
  return std::unexpected(IoError(IoKind::AlreadyExists, "a different key already uses this identity locator"));
}

}  // namespace

std::expected<SecretBuffer, IoError> FileSecretProvider::load(std::string_view locator) {
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  if (auto ok = check_secrets_dir(dir_); !ok) return std::unexpected(ok.error());
  return load_entry(entry_path(dir_, locator));
}

std::expected<StoreOutcome, IoError> FileSecretProvider::store(std::string_view locator,
                                                               std::span<const std::uint8_t> secret) {
  // Shared by every store in the process; together with the process id it gives each temporary
  // file a distinct name.
  static std::atomic<std::uint64_t> counter{0};
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  if (auto ok = check_secrets_dir(dir_); !ok) return std::unexpected(ok.error());
  if (secret.empty() || secret.size() > MAX_SECRET_SIZE) {
    return std::unexpected(IoError(IoKind::InvalidData, "identity secret has an invalid size"));
  }
  const fs::path target = entry_path(dir_, locator);

  // The entry appears only complete: written and synced under a temporary
  // name, then linked to its final name (link fails instead of replacing).
  const fs::path tmp = dir_ / ("." + ascii_lower(locator) + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp");
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
  // at the temporary name.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_error(errno);
  // Its destructor runs on every return after the open, so a failed write, sync or link leaves no
  // temporary file behind.
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  if (auto written = write_all(fd.get(), {reinterpret_cast<const char*>(secret.data()), secret.size()}); !written) {
    return os_error(written.error().err);
  }
  // The bytes are synced before the link, so the final name never appears with unsynced contents.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (int err = fd.close(); err != 0) return os_error(err);
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    // EEXIST means the locator is taken: the result is AlreadyPresent for the same bytes and an
    // error otherwise, and Cleanup still removes the temporary file.
    if (errno == EEXIST) return compare_existing(target, secret);
    return os_error(errno);
  }
  ::unlink(tmp.c_str());
  // Syncs the directory so the new name is durable; a directory that cannot be opened is skipped
  // silently.
  if (UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) {
    while (::fsync(d.get()) != 0) {
      if (errno != EINTR) return os_error(errno);
    }
  }
  return StoreOutcome::Created;
}

std::expected<void, IoError> FileSecretProvider::remove(std::string_view locator) {
  if (auto ok = validate_locator(locator); !ok) return std::unexpected(ok.error());
  if (auto ok = check_secrets_dir(dir_); !ok) return std::unexpected(ok.error());
  const fs::path path = entry_path(dir_, locator);
  struct stat st {};
  // lstat, so a symbolic link at the entry is not S_ISREG and is refused; a missing entry returns
  // the lstat error.
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(IoError(IoKind::PermissionDenied, "refusing to remove an untrusted identity key file"));
  }
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

// ---------------------------------------------------------------- choosing

std::expected<std::unique_ptr<SecretProvider>, IoError> provider_for_backend(
    const fs::path& record_dir, const SecretReference& ref, const std::optional<std::string>& path_value) {
  if (ref.backend == FILE_BACKEND) return std::make_unique<FileSecretProvider>(record_dir / "secrets");
  if (ref.backend == TPM_BACKEND) {
    return std::unexpected(
        IoError(IoKind::Unsupported, "this identity is TPM-sealed, but no TPM provider is installed"));
  }
  if (ref.backend == SECRET_SERVICE_BACKEND) {
    // The tool is resolved on each call; when it is not found, the provider is still returned and
    // fails once used.
    return std::make_unique<SecretServiceProvider>(find_secret_tool(path_value));
  }
  return std::unexpected(IoError(IoKind::InvalidData, "unknown identity secret backend"));
}

std::unique_ptr<SecretProvider> default_provider(const fs::path& root, const std::optional<std::string>& path_value) {
  if (auto program = find_secret_tool(path_value)) return std::make_unique<SecretServiceProvider>(std::move(*program));
  return std::make_unique<FileSecretProvider>(root / "secrets");
}

}  // namespace vesk::identity
