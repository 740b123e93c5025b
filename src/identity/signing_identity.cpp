/*
 * Builds an in-memory signing identity from an identity record plus a secret, loads a record from
 * disk, signs with the loaded key and renders the describe JSON. load_signing_identity reads the
 * record and picks where the secret comes from: inline bytes for version 1, nothing for a
 * describe-only record, or the provider the record's secret reference names. It then passes the
 * record and secret to build_signing_identity. That function checks the secret against the
 * record's public key and share parameters and chooses the variant form. sign_message and
 * describe_json only read the form and the copied record fields.
 */
#include "identity/signing_identity.hpp"

#include <sodium.h>

#include <cstring>

#include "common/quote.hpp"
#include "common/sodium_init.hpp"
#include "identity/secret_provider.hpp"

namespace vesk::identity {

// Goes by the loaded form, not the record's flag: a single-device record built without its seed is
// VerifyOnly, so this returns false.
bool SigningIdentity::holds_single_device_key() const {
  return std::holds_alternative<SingleDeviceKey>(form);
}

// Both alternatives expose message(), so one generic lambda serves IdentityError and IoError
// alike.
std::string build_error_text(const BuildError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

// An IdentityError becomes an IoError through to_io_error; an IoError is returned unchanged.
IoError build_error_io(const BuildError& e) {
  if (const auto* id = std::get_if<IdentityError>(&e)) return id->to_io_error();
  return std::get<IoError>(e);
}

// The descriptive fields are copied first, so every successful form, VerifyOnly included, carries
// them.
std::expected<SigningIdentity, BuildError> build_signing_identity(const IdentityRecord& record,
                                                                  std::span<const std::uint8_t> secret) {
  const SerializableIdentity& r = record.threshold_identity;
  SigningIdentity id;
  id.display_name = record.display_name;
  id.avatar_color = record.avatar_color;
  id.group_public_key = r.group_public_key;
  id.threshold = r.threshold;
  id.total_shares = r.total_shares;
  id.share_index = r.share_index;

  if (r.single_device) {
    if (secret.empty()) {
      // A single-device identity without its key: it can describe, not sign.
      id.form = VerifyOnly{};
      return id;
    }
    // The seed must be exactly crypto_sign_SEEDBYTES (32) bytes; a 64-byte expanded key, for
    // example, is rejected with its length 64.
    if (secret.size() != crypto_sign_SEEDBYTES) return std::unexpected(IdentityError::bad_secret_length(secret.size()));
    // libsodium must be initialised before deriving a key pair; its failure text becomes an Other
    // IoError, not an IdentityError.
    if (auto ready = ensure_sodium(); !ready) return std::unexpected(IoError(IoKind::Other, ready.error()));
    // expanded starts as a buffer of crypto_sign_SECRETKEYBYTES (64) that crypto_sign_seed_keypair
    // fills on the next line.
    SingleDeviceKey key{SecretBuffer::copy_of(secret), SecretBuffer(crypto_sign_SECRETKEYBYTES)};
    PublicKey derived{};
    crypto_sign_seed_keypair(derived.data(), key.expanded.data(), key.seed.data());
    // A seed belonging to another key derives a different public key and fails with both keys
    // named.
    if (derived != r.group_public_key) {
      return std::unexpected(IdentityError::public_key_mismatch(derived, r.group_public_key));
    }
    id.form = std::move(key);
    return id;
  }

  // A threshold record with no secret may only describe itself when it is 1-of-1 at share index 0;
  // a 2-of-3 record without a secret needs a host secret provider.
  if (secret.empty()) {
    if (r.threshold == 1 && r.total_shares == 1 && r.share_index == 0) {
      id.form = VerifyOnly{};
      return id;
    }
    return std::unexpected(IdentityError::needs_host_secret_provider());
  }

  if (auto ready = ensure_sodium(); !ready) return std::unexpected(IoError(IoKind::Other, ready.error()));
  // The envelope is parsed against the record's total_shares, and the parser's text is appended to
  // the rejection message.
  auto share = frost::parse_device_share_envelope(secret, r.total_shares);
  if (!share) {
    return std::unexpected(IoError(IoKind::InvalidData, "threshold device share rejected: " + share.error()));
  }
  // The group key, min_signers against threshold, and the share index must all agree; any mismatch
  // is reported as a public key mismatch, even when only the threshold or the index differs.
  if (share->key_package.group_verifying_key != r.group_public_key || share->key_package.min_signers != r.threshold ||
      share->share_index != r.share_index) {
    return std::unexpected(
        IdentityError::public_key_mismatch(share->key_package.group_verifying_key, r.group_public_key));
  }
  id.form = ThresholdShare{std::move(share->key_package), std::move(share->public_key_package)};
  return id;
}

std::expected<SigningIdentity, BuildError> load_signing_identity(const std::filesystem::path& path,
                                                                 const std::optional<std::string>& path_value) {
  // Read and parse failures of the record are returned unchanged as the IdentityError alternative.
  auto record = read_record(path);
  if (!record) return std::unexpected(record.error());
  const SerializableIdentity& r = record->threshold_identity;
  // Version 1 keeps its secret inline, so no provider is consulted.
  if (record->schema_version == 1) return build_signing_identity(*record, r.secret_bytes.span());

  // For any other version, only a 1-of-1 threshold record at index 0 with neither inline bytes nor
  // a secret reference loads without a provider.
  const bool verify_only = !r.single_device && r.secret_bytes.empty() && !record->secret_ref && r.threshold == 1 &&
                           r.total_shares == 1 && r.share_index == 0;
  if (verify_only) return build_signing_identity(*record, {});
  // Every other record lacking a reference has no way to reach its secret.
  if (!record->secret_ref) return std::unexpected(IdentityError::needs_host_secret_provider());

  // Provider lookup and load failures are wrapped as read_failed IdentityErrors, so callers see
  // them as a failed read of the identity.
  auto read_failed = [](IoError e) { return std::unexpected(IdentityError::read_failed(std::move(e))); };
  if (!path.has_parent_path()) return read_failed(IoError(IoKind::InvalidInput, "identity path has no parent"));
  // The provider is resolved against the directory that holds the record, i.e. the store root.
  auto provider = provider_for_backend(path.parent_path(), *record->secret_ref, path_value);
  if (!provider) return read_failed(provider.error());
  auto secret = (*provider)->load(record->secret_ref->locator);
  if (!secret) return read_failed(secret.error());
  return build_signing_identity(*record, secret->span());
}

std::expected<Signature, IoError> sign_message(const SigningIdentity& identity, std::span<const std::uint8_t> message) {
  struct Visitor {
    std::span<const std::uint8_t> message;
    std::expected<Signature, IoError> operator()(const SingleDeviceKey& key) const {
      Signature sig{};
      // Signs with the 64-byte expanded key; a nonzero libsodium return becomes an Other error.
      if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.expanded.data()) != 0) {
        return std::unexpected(IoError(IoKind::Other, "signature operation failed"));
      }
      return sig;
    }
    std::expected<Signature, IoError> operator()(const VerifyOnly&) const {
      return std::unexpected(IoError(IoKind::Unsupported, "threshold signing requires the multi-device orchestrator"));
    }
    std::expected<Signature, IoError> operator()(const ThresholdShare&) const {
      return std::unexpected(IoError(IoKind::WouldBlock, "threshold signature requires a confirmed broker quorum"));
    }
    std::expected<Signature, IoError> operator()(const BrokerBacked&) const {
      return std::unexpected(IoError(IoKind::PermissionDenied, "refusing to chain identity brokers"));
    }
  };
  // Each of the four forms has its own overload, so only SingleDeviceKey produces a signature.
  return std::visit(Visitor{message}, identity.form);
}

namespace {

// Writes bytes as a JSON array of decimal numbers, e.g. {1, 255} becomes "[1,255]".
void append_bytes(std::string& out, std::span<const std::uint8_t> b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  out += ']';
}

}  // namespace

// Fields are emitted in a fixed order; the name goes through append_json_string, while the colour
// and key become number arrays.
std::string describe_json(const SigningIdentity& id) {
  std::string out = "{\"display_name\":";
  append_json_string(out, id.display_name);
  out += ",\"avatar_color\":";
  append_bytes(out, id.avatar_color);
  out += ",\"group_public_key\":";
  append_bytes(out, id.group_public_key);
  out += ",\"threshold\":" + std::to_string(id.threshold);
  out += ",\"total_shares\":" + std::to_string(id.total_shares);
  out += ",\"share_index\":" + std::to_string(id.share_index);
  out += ",\"single_device\":";
  // Reports the loaded key, not the record flag: a seedless single-device record is written as
  // false.
  out += id.holds_single_device_key() ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace vesk::identity
