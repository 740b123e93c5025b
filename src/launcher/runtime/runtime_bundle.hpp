// Runtime bundles: a directory with a `lib/` payload and a signed
// `bundle.toml` listing every payload file with its size and BLAKE3 hash.
// This module verifies a bundle (file list, hashes or sizes, root hash,
// Ed25519 signature, publisher) and resolves the bundle a manifest names
// (user root before system root, the override, the missing-runtime fallback,
// the immutability check of system bundles and the publisher trust list).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_error.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/manifest.hpp"

namespace vesk::runtime {

// Domain-separation label of the signed digest: "vesk-runtime-bundle-1" and one zero byte.
inline constexpr std::string_view BUNDLE_SIGNATURE_LABEL{"vesk-runtime-bundle-1\0", 22};

inline constexpr const char* SYSTEM_BUNDLE_ROOT = "/usr/lib/vesk-runtime";
inline constexpr const char* DEFAULT_TRUSTED_PUBLISHERS_FILE = "/etc/vesk/runtime-bundle-trusted-publishers.txt";

// One payload file of `bundle.toml`.
struct BundleFile {
  std::string path;  // relative to the bundle directory, "/"-separated
  std::string hash;  // 64 lower-case hex digits of the content's BLAKE3 hash
  std::uint64_t size = 0;
};

// The parsed `bundle.toml`.
struct BundleManifest {
  std::string version;
  std::string arch;
  std::string root_hash;
  std::vector<BundleFile> files;
  std::uint64_t produced_at = 0;
  std::optional<std::string> publisher_hex;
  std::optional<std::string> signature_hex;

  // Both signature fields are present.
  bool is_signed() const { return publisher_hex.has_value() && signature_hex.has_value(); }
};

struct BundleVerifyOptions {
  std::optional<std::string> required_publisher;  // hex key; compared ASCII case-insensitively
  std::optional<std::string> expected_arch;
  bool require_signature = true;
  bool hash_contents = true;  // false: compare sizes only
};

// Everything that can go wrong with a bundle, when verifying it or (the
// producer-only kinds) when building and signing one. Each kind fills the
// fields its text names; the others stay empty.
struct BundleError {
  enum class Kind {
    Io,
    NoSources,            // producer only: none of the host's library sources exist
    ManifestNotFound,
    ManifestParse,
    HashMismatch,
    MissingFile,
    UnlistedFile,
    InvalidPath,
    NotRegularFile,
    SizeMismatch,
    NoDataDir,
    Unsigned,
    BadSignature,
    PublisherMismatch,
    ArchMismatch,
    NoHostSourceTable,    // producer only: no architecture name for this build
    BadSourceDateEpoch,   // producer only
    IdentityFileFormat,   // producer only: the signing-key file does not hold a key
    MalformedSignatureField,
  };

  Kind kind;
  // The path, field or architecture the error is about.
  std::string subject;
  // What was expected and what was found (hashes, sizes, keys, architectures).
  std::string expected;
  std::string actual;
  // Free text: the system error, the reader's message, the reason.
  std::string detail;
  // Io only: the errno value behind it (0 for none).
  int os_error = 0;

  std::string message() const;

  // Io with the system error text of `err`.
  static BundleError io(int err);
  // Io with its own text, of the kind `err` (e.g. EACCES).
  static BundleError io_text(int err, std::string text);
  static BundleError no_sources(const std::vector<std::filesystem::path>& checked);
  static BundleError manifest_not_found(const std::filesystem::path& bundle_toml);
  static BundleError manifest_parse(std::string reader_message);
  static BundleError hash_mismatch(std::string expected, std::string computed);
  static BundleError missing_file(std::string listed_path);
  static BundleError unlisted_file(std::string relative_path);
  static BundleError invalid_path(std::string listed_path);
  static BundleError not_regular_file(std::string listed_path);
  static BundleError size_mismatch(std::string listed_path, std::uint64_t expected, std::uint64_t actual);
  static BundleError no_data_dir();
  static BundleError unsigned_bundle();
  static BundleError bad_signature();
  static BundleError publisher_mismatch(std::string bundle_key, std::string required_key);
  static BundleError arch_mismatch(std::string bundle_arch, std::string expected_arch);
  static BundleError no_host_source_table(std::string arch);
  static BundleError bad_source_date_epoch(std::string value);
  static BundleError identity_file_format(std::string detail);
  static BundleError malformed_signature_field(std::string field, std::string reason);
};

// Parses the text of a `bundle.toml`; the error is the ManifestParse text's detail.
std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view text);

// The text of `manifest` as a `bundle.toml`, keys in their declared order.
std::string bundle_manifest_toml(const BundleManifest& manifest);

// The root hash over `files`: sorted by path (byte order), BLAKE3 of
// "path\thash\n" for each, as 64 lower-case hex digits.
std::string bundle_root_hash(std::span<const BundleFile> files);

// The 32-byte digest a publisher signs: BLAKE3 of the label, `version` and `root_hash`.
std::array<std::uint8_t, 32> bundle_signing_digest(std::string_view version, std::string_view root_hash);

// Verifies the bundle in `dir` under `options`; returns its parsed manifest or
// the first failure in the fixed check order (manifest, arch, payload walk,
// listed files in file order, unlisted files, root hash, signature, publisher,
// unsigned). Listed files are hashed on several threads when there are many.
std::expected<BundleManifest, BundleError> verify_bundle(const std::filesystem::path& dir,
                                                         const BundleVerifyOptions& options);

// The keys of the trusted publishers file at `path` (trimmed lines, without
// empty and "#" lines); nothing when it is missing, unreadable or not UTF-8.
std::optional<std::vector<std::string>> read_trusted_publishers(const std::filesystem::path& path);

// A verified bundle: its directory on the host and the version used for the
// mount point /usr/lib/vesk-runtime/<version>.
struct RuntimeBundle {
  std::filesystem::path dir;
  std::string version;
};

// Where bundles and the trust list are looked for. Environment values are raw
// bytes when set; production fills this with from_process().
struct BundleRoots {
  std::optional<std::string> runtime_bundle_dir;       // VESK_RUNTIME_BUNDLE_DIR
  std::optional<std::string> trusted_publishers_file;  // VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE
  std::optional<std::string> xdg_data_home;            // XDG_DATA_HOME
  std::optional<std::string> home;                     // HOME
  std::optional<std::string> passwd_home;              // the current user's password-database home
  std::filesystem::path system_root = SYSTEM_BUNDLE_ROOT;
  std::filesystem::path default_trusted_publishers_file = DEFAULT_TRUSTED_PUBLISHERS_FILE;

  static BundleRoots from_process();
};

// The user bundle root: VESK_RUNTIME_BUNDLE_DIR when non-empty, else the data
// directory joined with "vesk-runtime"; NoDataDir when there is no data directory.
std::expected<std::filesystem::path, BundleError> user_bundle_root(const BundleRoots& roots);

// The trusted publishers file: VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE when set, else the default.
std::filesystem::path trusted_publishers_path(const BundleRoots& roots);

// Immutability of the system bundle `dir` whose manifest is `manifest`: the
// directory and its ancestors, `bundle.toml`, every listed file and the
// directories between it and `dir` are no symbolic links, not group- or
// other-writable, and owned by root.
std::expected<void, BundleError> check_system_bundle_immutable(const std::filesystem::path& dir,
                                                               const BundleManifest& manifest);

// The bundle of one launch: nothing when the manifest names no runtime (or it
// is missing and `allow_missing_runtime` is set, with a WARN event), else the
// verified bundle; failures are the runtime launch errors.
std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request,
                                                                                const BundleRoots& roots);
// The same with the process environment and the platform paths.
std::expected<std::optional<RuntimeBundle>, LaunchError> resolve_runtime_bundle(const package::Manifest& manifest,
                                                                                const LaunchRequest& request);

}  // namespace vesk::runtime
