#include "identity/secure.hpp"

#include "identity/record.hpp"
#include "identity/secret_provider.hpp"
#include "identity/signing_identity.hpp"
#include "identity/store.hpp"

namespace vesk::identity {

namespace fs = std::filesystem;

namespace {

// A record that does not parse or a secret that does not fit its record is
// reported the way the launch reports an identity it cannot load; read and
// provider failures keep their own text.
IoError record_fault(const IdentityError& e) {
  if (e.kind() == IdentityError::Kind::ReadFailed) return e.to_io_error();
  return IoError::wrapping("service connection failed", e.to_io_error());
}
IoError build_fault(const BuildError& e) {
  if (const auto* id = std::get_if<IdentityError>(&e)) return record_fault(*id);
  return IoError::wrapping("service connection failed", std::get<IoError>(e));
}

std::expected<bool, IoError> move_secret(SecretProvider& provider, const fs::path& path) {
  auto record = read_record(path);
  if (!record) return std::unexpected(record_fault(record.error()));
  const SerializableIdentity& r = record->threshold_identity;
  // The inline secret must build (right length, matching key, valid share)
  // before it is moved anywhere.
  if (auto built = build_signing_identity(*record, r.secret_bytes.span()); !built) {
    return std::unexpected(build_fault(built.error()));
  }
  // A record without key material (describe only) has nothing to move: it
  // stays as it is.
  if (r.secret_bytes.empty()) return provider.is_file_fallback();

  const std::string locator = public_key_hex(r.group_public_key);
  auto stored = provider.store(locator, r.secret_bytes.span());
  if (!stored) return std::unexpected(stored.error());

  IdentityRecord secured = *record;
  secured.schema_version = 2;
  secured.threshold_identity.secret_bytes.clear();
  secured.secret_ref = SecretReference{std::string(provider.backend_name()), locator};
  const SecretBuffer bytes = serialize_record(secured);
  if (auto written = write_atomically(path, bytes.span()); !written) {
    // Only an entry this move created is ours to take back.
    if (*stored == StoreOutcome::Created) (void)provider.remove(locator);
    return std::unexpected(written.error());
  }
  return provider.is_file_fallback();
}

}  // namespace

std::expected<bool, IoError> secure_identity(const fs::path& root, std::string_view id,
                                             const std::optional<std::string>& path_value) {
  auto lock = acquire_lifecycle_lock(root);
  if (!lock) return std::unexpected(lock.error());
  if (auto valid = validate_id(id); !valid) return std::unexpected(valid.error());
  const fs::path path = record_path(root, id);

  auto record = read_record(path);
  if (!record) return std::unexpected(record_fault(record.error()));

  if (record->schema_version == 2) {
    if (!record->secret_ref) {
      return std::unexpected(IoError(IoKind::InvalidData, "secured identity has no secret reference"));
    }
    auto provider = provider_for_backend(root, *record->secret_ref, path_value);
    if (!provider) return std::unexpected(provider.error());
    auto secret = (*provider)->load(record->secret_ref->locator);
    if (!secret) return std::unexpected(secret.error());
    if (auto built = build_signing_identity(*record, secret->span()); !built) {
      return std::unexpected(build_fault(built.error()));
    }
    return (*provider)->is_file_fallback();
  }

  auto provider = default_provider(root, path_value);
  auto moved = move_secret(*provider, path);
  if (moved || provider->is_file_fallback()) return moved;
  FileSecretProvider fallback(root / "secrets");
  return move_secret(fallback, path);
}

}  // namespace vesk::identity
