// Reading and writing `bundle.toml`, the root hash and the signed digest;
// see bundle_manifest.hpp.
#include "launcher/runtime/bundle_manifest.hpp"

#include <algorithm>
#include <filesystem>

#include "common/blake3.hpp"
#include "common/hex.hpp"
#include "common/toml.hpp"
#include "common/try.hpp"

namespace vesk::runtime {

namespace fs = std::filesystem;

namespace {

// The result of opt_string has two layers. An outer error, such as a value of the wrong type, is
// passed on unchanged. An empty inner value means the key is absent, which becomes a missing-field
// error. `where` names the table in that message; top-level keys pass "".
std::expected<std::string, std::string> required_string(const toml::table& t, std::string_view key,
                                                        std::string_view where) {
  auto s = tomlx::opt_string(t, key, where);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(tomlx::missing_field(key, where));
  return std::move(**s);
}

// All three keys are required and read in the order path, hash, size, so the first one missing is
// the one reported. `size` goes through the same two-layer check, using the unsigned 64-bit
// reader. No format checks are made on path or hash here.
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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The unsigned copy `b` is used here so that bytes of 0x80 and above, which are negative
        // as a signed char, are not taken for control bytes.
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

// `version`, `arch` and `root_hash` are required, checked in that order. `files`, `produced_at`
// and the two signature fields may be absent. A `files` value that is present must be an array
// whose every element is a table; an error names the wrong type and its position.
std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view text) {
  auto doc = tomlx::parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  BundleManifest m;
  VESK_TRY_ASSIGN(m.version, required_string(*doc, "version", ""));
  VESK_TRY_ASSIGN(m.arch, required_string(*doc, "arch", ""));
  VESK_TRY_ASSIGN(m.root_hash, required_string(*doc, "root_hash", ""));
  // An absent `files` key leaves the list empty instead of failing.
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
  // An absent `produced_at` reads as 0, the same as the struct default.
  m.produced_at = produced_at->value_or(0);
  VESK_TRY_ASSIGN(m.publisher_hex, tomlx::opt_string(*doc, "publisher_hex", ""));
  VESK_TRY_ASSIGN(m.signature_hex, tomlx::opt_string(*doc, "signature_hex", ""));
  return m;
}

// Each file is written as an inline table followed by a trailing comma, so an empty list becomes
// "files = [" and "]" on separate lines. The signature lines are written only when their fields
// are set.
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

// Pointers are sorted instead of copies of the entries. std::string comparison orders by unsigned
// byte value, so the input order never changes the result. For example, entries "lib/b" and
// "lib/a" hash as "lib/a\t<hash>\nlib/b\t<hash>\n". Duplicate paths are each hashed.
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

// The label is all 22 bytes, including its final zero byte. `version` and `root_hash` follow with
// no separator between them.
std::array<std::uint8_t, 32> bundle_signing_digest(std::string_view version, std::string_view root_hash) {
  Blake3 hasher;
  hasher.update(BUNDLE_SIGNATURE_LABEL.data(), BUNDLE_SIGNATURE_LABEL.size());
  hasher.update(version.data(), version.size());
  hasher.update(root_hash.data(), root_hash.size());
  return hasher.finalize();
}

}  // namespace vesk::runtime
