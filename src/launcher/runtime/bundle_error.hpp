// BundleError: every way a runtime bundle can fail verification, and the
// producer-only failures of building and signing one, with their texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::runtime {

// Everything that can go wrong with a bundle, when verifying it or (the
// producer-only kinds) when building and signing one. Each kind fills the
// fields its text names; the others stay empty.
struct BundleError {
  enum class Kind {
    Io,
    NoSources,  // producer only: none of the host's library sources exist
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
    NoHostSourceTable,   // producer only: no architecture name for this build
    BadSourceDateEpoch,  // producer only
    IdentityFileFormat,  // producer only: the signing-key file does not hold a key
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

}  // namespace vesk::runtime
