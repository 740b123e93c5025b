// Identity records: JSON from the user's store. What parses is written
// back and must parse again; then the identity is built from its inline
// secret as loading a version-1 record does (the device-share envelope of a
// threshold record included).
#include "fuzz/fuzz_support.hpp"
#include "identity/record.hpp"
#include "identity/signing_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto record = identity::parse_record(fuzz::as_text(data, size));
  if (!record) return 0;
  const identity::SecretBuffer written = identity::serialize_record(*record);
  auto again = identity::parse_record(written.text());
  VESK_FUZZ_CHECK(again.has_value());
  VESK_FUZZ_CHECK(again->display_name == record->display_name && again->created_at == record->created_at &&
                  again->schema_version == record->schema_version &&
                  again->threshold_identity.secret_bytes.equals(record->threshold_identity.secret_bytes.span()));
  auto built = identity::build_signing_identity(*record, record->threshold_identity.secret_bytes.span());
  if (built) {
    (void)identity::describe_json(*built);
  } else {
    (void)identity::build_error_text(built.error());
  }
  return 0;
}
