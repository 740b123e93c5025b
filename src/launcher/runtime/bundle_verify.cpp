// Verifying a runtime bundle.
//
// Verification runs its checks in a fixed order and reports the first
// failure: bundle.toml present and parsed, arch, a walk of the payload, each
// listed file in file order (path rules, presence, regular file, hash or
// size), unlisted files, the root hash, then the signature and publisher.
// Content hashes of the listed files are computed on several threads; the
// cheap per-file checks run first, in order, so hashing stops at the first
// entry that fails them and the earliest failing entry still wins.
#include "launcher/runtime/bundle_verify.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/blake3.hpp"
#include "common/dir_stream.hpp"
#include "common/file_text.hpp"
#include "common/hex.hpp"
#include "common/sodium_init.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;

namespace {

// Records every non-directory entry of the directory `name` below
// `parent_fd` as its path relative to the bundle directory (`prefix` plus the
// entry name; lossy UTF-8, backslashes made slashes). Directories are
// descended; symbolic links, even to directories, are entries.
std::expected<void, BundleError> walk_payload(int parent_fd, const char* name, const std::string& prefix,
                                              std::set<std::string>& record) {
  auto dir = DirStream::open_at(parent_fd, name);
  if (!dir) return std::unexpected(BundleError::io(dir.error()));
  for (;;) {
    auto entry = dir->next();
    if (!entry) return std::unexpected(BundleError::io(entry.error()));
    if (!*entry) return {};
    auto type = dir->type_of(**entry);
    if (!type) return std::unexpected(BundleError::io(type.error()));
    const std::string& entry_name = (*entry)->name;
    std::string rel = prefix;
    rel += entry_name;
    if (*type == DT_DIR) {
      if (auto r = walk_payload(dir->fd(), entry_name.c_str(), rel + "/", record); !r) return r;
    } else {
      std::string text = utf8_lossy(rel);
      std::replace(text.begin(), text.end(), '\\', '/');
      record.insert(std::move(text));
    }
  }
}

bool valid_listed_path(std::string_view path) {
  if (path.empty() || path == "bundle.toml" || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The checks of one listed file that need no content: path rules, presence,
// regular file, and the size when sizes are compared instead of hashes.
// Paths are looked up below `dir_fd`, the bundle directory. A path whose own
// metadata is a regular file exists when followed too, so the followed
// lookup is needed only to tell a missing entry from one of another type.
std::optional<BundleError> check_listed_entry(int dir_fd, const BundleFile& file, bool compare_size,
                                              std::unordered_set<std::string_view>& seen) {
  if (!valid_listed_path(file.path) || !seen.insert(file.path).second) return BundleError::invalid_path(file.path);
  struct stat st;
  if (::fstatat(dir_fd, file.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return BundleError::missing_file(file.path);
  if (!S_ISREG(st.st_mode)) {
    struct stat followed;
    if (::fstatat(dir_fd, file.path.c_str(), &followed, 0) != 0) return BundleError::missing_file(file.path);
    return BundleError::not_regular_file(file.path);
  }
  if (compare_size && static_cast<std::uint64_t>(st.st_size) != file.size) {
    return BundleError::size_mismatch(file.path, file.size, static_cast<std::uint64_t>(st.st_size));
  }
  return std::nullopt;
}

// Read size for hashing: large enough for the hasher's widest batches, small
// enough to stay in cache. Each hashing thread reuses one buffer.
constexpr std::size_t HASH_READ_LEN = 128 * 1024;

std::expected<std::array<std::uint8_t, 32>, int> hash_fd(int fd, std::vector<std::uint8_t>& buffer) {
  buffer.resize(HASH_READ_LEN);
  Blake3 hasher;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return hasher.finalize();
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Hashes one listed file (already checked to be a regular file) and compares
// the hash text. The file is opened without following a final symbolic link,
// so one swapped in since the check is a read error, not followed.
std::optional<BundleError> check_listed_hash(int dir_fd, const BundleFile& file, std::vector<std::uint8_t>& buffer) {
  UniqueFd fd(::openat(dir_fd, file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return BundleError::io(errno);
  auto digest = hash_fd(fd.get(), buffer);
  if (!digest) return BundleError::io(digest.error());
  std::string computed = hex_encode(*digest);
  if (computed != file.hash) return BundleError::hash_mismatch(file.hash, std::move(computed));
  return std::nullopt;
}

// Hashes files[0, count) on up to one thread per core; returns the failure of
// the lowest-indexed entry that fails. Entries are claimed in index order, so
// every entry below a failing one has been checked when the workers stop.
std::optional<BundleError> hash_listed_files(int dir_fd, std::span<const BundleFile> files) {
  const std::size_t count = files.size();
  std::vector<std::optional<BundleError>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{count};
  auto work = [&] {
    std::vector<std::uint8_t> buffer;
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > first_failure.load(std::memory_order_acquire)) return;
      if (auto err = check_listed_hash(dir_fd, files[i], buffer)) {
        failures[i] = std::move(err);
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
        }
      }
    }
  };

  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t helpers = std::min(std::min(cores, count), std::size_t{16});
  helpers = helpers > 0 ? helpers - 1 : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread does the rest
    }
  }
  work();
  for (auto& t : threads) t.join();

  std::size_t failed = first_failure.load();
  if (failed < count) return std::move(failures[failed]);
  return std::nullopt;
}

// Decodes the hex field `name` into exactly `len` bytes.
std::expected<std::vector<std::uint8_t>, BundleError> decode_signature_field(const char* name, std::string_view text,
                                                                             std::size_t len) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(BundleError::malformed_signature_field(name, bytes.error().message()));
  if (bytes->size() != len) {
    return std::unexpected(BundleError::malformed_signature_field(
        name, "expected " + std::to_string(len) + " bytes, got " + std::to_string(bytes->size())));
  }
  return std::move(*bytes);
}

std::expected<void, BundleError> check_signature(const BundleManifest& m, const BundleVerifyOptions& options) {
  if (!m.is_signed()) {
    if (options.require_signature || options.required_publisher) {
      return std::unexpected(BundleError::unsigned_bundle());
    }
    return {};
  }
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(BundleError::io_text(0, ready.error()));
  auto key = decode_signature_field("publisher_hex", *m.publisher_hex, crypto_sign_PUBLICKEYBYTES);
  if (!key) return std::unexpected(key.error());
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return std::unexpected(
        BundleError::malformed_signature_field("publisher_hex", "not a valid Ed25519 public key point"));
  }
  auto sig = decode_signature_field("signature_hex", *m.signature_hex, crypto_sign_BYTES);
  if (!sig) return std::unexpected(sig.error());
  auto digest = bundle_signing_digest(m.version, m.root_hash);
  if (crypto_sign_verify_detached(sig->data(), digest.data(), digest.size(), key->data()) != 0) {
    return std::unexpected(BundleError::bad_signature());
  }
  if (options.required_publisher && !ascii_iequals(*m.publisher_hex, *options.required_publisher)) {
    return std::unexpected(BundleError::publisher_mismatch(*m.publisher_hex, *options.required_publisher));
  }
  return {};
}

}  // namespace

std::expected<BundleManifest, BundleError> verify_bundle(const fs::path& dir, const BundleVerifyOptions& options) {
  // bundle.toml: present, readable as UTF-8 text, parsed.
  const fs::path toml_path = dir / "bundle.toml";
  struct stat st;
  if (::stat(toml_path.c_str(), &st) != 0) return std::unexpected(BundleError::manifest_not_found(toml_path));
  auto bytes = read_file_bytes(toml_path);
  if (!bytes) return std::unexpected(BundleError::io(bytes.error()));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(BundleError::io_text(EINVAL, "stream did not contain valid UTF-8"));
  auto parsed = parse_bundle_manifest(*bytes);
  if (!parsed) return std::unexpected(BundleError::manifest_parse(parsed.error()));
  BundleManifest& m = *parsed;

  if (options.expected_arch && m.arch != *options.expected_arch) {
    return std::unexpected(BundleError::arch_mismatch(m.arch, *options.expected_arch));
  }

  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(BundleError::io(errno));
  std::set<std::string> record;
  if (auto r = walk_payload(dir_fd.get(), ".", "", record); !r) return std::unexpected(r.error());
  record.erase("bundle.toml");

  // Listed files: the content-free checks in file order up to the first
  // failure, then the hashes of every entry before it.
  std::unordered_set<std::string_view> seen;
  std::size_t checked = 0;
  std::optional<BundleError> entry_failure;
  for (; checked < m.files.size(); ++checked) {
    entry_failure = check_listed_entry(dir_fd.get(), m.files[checked], !options.hash_contents, seen);
    if (entry_failure) break;
  }
  if (options.hash_contents) {
    if (auto err = hash_listed_files(dir_fd.get(), std::span(m.files).first(checked)))
      return std::unexpected(std::move(*err));
  }
  if (entry_failure) return std::unexpected(std::move(*entry_failure));
  for (const auto& f : m.files) record.erase(f.path);

  if (!record.empty()) return std::unexpected(BundleError::unlisted_file(*record.begin()));

  std::string computed_root = bundle_root_hash(m.files);
  if (computed_root != m.root_hash) return std::unexpected(BundleError::hash_mismatch(m.root_hash, computed_root));

  if (auto r = check_signature(m, options); !r) return std::unexpected(r.error());
  return std::move(m);
}

}  // namespace vesk::runtime
