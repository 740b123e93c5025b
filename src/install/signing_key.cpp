/*
 * Loads the publisher seed from its file, or makes one, and derives the public key. read_key
 * checks the opened file itself, then decodes the trimmed hex into the seed. derive turns the seed
 * into an Ed25519 key pair with libsodium and keeps only the public half, as hex. The move
 * constructor and the destructor wipe the seed they leave behind.
 */
#include "install/signing_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/hex.hpp"
#include "common/sodium_init.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "install/tree_copy.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

namespace {

// Fills `key` from the seed and derives its public half.
std::expected<void, InstallError> derive(std::array<std::uint8_t, 32>& seed, std::string& public_hex) {
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(InstallError::of(ready.error()));
  // The seed fixes the key pair, so one file always gives the same public key. The secret half is
  // wiped at once, since only the public half is kept.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  public_hex = hex_encode(pk);
  return {};
}

std::expected<void, InstallError> read_key(int fd, const fs::path& path, std::array<std::uint8_t, 32>& seed) {
  const std::string where = "signing key " + display_path(path);
  struct stat st;
  // The checks run on the descriptor, so the file tested is the file read.
  if (::fstat(fd, &st) != 0) return std::unexpected(InstallError::sys(where, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(InstallError::of(where + " is not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(InstallError::of(where + " is not owned by the signing user"));
  // 077 covers every group and other bit: 0600 and 0400 pass; 0640 and 0604 fail.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(InstallError::of(where + " is readable or writable by others; it must be mode 0600"));
  }
  auto text = read_open_file_bounded(fd, 256);
  if (!text) return std::unexpected(InstallError::of(where + ": " + text.error().message()));
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  auto decoded = hex_decode_into(digits, seed);
  // The text is wiped before the decode result is checked, so it is cleared on failure too.
  sodium_memzero(text->data(), text->size());
  // The reason names no digit of the file: it holds a secret.
  if (!decoded) return std::unexpected(InstallError::of(where + " does not hold a key (64 hexadecimal digits)"));
  return {};
}

}  // namespace

PublisherKey::PublisherKey(PublisherKey&& other) noexcept
    : seed_(other.seed_), public_hex_(std::move(other.public_hex_)) {
  sodium_memzero(other.seed_.data(), other.seed_.size());
}

PublisherKey::~PublisherKey() {
  sodium_memzero(seed_.data(), seed_.size());
}

std::expected<PublisherKey, InstallError> PublisherKey::load_or_create(const fs::path& path, KeyDir dir_kind) {
  PublisherKey key;
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; read_key then refuses it as not
  // regular.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // Any failure other than a missing file, such as ELOOP for a link, is reported and does not lead
  // to a new key.
  if (!fd && errno != ENOENT) return std::unexpected(InstallError::sys("signing key " + display_path(path), errno));
  if (fd) {
    if (auto r = read_key(fd.get(), path, key.seed_); !r) return std::unexpected(r.error());
    if (auto r = derive(key.seed_, key.public_hex_); !r) return std::unexpected(r.error());
    return key;
  }
  // First use: a private directory, then the file created exclusively.
  const fs::path dir = path.parent_path();
  std::error_code ec;
  // An existing directory keeps its mode. Only a directory made here gets 0700 or 0755, and only
  // its last component.
  if (!fs::is_directory(dir, ec)) {
    if (auto made = create_shared_dirs(dir); !made) return std::unexpected(made.error());
    ::chmod(dir.c_str(), dir_kind == KeyDir::Private ? 0700 : 0755);
  }
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(InstallError::of(ready.error()));
  randombytes_buf(key.seed_.data(), key.seed_.size());
  std::string text = hex_encode(key.seed_) + "\n";
  // O_EXCL never overwrites a key another run wrote, and creating it as 0600 keeps the file
  // private from the start.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    sodium_memzero(text.data(), text.size());
    // Another installer created it first: use that one.
    if (errno == EEXIST) return load_or_create(path, dir_kind);
    return std::unexpected(InstallError::sys("creating signing key " + display_path(path), errno));
  }
  auto written = write_all(out.get(), text);
  sodium_memzero(text.data(), text.size());
  // A key that was partly written or not synced is unlinked, so a later run does not read a broken
  // key.
  if (!written || ::fchmod(out.get(), 0600) != 0 || ::fsync(out.get()) != 0) {
    ::unlink(path.c_str());
    return std::unexpected(InstallError::of("writing signing key " + display_path(path) + " failed"));
  }
  if (auto r = derive(key.seed_, key.public_hex_); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace vesk::install
