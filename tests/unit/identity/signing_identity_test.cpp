// Signing identities: RFC 8032 vectors, the build rules for single-device,
// verify-only and threshold records, loading version-2 records from their
// provider, signing refusals and the describe text.
#include "identity/signing_identity.hpp"

#include "common/hex.hpp"
#include "identity/secret_provider.hpp"
#include "identity_fixture.hpp"

namespace vesk::identity {
namespace {

using namespace testing;

// Dereferences the decode result without checking it, so callers must pass well-formed hex.
std::vector<std::uint8_t> unhex(std::string_view h) {
  return *hex_decode(h);
}

// Builds a schema-version-1 single-device record whose claimed public key and secret come straight
// from hex, so the build can be checked against fixed vectors rather than the fixture's seeded
// keys.
IdentityRecord record_for(std::string_view seed_hex, std::string_view public_hex) {
  IdentityRecord r;
  r.threshold_identity.single_device = true;
  hex_decode_into(public_hex, r.threshold_identity.group_public_key);
  // The secret lives in a SecretBuffer, and the test later hands its span back as the secret
  // argument of build_signing_identity.
  r.threshold_identity.secret_bytes = SecretBuffer::copy_of(unhex(seed_hex));
  r.schema_version = 1;
  return r;
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(SingleDevice, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *message, *signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  // Each vector goes through build and then sign, and the hex of the signature must match exactly;
  // Ed25519 signing is deterministic for a given seed and message, so an exact comparison is
  // possible.
  for (const auto& c : cases) {
    auto r = record_for(c.seed, c.pub);
    auto id = build_signing_identity(r, r.threshold_identity.secret_bytes.span());
    // Streaming the build error text makes a refused vector report why it was refused.
    ASSERT_TRUE(id) << build_error_text(id.error());
    EXPECT_TRUE(id->holds_single_device_key());
    // The first vector's message hex is empty, so signing an empty byte vector is covered too.
    auto sig = sign_message(*id, unhex(c.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(*sig), c.signature);
  }
}

// There are two build refusals: a secret of the wrong length, and a 32-byte secret whose derived
// key differs from the one the record claims.
TEST(SingleDevice, BuildFailures) {
  const Seeded k = seeded(3);
  auto r = single_device_record(k);
  // This is one byte short of a 32-byte seed, and the error text reports the actual length, 31.
  auto short_secret = std::vector<std::uint8_t>(k.seed.begin(), k.seed.begin() + 31);
  auto bad = build_signing_identity(r, short_secret);
  ASSERT_FALSE(bad);
  EXPECT_EQ(build_error_text(bad.error()), "identity secret_bytes must be 32 bytes, got 31");
  EXPECT_EQ(build_error_io(bad.error()).kind(), IoKind::InvalidData);

  // Putting another seeded key's public half in the record makes it claim a key that k.seed does
  // not derive, so the message names both keys in hex.
  r.threshold_identity.group_public_key = seeded(4).public_key;
  auto mismatch = build_signing_identity(r, k.seed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(build_error_text(mismatch.error()),
            "identity secret derives Ed25519 pubkey " + public_key_hex(k.public_key) + " but the record claims " +
                public_key_hex(seeded(4).public_key) + "; this identity cannot sign for itself");
}

TEST(Forms, KeylessAndVerifyOnlyDescribeButDoNotSign) {
  const Seeded k = seeded(5);
  auto single = single_device_record(k);
  // A single-device record built with an empty secret span still succeeds, but the identity holds
  // no key: it can describe itself but cannot sign.
  auto keyless = build_signing_identity(single, {});
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->holds_single_device_key());

  auto verify_only = build_signing_identity(verify_only_record(k.public_key), {});
  ASSERT_TRUE(verify_only);
  // Both keyless forms refuse with Unsupported and the same orchestrator message, whichever record
  // they came from.
  for (const SigningIdentity* id : {&*keyless, &*verify_only}) {
    auto sig = sign_message(*id, bytes_of("m"));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().kind(), IoKind::Unsupported);
    EXPECT_EQ(sig.error().message(), "threshold signing requires the multi-device orchestrator");
  }

  // Not verify-only (a share index): it needs its provider.
  auto needs = verify_only_record(k.public_key);
  // Setting a share index makes the record expect a secret from the host provider, so an empty
  // secret becomes a build error instead of a verify-only identity.
  needs.threshold_identity.share_index = 1;
  auto r = build_signing_identity(needs, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(build_error_text(r.error()), "secured identity record needs its host secret provider");

  // A default identity is forced into the BrokerBacked form; signing through it is refused with
  // PermissionDenied rather than passed on.
  SigningIdentity chained;
  chained.form = BrokerBacked{};
  // Each sign_message call refuses on its own; the two calls check the message and the kind
  // separately.
  EXPECT_EQ(sign_message(chained, {}).error().message(), "refusing to chain identity brokers");
  EXPECT_EQ(sign_message(chained, {}).error().kind(), IoKind::PermissionDenied);
}

TEST(Forms, ThresholdShareLoadsButDoesNotSign) {
  // The describe output below shows this record as threshold 2 of 3 shares, with share index 3.
  const FrostSet set = make_frost_set(3);
  auto r = threshold_record(set, 2);
  auto id = build_signing_identity(r, r.threshold_identity.secret_bytes.span());
  ASSERT_TRUE(id) << build_error_text(id.error());
  // A valid share loads into the ThresholdShare alternative of the form variant.
  EXPECT_TRUE(std::holds_alternative<ThresholdShare>(id->form));
  auto sig = sign_message(*id, bytes_of("m"));
  ASSERT_FALSE(sig);
  // A share refuses with WouldBlock, which is distinct from the Unsupported kind that keyless
  // forms return.
  EXPECT_EQ(sig.error().kind(), IoKind::WouldBlock);
  EXPECT_EQ(sig.error().message(), "threshold signature requires a confirmed broker quorum");
  // Only the tail of the JSON is compared, because the group key and the display fields come from
  // the generated set.
  EXPECT_THAT(describe_json(*id),
              ::testing::EndsWith(",\"threshold\":2,\"total_shares\":3,\"share_index\":3,\"single_device\":false}"));

  // The record must agree with the share: index, threshold, group key.
  struct Case {
    std::string name;
    std::function<void(IdentityRecord&)> change;
  } cases[] = {
      {"index", [](IdentityRecord& x) { x.threshold_identity.share_index = 1; }},
      {"threshold", [](IdentityRecord& x) { x.threshold_identity.threshold = 3; }},
      {"group key", [](IdentityRecord& x) { x.threshold_identity.group_public_key[0] ^= 1; }},
  };
  // Each case breaks one field of a fresh record. The error always names the set's group key first
  // and the record's claimed key second; for the index and threshold cases these two are the same
  // value, because only the group key case changes the claimed key.
  for (const auto& c : cases) {
    // Each case starts from a fresh record, so one case's change cannot carry into the next.
    auto changed = threshold_record(set, 2);
    c.change(changed);
    auto bad = build_signing_identity(changed, changed.threshold_identity.secret_bytes.span());
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(build_error_text(bad.error()), "identity secret derives Ed25519 pubkey " + public_key_hex(set.group_key) +
                                                 " but the record claims " +
                                                 public_key_hex(changed.threshold_identity.group_public_key) +
                                                 "; this identity cannot sign for itself")
        << c.name;
  }
  // Fifteen zero bytes are not a valid device-share envelope, and the FROST error text is wrapped
  // inside the build error.
  std::vector<std::uint8_t> fifteen(15, 0);
  auto rejected = build_signing_identity(r, fifteen);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(build_error_text(rejected.error()),
            "threshold device share rejected: FROST internal error: invalid device-share envelope");
}

TEST(Describe, CompactJson) {
  const Seeded k = seeded(1);
  // The quotes in the display name must come out escaped as \" in the JSON.
  auto r = single_device_record(k, "A \"q\"");
  r.avatar_color = {255, 0, 7};
  auto id = build_signing_identity(r, k.seed);
  ASSERT_TRUE(id);
  std::string key;
  // Builds the expected key as comma-joined decimal bytes; for example, bytes 12 and 200 become
  // "12,200", matching the JSON array form.
  for (auto b : k.public_key) key += (key.empty() ? "" : ",") + std::to_string(b);
  // A single-device identity describes itself as threshold 1 of 1 shares, with share index 0.
  EXPECT_EQ(describe_json(*id), "{\"display_name\":\"A \\\"q\\\"\",\"avatar_color\":[255,0,7],\"group_public_key\":[" +
                                    key +
                                    "],\"threshold\":1,\"total_shares\":1,\"share_index\":0,\"single_device\":true}");
}

TEST(Load, VersionTwoFromItsProvider) {
  TempDir dir;
  const Seeded k = seeded(9);
  const fs::path path = dir.path / "work.json";
  auto r = single_device_record(k);
  r.schema_version = 2;
  // A version-2 record keeps no secret bytes in the file; it names the secret through secret_ref
  // instead.
  r.threshold_identity.secret_bytes.clear();
  // The locator is the public key's hex, and the file provider stores the seed under that same
  // locator before the successful load.
  r.secret_ref = SecretReference{"broker-file-v1", public_key_hex(k.public_key)};
  write_record(path, r);

  // The record file already exists here, so this ENOENT comes from the secret, which has not been
  // stored yet.
  auto missing = load_signing_identity(path, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(build_error_text(missing.error()),
            "reading identity file failed: " + IoError::from_errno(ENOENT).message());

  // The secret goes into a secrets directory beside the record, where a load given no explicit
  // provider then finds it.
  ASSERT_TRUE(FileSecretProvider(dir.path / "secrets").store(r.secret_ref->locator, k.seed));
  auto id = load_signing_identity(path, std::nullopt);
  ASSERT_TRUE(id) << build_error_text(id.error());
  EXPECT_TRUE(id->holds_single_device_key());

  // A TPM-sealed reference fails with a TPM-specific message when no TPM provider is installed.
  r.secret_ref->backend = "tpm2-sealed-v1";
  write_record(path, r);
  EXPECT_EQ(build_error_text(load_signing_identity(path, std::nullopt).error()),
            "reading identity file failed: this identity is TPM-sealed, but no TPM provider is installed");
  // With neither a secret reference nor secret bytes, the record is refused in the same way as a
  // share-indexed record that has no provider.
  r.secret_ref.reset();
  write_record(path, r);
  EXPECT_EQ(build_error_text(load_signing_identity(path, std::nullopt).error()),
            "secured identity record needs its host secret provider");
  // A verify-only record loads without any provider.
  write_record(path, verify_only_record(k.public_key));
  EXPECT_TRUE(load_signing_identity(path, std::nullopt));
}

}  // namespace
}  // namespace vesk::identity
