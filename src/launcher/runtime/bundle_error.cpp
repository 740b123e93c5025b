// The texts of bundle errors; see bundle_error.hpp.
#include "launcher/runtime/bundle_error.hpp"

#include <vector>

#include "common/quote.hpp"
#include "common/sys_error.hpp"
#include "common/utf8.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;

// Builds the text from `kind` alone, reading only the fields that the matching factory below
// fills. For example, size_mismatch("lib/a.so", 10, 12) gives "file size mismatch for lib/a.so:
// expected 10, got 12". `os_error` never appears in any text; callers that need it read the field
// directly.
std::string BundleError::message() const {
  switch (kind) {
    case Kind::Io:
      return "i/o: " + detail;
    case Kind::NoSources:
      return "no bundle sources found — checked " + subject;
    case Kind::ManifestNotFound:
      return "bundle.toml not found at " + subject;
    case Kind::ManifestParse:
      return "bundle.toml parse error: " + detail;
    case Kind::HashMismatch:
      return "hash mismatch: expected " + expected + " in bundle.toml, computed " + actual;
    case Kind::MissingFile:
      return "file listed in bundle.toml is missing from the payload: " + subject;
    case Kind::UnlistedFile:
      return "file present in payload but not listed in bundle.toml: " + subject;
    case Kind::InvalidPath:
      return "invalid payload path in bundle.toml: " + subject;
    case Kind::NotRegularFile:
      return "payload entry is not a regular file: " + subject;
    case Kind::SizeMismatch:
      return "file size mismatch for " + subject + ": expected " + expected + ", got " + actual;
    case Kind::NoDataDir:
      return "home / data-dir not resolvable — set XDG_DATA_HOME or HOME";
    case Kind::Unsigned:
      return "bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)";
    case Kind::BadSignature:
      return "bundle signature does not verify against embedded publisher";
    case Kind::PublisherMismatch:
      return "bundle publisher " + actual + " does not match required " + expected;
    case Kind::ArchMismatch:
      return "bundle arch " + actual + " does not match host arch " + expected;
    case Kind::NoHostSourceTable:
      return "no host source table for arch " + subject + " — supported: x86_64, aarch64";
    case Kind::BadSourceDateEpoch:
      return "SOURCE_DATE_EPOCH must be an unsigned unix timestamp: " + subject;
    case Kind::IdentityFileFormat:
      return "identity file: " + detail;
    case Kind::MalformedSignatureField:
      return "bundle signature field " + subject + " is malformed: " + detail;
  }
  // Reached only when `kind` holds a value that matches none of the listed enumerators; it yields
  // an empty message rather than falling off the end of the function.
  return "";
}

namespace {

// Fills only `subject`. The strings `expected`, `actual` and `detail` stay empty and `os_error`
// stays 0. It serves kinds whose text names a path, field or architecture, and also the fixed-text
// kinds, which pass an empty subject.
BundleError about(BundleError::Kind kind, std::string subject) {
  BundleError e{.kind = kind, .subject = std::move(subject), .expected = {}, .actual = {}, .detail = {}, .os_error = 0};
  return e;
}

// Fills only `detail` and `os_error`. The default of 0 means only the Io factories record an errno
// value.
BundleError with_detail(BundleError::Kind kind, std::string detail, int os_error = 0) {
  BundleError e{
      .kind = kind, .subject = {}, .expected = {}, .actual = {}, .detail = std::move(detail), .os_error = os_error};
  return e;
}

// Fills `expected` and `actual`, plus `subject` when the text names one; size_mismatch passes one
// and the other callers pass {}.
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

// The detail is the system's text for `err`, and the raw number is kept in `os_error`.
BundleError BundleError::io(int err) {
  return with_detail(Kind::Io, sys_error_text(err), err);
}
BundleError BundleError::io_text(int err, std::string text) {
  return with_detail(Kind::Io, std::move(text), err);
}
// Each checked path is converted with display_path, and quote_list joins the results into the
// single subject the text shows after "checked".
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
// The computed hash goes into `actual`, so the text shows the bundle.toml value first and the
// computed one second.
BundleError BundleError::hash_mismatch(std::string expected, std::string computed) {
  return mismatched(Kind::HashMismatch, {}, std::move(expected), std::move(computed));
}
BundleError BundleError::missing_file(std::string listed_path) {
  return about(Kind::MissingFile, std::move(listed_path));
}
BundleError BundleError::unlisted_file(std::string relative_path) {
  return about(Kind::UnlistedFile, std::move(relative_path));
}
BundleError BundleError::invalid_path(std::string listed_path) {
  return about(Kind::InvalidPath, std::move(listed_path));
}
BundleError BundleError::not_regular_file(std::string listed_path) {
  return about(Kind::NotRegularFile, std::move(listed_path));
}
// Sizes are turned into decimal text with to_string, so 4096 appears as "4096" in the message.
BundleError BundleError::size_mismatch(std::string listed_path, std::uint64_t expected, std::uint64_t actual) {
  return mismatched(Kind::SizeMismatch, std::move(listed_path), std::to_string(expected), std::to_string(actual));
}
// Fixed-text kinds take no subject, so an empty one is passed.
BundleError BundleError::no_data_dir() {
  return about(Kind::NoDataDir, {});
}
BundleError BundleError::unsigned_bundle() {
  return about(Kind::Unsigned, {});
}
BundleError BundleError::bad_signature() {
  return about(Kind::BadSignature, {});
}
// The parameter order is the reverse of the field order: `bundle_key` becomes `actual` and
// `required_key` becomes `expected`. The text therefore reads "bundle publisher <bundle_key> does
// not match required <required_key>".
BundleError BundleError::publisher_mismatch(std::string bundle_key, std::string required_key) {
  return mismatched(Kind::PublisherMismatch, {}, std::move(required_key), std::move(bundle_key));
}
// As with the publisher, the bundle's value goes to `actual` and the host's value goes to
// `expected`.
BundleError BundleError::arch_mismatch(std::string bundle_arch, std::string expected_arch) {
  return mismatched(Kind::ArchMismatch, {}, std::move(expected_arch), std::move(bundle_arch));
}
BundleError BundleError::no_host_source_table(std::string arch) {
  return about(Kind::NoHostSourceTable, std::move(arch));
}
BundleError BundleError::bad_source_date_epoch(std::string value) {
  return about(Kind::BadSourceDateEpoch, std::move(value));
}
BundleError BundleError::identity_file_format(std::string detail) {
  return with_detail(Kind::IdentityFileFormat, std::move(detail));
}
// This is the only kind that needs both `subject` and `detail`, which none of the helpers fills
// together. So it starts from about() and then sets the reason. For example, ("signature_hex",
// "expected 64 bytes, got 10") reads "bundle signature field signature_hex is malformed: expected
// 64 bytes, got 10".
BundleError BundleError::malformed_signature_field(std::string field, std::string reason) {
  BundleError e = about(Kind::MalformedSignatureField, std::move(field));
  e.detail = std::move(reason);
  return e;
}

}  // namespace vesk::runtime
