// Producing runtime bundles: walk, hash, sign, write.
#include "launcher/runtime/bundle_writer.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "common/hex.hpp"
#include "common/sodium_init.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;

namespace {

// Recursively appends every regular file below `dir` to `out`, with `prefix` giving its path
// relative to the bundle root. Hash and size are left empty for make_bundle_manifest to fill. Any
// error ends the walk at once, so `out` may hold a partial list on failure.
std::expected<void, BundleError> list_payload(const fs::path& dir, const std::string& prefix,
                                              std::vector<BundleFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(BundleError::io(ec.value()));
  // increment with an error code sets `ec` instead of throwing; the check at the top of each pass
  // and the one after the loop catch a failed step.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(BundleError::io(ec.value()));
    // Paths are joined with "/" through the prefix, e.g. prefix "lib/" and file "libc.so.6" give
    // "lib/libc.so.6".
    std::string rel = prefix + it->path().filename().native();
    if (!is_valid_utf8(rel)) {
      return std::unexpected(BundleError::io_text(EINVAL, "payload path is not valid UTF-8: " + utf8_lossy(rel)));
    }
    // symlink_status does not follow links, so a symbolic link reaches the not-regular branch and
    // fails the walk instead of being hashed through.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(BundleError::io(ec.value()));
    if (status.type() == fs::file_type::directory) {
      if (auto r = list_payload(it->path(), rel + "/", out); !r) return r;
    } else if (status.type() != fs::file_type::regular) {
      return std::unexpected(BundleError::not_regular_file(rel));
    } else if (rel != "bundle.toml") {
      out.push_back(BundleFile{std::move(rel), "", 0});
    }
  }
  if (ec) return std::unexpected(BundleError::io(ec.value()));
  return {};
}

}  // namespace

std::expected<BundleManifest, BundleError> make_bundle_manifest(const fs::path& dir, std::string version,
                                                                std::string arch, std::uint64_t produced_at) {
  BundleManifest m;
  m.version = std::move(version);
  m.arch = std::move(arch);
  m.produced_at = produced_at;
  if (auto r = list_payload(dir, "", m.files); !r) return std::unexpected(r.error());
  // Sorting by the byte order of the relative path makes the file list, and so the root hash,
  // independent of directory iteration order.
  std::sort(m.files.begin(), m.files.end(), [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  for (auto& f : m.files) {
    // O_NOFOLLOW makes open fail if the entry has become a link since listing, and fstat and
    // hashing share this descriptor, so size and digest describe the same file.
    UniqueFd fd(::open((dir / f.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(BundleError::io(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(BundleError::io(errno));
    auto digest = blake3_file(fd.get());
    if (!digest) return std::unexpected(BundleError::io(digest.error()));
    f.hash = hex_encode(*digest);
    f.size = static_cast<std::uint64_t>(st.st_size);
  }
  // Computed only after every entry has its hash and size, since the root hash is derived from the
  // whole sorted list.
  m.root_hash = bundle_root_hash(m.files);
  return m;
}

std::expected<void, BundleError> sign_bundle_manifest(BundleManifest& manifest,
                                                      std::span<const std::uint8_t, 32> seed) {
  // libsodium has to be initialised before any signing call; on failure the manifest fields are
  // left untouched.
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(BundleError::io_text(0, ready.error()));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key pair is derived deterministically from the seed, so one seed always yields the same
  // publisher key.
  crypto_sign_seed_keypair(pk, sk, seed.data());
  auto digest = bundle_signing_digest(manifest.version, manifest.root_hash);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), sk);
  // Only the secret key is wiped; the public key and the signature go into the manifest as hex.
  sodium_memzero(sk, sizeof sk);
  manifest.publisher_hex = hex_encode(pk);
  manifest.signature_hex = hex_encode(sig);
  return {};
}

std::expected<void, BundleError> write_bundle_manifest(const fs::path& dir, const BundleManifest& manifest) {
  // Mode 0644 has no group- or other-write bits, which is what check_system_bundle_immutable
  // requires of bundle.toml in a system bundle.
  auto written = write_file_atomically(dir / "bundle.toml", bundle_manifest_toml(manifest), 0644);
  if (!written) return std::unexpected(BundleError::io_text(written.error().err, written.error().message()));
  return {};
}

// Chosen at compile time from the target macros, so the result is the architecture this launcher
// was built for.
std::expected<std::string, BundleError> host_bundle_arch() {
#if defined(__x86_64__)
  return std::string("x86_64");
#elif defined(__aarch64__)
  return std::string("aarch64");
#else
  return std::unexpected(BundleError::no_host_source_table("unknown"));
#endif
}

}  // namespace vesk::runtime
