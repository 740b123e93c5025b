// Verifying runtime bundles and resolving the bundle of one launch.
//
// Verification runs its checks in a fixed order and reports the first
// failure: bundle.toml present and parsed, arch, a walk of the payload, each
// listed file in file order (path rules, presence, regular file, hash or
// size), unlisted files, the root hash, then the signature and publisher.
// Content hashes of the listed files are computed on several threads; the
// cheap per-file checks run first, in order, so hashing stops at the first
// entry that fails them and the earliest failing entry still wins.
#include "launcher/runtime/runtime_bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

#include "common/quote.hpp"
#include "common/xdg.hpp"
#include "common/sodium_init.hpp"
#include "common/dir_stream.hpp"
#include "common/try.hpp"
#include "common/blake3.hpp"
#include "common/env.hpp"
#include "common/file_text.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/toml.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// BundleError

std::string BundleError::message() const {
  switch (kind) {
    case Kind::Io: return "i/o: " + detail;
    case Kind::NoSources: return "no bundle sources found — checked " + subject;
    case Kind::ManifestNotFound: return "bundle.toml not found at " + subject;
    case Kind::ManifestParse: return "bundle.toml parse error: " + detail;
    case Kind::HashMismatch: return "hash mismatch: expected " + expected + " in bundle.toml, computed " + actual;
    case Kind::MissingFile: return "file listed in bundle.toml is missing from the payload: " + subject;
    case Kind::UnlistedFile: return "file present in payload but not listed in bundle.toml: " + subject;
    case Kind::InvalidPath: return "invalid payload path in bundle.toml: " + subject;
    case Kind::NotRegularFile: return "payload entry is not a regular file: " + subject;
    case Kind::SizeMismatch: return "file size mismatch for " + subject + ": expected " + expected + ", got " + actual;
    case Kind::NoDataDir: return "home / data-dir not resolvable — set XDG_DATA_HOME or HOME";
    case Kind::Unsigned:
      return "bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)";
    case Kind::BadSignature: return "bundle signature does not verify against embedded publisher";
    case Kind::PublisherMismatch: return "bundle publisher " + actual + " does not match required " + expected;
    case Kind::ArchMismatch: return "bundle arch " + actual + " does not match host arch " + expected;
    case Kind::NoHostSourceTable: return "no host source table for arch " + subject + " — supported: x86_64, aarch64";
    case Kind::BadSourceDateEpoch: return "SOURCE_DATE_EPOCH must be an unsigned unix timestamp: " + subject;
    case Kind::IdentityFileFormat: return "identity file: " + detail;
    case Kind::MalformedSignatureField: return "bundle signature field " + subject + " is malformed: " + detail;
  }
  return "";
}

namespace {

BundleError about(BundleError::Kind kind, std::string subject) {
  BundleError e{.kind = kind, .subject = std::move(subject), .expected = {}, .actual = {}, .detail = {}, .os_error = 0};
  return e;
}

BundleError with_detail(BundleError::Kind kind, std::string detail, int os_error = 0) {
  BundleError e{.kind = kind, .subject = {}, .expected = {}, .actual = {}, .detail = std::move(detail), .os_error = os_error};
  return e;
}

BundleError mismatched(BundleError::Kind kind, std::string subject, std::string expected, std::string actual) {
  BundleError e{.kind = kind,
                .subject = std::move(subject),
                .expected = std::move(expected),
                .actual = std::move(actual),
                .detail = {},
                .os_error = 0};
  return e;
}

}  // namespace

BundleError BundleError::io(int err) { return with_detail(Kind::Io, sys_error_text(err), err); }
BundleError BundleError::io_text(int err, std::string text) { return with_detail(Kind::Io, std::move(text), err); }
BundleError BundleError::no_sources(const std::vector<fs::path>& checked) {
  std::vector<std::string> texts;
  for (const auto& p : checked) texts.push_back(display_path(p));
  return about(Kind::NoSources, quote_list(texts));
}
BundleError BundleError::manifest_not_found(const fs::path& bundle_toml) {
  return about(Kind::ManifestNotFound, display_path(bundle_toml));
}
BundleError BundleError::manifest_parse(std::string reader_message) {
  return with_detail(Kind::ManifestParse, std::move(reader_message));
}
BundleError BundleError::hash_mismatch(std::string expected, std::string computed) {
  return mismatched(Kind::HashMismatch, {}, std::move(expected), std::move(computed));
}
BundleError BundleError::missing_file(std::string listed_path) { return about(Kind::MissingFile, std::move(listed_path)); }
BundleError BundleError::unlisted_file(std::string relative_path) {
  return about(Kind::UnlistedFile, std::move(relative_path));
}
BundleError BundleError::invalid_path(std::string listed_path) { return about(Kind::InvalidPath, std::move(listed_path)); }
BundleError BundleError::not_regular_file(std::string listed_path) {
  return about(Kind::NotRegularFile, std::move(listed_path));
}
BundleError BundleError::size_mismatch(std::string listed_path, std::uint64_t expected, std::uint64_t actual) {
  return mismatched(Kind::SizeMismatch, std::move(listed_path), std::to_string(expected), std::to_string(actual));
}
BundleError BundleError::no_data_dir() { return about(Kind::NoDataDir, {}); }
BundleError BundleError::unsigned_bundle() { return about(Kind::Unsigned, {}); }
BundleError BundleError::bad_signature() { return about(Kind::BadSignature, {}); }
BundleError BundleError::publisher_mismatch(std::string bundle_key, std::string required_key) {
  return mismatched(Kind::PublisherMismatch, {}, std::move(required_key), std::move(bundle_key));
}
BundleError BundleError::arch_mismatch(std::string bundle_arch, std::string expected_arch) {
  return mismatched(Kind::ArchMismatch, {}, std::move(expected_arch), std::move(bundle_arch));
}
BundleError BundleError::no_host_source_table(std::string arch) { return about(Kind::NoHostSourceTable, std::move(arch)); }
BundleError BundleError::bad_source_date_epoch(std::string value) {
  return about(Kind::BadSourceDateEpoch, std::move(value));
}
BundleError BundleError::identity_file_format(std::string detail) {
  return with_detail(Kind::IdentityFileFormat, std::move(detail));
}
BundleError BundleError::malformed_signature_field(std::string field, std::string reason) {
  BundleError e = about(Kind::MalformedSignatureField, std::move(field));
  e.detail = std::move(reason);
  return e;
}

// ---------------------------------------------------------------------------
// bundle.toml

namespace {

std::expected<std::string, std::string> required_string(const toml::table& t, std::string_view key,
                                                        std::string_view where) {
  auto s = tomlx::opt_string(t, key, where);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(tomlx::missing_field(key, where));
  return std::move(**s);
}

std::expected<BundleFile, std::string> read_bundle_file(const toml::table& t) {
  BundleFile f;
  VESK_TRY_ASSIGN(f.path, required_string(t, "path", "files"));
  VESK_TRY_ASSIGN(f.hash, required_string(t, "hash", "files"));
  auto size = tomlx::opt_u64(t, "size", "files");
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::unexpected(tomlx::missing_field("size", "files"));
  f.size = **size;
  return f;
}

// A TOML basic string holding `s`.
std::string toml_string(std::string_view s) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u00";
          out += DIGITS[b >> 4];
          out += DIGITS[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view text) {
  auto doc = tomlx::parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  BundleManifest m;
  VESK_TRY_ASSIGN(m.version, required_string(*doc, "version", ""));
  VESK_TRY_ASSIGN(m.arch, required_string(*doc, "arch", ""));
  VESK_TRY_ASSIGN(m.root_hash, required_string(*doc, "root_hash", ""));
  if (const toml::node* files = doc->get("files")) {
    const auto* arr = files->as_array();
    if (!arr) {
      return std::unexpected("invalid type: " + tomlx::type_name(*files) + ", expected a sequence for key `files`" +
                             tomlx::position(*files));
    }
    for (const auto& el : *arr) {
      const auto* t = el.as_table();
      if (!t) {
        return std::unexpected("invalid type: " + tomlx::type_name(el) + ", expected a table for key `files`" +
                               tomlx::position(el));
      }
      auto f = read_bundle_file(*t);
      if (!f) return std::unexpected(f.error());
      m.files.push_back(std::move(*f));
    }
  }
  auto produced_at = tomlx::opt_u64(*doc, "produced_at", "");
  if (!produced_at) return std::unexpected(produced_at.error());
  m.produced_at = produced_at->value_or(0);
  VESK_TRY_ASSIGN(m.publisher_hex, tomlx::opt_string(*doc, "publisher_hex", ""));
  VESK_TRY_ASSIGN(m.signature_hex, tomlx::opt_string(*doc, "signature_hex", ""));
  return m;
}

std::string bundle_manifest_toml(const BundleManifest& m) {
  std::string out;
  out += "version = " + toml_string(m.version) + "\n";
  out += "arch = " + toml_string(m.arch) + "\n";
  out += "root_hash = " + toml_string(m.root_hash) + "\n";
  out += "files = [\n";
  for (const auto& f : m.files) {
    out += "  { path = " + toml_string(f.path) + ", hash = " + toml_string(f.hash) +
           ", size = " + std::to_string(f.size) + " },\n";
  }
  out += "]\n";
  out += "produced_at = " + std::to_string(m.produced_at) + "\n";
  if (m.publisher_hex) out += "publisher_hex = " + toml_string(*m.publisher_hex) + "\n";
  if (m.signature_hex) out += "signature_hex = " + toml_string(*m.signature_hex) + "\n";
  return out;
}

std::string bundle_root_hash(std::span<const BundleFile> files) {
  std::vector<const BundleFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const BundleFile* a, const BundleFile* b) { return a->path < b->path; });
  Blake3 hasher;
  for (const BundleFile* f : sorted) {
    hasher.update(f->path.data(), f->path.size());
    hasher.update("\t", 1);
    hasher.update(f->hash.data(), f->hash.size());
    hasher.update("\n", 1);
  }
  return hasher.finalize_hex();
}

std::array<std::uint8_t, 32> bundle_signing_digest(std::string_view version, std::string_view root_hash) {
  Blake3 hasher;
  hasher.update(BUNDLE_SIGNATURE_LABEL.data(), BUNDLE_SIGNATURE_LABEL.size());
  hasher.update(version.data(), version.size());
  hasher.update(root_hash.data(), root_hash.size());
  return hasher.finalize();
}

// ---------------------------------------------------------------------------
// verify_bundle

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

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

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
  if (!is_valid_utf8(*bytes)) return std::unexpected(BundleError::io_text(EINVAL, "stream did not contain valid UTF-8"));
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
    if (auto err = hash_listed_files(dir_fd.get(), std::span(m.files).first(checked))) return std::unexpected(std::move(*err));
  }
  if (entry_failure) return std::unexpected(std::move(*entry_failure));
  for (const auto& f : m.files) record.erase(f.path);

  if (!record.empty()) return std::unexpected(BundleError::unlisted_file(*record.begin()));

  std::string computed_root = bundle_root_hash(m.files);
  if (computed_root != m.root_hash) return std::unexpected(BundleError::hash_mismatch(m.root_hash, computed_root));

  if (auto r = check_signature(m, options); !r) return std::unexpected(r.error());
  return std::move(m);
}

// ---------------------------------------------------------------------------
// Trust list and roots

std::optional<std::vector<std::string>> read_trusted_publishers(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  std::vector<std::string> keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_unicode_whitespace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

BundleRoots BundleRoots::from_process() {
  BundleRoots roots;
  roots.runtime_bundle_dir = env::raw("VESK_RUNTIME_BUNDLE_DIR");
  roots.trusted_publishers_file = env::raw("VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE");
  roots.xdg_data_home = env::raw("XDG_DATA_HOME");
  roots.home = env::raw("HOME");
  if (!roots.home || roots.home->empty()) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      roots.passwd_home = found->pw_dir;
    }
  }
  return roots;
}

std::expected<fs::path, BundleError> user_bundle_root(const BundleRoots& roots) {
  if (roots.runtime_bundle_dir && !roots.runtime_bundle_dir->empty()) return fs::path(*roots.runtime_bundle_dir);
  auto data = xdg::data_home_absolute_xdg(roots.xdg_data_home, roots.home, roots.passwd_home);
  if (!data) return std::unexpected(BundleError::no_data_dir());
  return *data / "vesk-runtime";
}

fs::path trusted_publishers_path(const BundleRoots& roots) {
  if (roots.trusted_publishers_file) return fs::path(*roots.trusted_publishers_file);
  return roots.default_trusted_publishers_file;
}

// ---------------------------------------------------------------------------
// System bundle immutability

namespace {

bool immutable_entry(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == 0;
}

}  // namespace

std::expected<void, BundleError> check_system_bundle_immutable(const fs::path& dir, const BundleManifest& manifest) {
  const auto failure = [] {
    return std::unexpected(BundleError::io_text(EACCES, "system runtime is not an immutable root-owned tree"));
  };
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return failure();
  for (fs::path p = absolute;; p = p.parent_path()) {
    if (!immutable_entry(p)) return failure();
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  if (!immutable_entry(dir / "bundle.toml")) return failure();
  std::unordered_set<std::string_view> checked_dirs;
  for (const auto& f : manifest.files) {
    if (!immutable_entry(dir / f.path)) return failure();
    std::string_view between = f.path;
    for (std::size_t slash; (slash = between.rfind('/')) != std::string_view::npos;) {
      between = between.substr(0, slash);
      if (!checked_dirs.insert(between).second) break;  // this one and those above it are done
      if (!immutable_entry(dir / between)) return failure();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

LaunchError to_launch_error(const fs::path& dir, const BundleError& err) {
  if (err.kind == BundleError::Kind::Unsigned) return LaunchError::runtime_unsigned(dir);
  return LaunchError::runtime_bad_signature(dir, err.message());
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Verifies candidate `dir` for a launch; system bundles are checked by size
// and for immutability, every other by content.
std::expected<RuntimeBundle, LaunchError> check_candidate(const fs::path& dir, std::string version, bool system,
                                                          const LaunchRequest& request, const BundleRoots& roots) {
  const fs::path trust_file = trusted_publishers_path(roots);
  BundleVerifyOptions options;
  if (request.require_runtime_publisher) {
    options.required_publisher = request.require_runtime_publisher;
  } else if (auto keys = read_trusted_publishers(trust_file); keys && keys->size() == 1) {
    options.required_publisher = keys->front();
  }
  options.require_signature = !request.allow_unsigned_runtime;
  options.hash_contents = !system;

  auto manifest = verify_bundle(dir, options);
  if (!manifest) return std::unexpected(to_launch_error(dir, manifest.error()));
  if (system) {
    if (auto r = check_system_bundle_immutable(dir, *manifest); !r) {
      return std::unexpected(to_launch_error(dir, r.error()));
    }
  }

  // Only a verified signature names a publisher: an unsigned bundle's
  // publisher_hex is a claim, so it never satisfies the trust list.
  if (auto keys = read_trusted_publishers(trust_file); keys && !keys->empty()) {
    const bool trusted =
        manifest->is_signed() && std::any_of(keys->begin(), keys->end(), [&](const std::string& k) {
          return ascii_iequals(*manifest->publisher_hex, k);
        });
    if (!trusted) {
      std::string who = manifest->is_signed() ? *manifest->publisher_hex : "<none>";
      return std::unexpected(LaunchError::runtime_bad_signature(dir, "publisher " + who + " not in trust list"));
    }
  }
  return RuntimeBundle{dir, std::move(version)};
}

}  // namespace

std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request,
                                                                                const BundleRoots& roots) {
  using Result = std::expected<std::optional<RuntimeBundle>, LaunchError>;
  const auto wrap = [](std::expected<RuntimeBundle, LaunchError> r) -> Result {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<RuntimeBundle>{std::move(*r)};
  };

  if (request.runtime_override) {
    std::string version = "1";
    if (manifest.runtime) {
      if (std::size_t slash = manifest.runtime->find('/'); slash != std::string::npos) {
        version = manifest.runtime->substr(slash + 1);
      }
    }
    return wrap(check_candidate(*request.runtime_override, std::move(version), false, request, roots));
  }

  if (!manifest.runtime) return std::optional<RuntimeBundle>{};
  const std::string& runtime = *manifest.runtime;
  const std::size_t slash = runtime.find('/');
  if (slash == std::string::npos) return std::unexpected(LaunchError::runtime_malformed(runtime));
  const std::string version = runtime.substr(slash + 1);

  std::vector<fs::path> candidates;
  if (auto user_root = user_bundle_root(roots)) candidates.push_back(*user_root / version);
  const fs::path system_candidate = roots.system_root / version;
  candidates.push_back(system_candidate);

  for (const auto& candidate : candidates) {
    if (metadata_readable(candidate / "bundle.toml")) {
      return wrap(check_candidate(candidate, version, candidate == system_candidate, request, roots));
    }
  }

  if (request.allow_missing_runtime) {
    log::warn("launcher::run", "manifest declares runtime `" + runtime +
                                   "` but no bundle found; continuing with --minimal-libs=" +
                                   (request.minimal_libs ? "true" : "false") + " (allow_missing_runtime=on)");
    return std::optional<RuntimeBundle>{};
  }
  return std::unexpected(LaunchError::runtime_not_found(runtime, candidates));
}

std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request) {
  return resolve_runtime_bundle(manifest, request, BundleRoots::from_process());
}

}  // namespace vesk::runtime
