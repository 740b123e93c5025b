// The FROST key-package codec: the published vectors decode, every decoding
// fault and every envelope rejection is reached, and a consistent 2-of-3
// share set made with libsodium passes.
#include "identity/frost_codec.hpp"

#include "common/hex.hpp"
#include "identity_fixture.hpp"

namespace vesk::identity::frost {
namespace {

using namespace identity::testing;

// Dereferences the decode result without checking it, so it expects valid hex. Every string passed
// here is even-length hex.
std::vector<std::uint8_t> unhex(std::string_view h) {
  return *hex_decode(h);
}

const std::string KEY_PACKAGE_VECTOR =
    "00b169f0da2a00000000000000000000000000000000000000000000000000000000000000498d4e9311420c903913a56c94a694b8aaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaa0a5866666666666666666666666666666666666666666666666666666666666666586666666666666666"
    "666666666666666666666666666666666666666666666602";
const std::string PUBLIC_PACKAGE_VECTOR =
    "00b169f0da012a000000000000000000000000000000000000000000000000000000000000005866666666666666666666666666666666"
    "6666666666666666666666666666665866666666666666666666666666666666666666666666666666666666666666";
// An option tag 01 followed by the value 2 sets min_signers, the same layout public_key_package
// writes.
const std::string PUBLIC_PACKAGE_VECTOR_MIN = PUBLIC_PACKAGE_VECTOR + "0102";
const std::string BASE_POINT = "5866666666666666666666666666666666666666666666666666666666666666";

TEST(FrostVectors, Decode) {
  auto kp = decode_key_package(unhex(KEY_PACKAGE_VECTOR));
  ASSERT_TRUE(kp) << kp.error();
  EXPECT_EQ(kp->identifier[0], 42);
  EXPECT_EQ(hex_encode(kp->signing_share.span()), "498d4e9311420c903913a56c94a694b8aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa0a");
  EXPECT_EQ(hex_encode(kp->verifying_share), BASE_POINT);
  EXPECT_EQ(hex_encode(kp->group_verifying_key), BASE_POINT);
  EXPECT_EQ(kp->min_signers, 2);

  // The base vector ends right after the group key, with no option byte, which reads as no
  // min_signers.
  auto without = decode_public_key_package(unhex(PUBLIC_PACKAGE_VECTOR));
  ASSERT_TRUE(without) << without.error();
  ASSERT_EQ(without->verifying_shares.size(), 1u);
  EXPECT_EQ(without->verifying_shares[0].identifier[0], 42);
  EXPECT_EQ(without->min_signers, std::nullopt);
  auto with = decode_public_key_package(unhex(PUBLIC_PACKAGE_VECTOR_MIN));
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->min_signers, 2);
  // An explicit "none" is accepted too.
  auto explicit_none = decode_public_key_package(unhex(PUBLIC_PACKAGE_VECTOR + "00"));
  ASSERT_TRUE(explicit_none) << explicit_none.error();
  EXPECT_EQ(explicit_none->min_signers, std::nullopt);
}

TEST(FrostDecoding, Faults) {
  // kp_with(offset, field) overwrites hex starting at byte `offset`, two hex digits per byte. In a
  // key package, offset 0 is the version byte, 1 is the 4-byte ciphersuite, 5 the identifier, 37
  // the signing share, 69 the verifying share and 101 the group key. Each field after the header
  // is 32 bytes, so min_signers is the last byte, at 133.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string zero(64, '0');
  // A compressed point with y = 1, the group's identity element.
  const std::string identity_point = "01" + std::string(62, '0');
  const std::string not_on_curve = "02" + std::string(62, '0');  // y = 2 has no x
  auto kp_with = [&](std::size_t offset, const std::string& field) {
    std::string h = KEY_PACKAGE_VECTOR;
    return h.replace(offset * 2, field.size(), field);
  };
  struct Case {
    std::string name, hex, fault;
    bool key_package = true;
  } cases[] = {
      {"empty", "", "truncated package"},
      {"cut short", KEY_PACKAGE_VECTOR.substr(0, 100), "truncated package"},
      {"no min_signers", KEY_PACKAGE_VECTOR.substr(0, KEY_PACKAGE_VECTOR.size() - 2), "truncated package"},
      {"version", kp_with(0, "01"), "unsupported serialization version"},
      {"ciphersuite", kp_with(1, "b169f0db"), "wrong ciphersuite"},
      {"identifier = L", kp_with(5, order), "malformed scalar encoding"},
      {"zero identifier", kp_with(5, zero), "identifier must not be zero"},
      {"signing share = L", kp_with(37, order), "malformed scalar encoding"},
      {"identity share", kp_with(69, identity_point), "group element is the identity"},
      {"off curve", kp_with(101, not_on_curve), "malformed group element"},
      {"varint overflow", KEY_PACKAGE_VECTOR.substr(0, KEY_PACKAGE_VECTOR.size() - 2) + "ffff07", "malformed varint"},
      {"varint too long", KEY_PACKAGE_VECTOR.substr(0, KEY_PACKAGE_VECTOR.size() - 2) + "80808001", "malformed varint"},
      {"redundant varint", KEY_PACKAGE_VECTOR.substr(0, KEY_PACKAGE_VECTOR.size() - 2) + "8200", "malformed varint"},
      {"trailing", KEY_PACKAGE_VECTOR + "00", "trailing bytes after package"},
      {"option tag", PUBLIC_PACKAGE_VECTOR + "02", "malformed option tag", false},
      {"after option", PUBLIC_PACKAGE_VECTOR_MIN + "00", "trailing bytes after package", false},
      {"repeated identifier",
       "00b169f0da022a" + std::string(62, '0') + BASE_POINT + "2a" + std::string(62, '0') + BASE_POINT + BASE_POINT,
       "verifying shares out of order or repeated", false},
      {"missing group key", PUBLIC_PACKAGE_VECTOR.substr(0, PUBLIC_PACKAGE_VECTOR.size() - 64), "truncated package",
       false},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.hex);
    std::optional<std::string> fault;
    if (c.key_package) {
      if (auto kp = decode_key_package(bytes); !kp) fault = kp.error();
    } else if (auto pkp = decode_public_key_package(bytes); !pkp) {
      fault = pkp.error();
    }
    // `fault` stays empty when decoding succeeds. It then differs from every expected text and the
    // message says so.
    EXPECT_EQ(fault, c.fault) << c.name << (fault ? "" : ": decoding succeeded");
  }
  // A varint of 128 reads as two bytes.
  auto wide = decode_key_package(unhex(KEY_PACKAGE_VECTOR.substr(0, KEY_PACKAGE_VECTOR.size() - 2) + "8001"));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->min_signers, 128);
}

class Envelope : public ::testing::Test {
 protected:
  // Each call draws fresh random scalars, so every fixture gets its own set.
  FrostSet set = make_frost_set(3);
  // Participant index 1 holds identifier 2. Both packages declare min_signers 2.
  std::vector<std::uint8_t> kp = key_package(set, 1, 2);
  std::vector<std::uint8_t> pkp = public_key_package(set, 2);
};

TEST_F(Envelope, ConsistentShareParses) {
  auto share = parse_device_share_envelope(envelope(kp, pkp), 3);
  ASSERT_TRUE(share) << share.error();
  // share_index comes from the key package's identifier, 2, which falls within 1..total.
  EXPECT_EQ(share->share_index, 2);
  EXPECT_EQ(share->key_package.group_verifying_key, set.group_key);
  EXPECT_EQ(share->public_key_package.verifying_shares.size(), 3u);
}

TEST_F(Envelope, Rejections) {
  const std::string prefix = "FROST internal error: ";
  auto env = envelope(kp, pkp);
  auto short_by_one = env;
  // The last byte is dropped, so the declared lengths exceed the bytes present.
  short_by_one.resize(env.size() - 1);
  auto bad_magic = env;
  // Byte 7 is the last byte of the 8-byte magic.
  bad_magic[7] = '1';
  auto huge = env;
  // Bytes 8 to 11 are the key package's big-endian length. 00 01 00 01 is 65537, more than the
  // envelope holds.
  huge[8] = 0x00, huge[9] = 0x01, huge[10] = 0x00, huge[11] = 0x01;  // K = 65537
  auto other_set = make_frost_set(3);
  auto high_index = set;
  // Participant index 2 now has identifier 9. Public packages built from `high_index` list 9
  // instead of 3.
  high_index.identifiers[2][0] = 9;  // identifier 9, out of 1..=3
  auto kp_cut = kp;
  kp_cut.resize(kp.size() - 1);
  auto pkp_cut = pkp;
  // Dropping the first byte leaves the public package starting with the first ciphersuite byte
  // where the version should be.
  pkp_cut.erase(pkp_cut.begin());
  auto env_15 = env;
  // 15 bytes is one short of the 16-byte header: 8 bytes of magic and two 4-byte lengths.
  env_15.resize(15);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint16_t total;
    std::string rejection;
  } cases[] = {
      {"15 bytes", env_15, 3, prefix + "invalid device-share envelope"},
      {"magic", bad_magic, 3, prefix + "invalid device-share envelope"},
      {"one byte short", short_by_one, 3, prefix + "device-share envelope length mismatch"},
      {"package too large", huge, 3, prefix + "device-share envelope length mismatch"},
      {"bad key package", envelope(kp_cut, pkp), 3, prefix + "truncated package"},
      {"bad public package", envelope(kp, pkp_cut), 3, prefix + "unsupported serialization version"},
      {"min_signers 1", envelope(key_package(set, 1, 1), public_key_package(set, 1)), 3,
       prefix + "invalid threshold device-share metadata"},
      {"total below min", envelope(key_package(set, 1, 3), public_key_package(set, 3)), 2,
       prefix + "invalid threshold device-share metadata"},
      {"no min in public package", envelope(kp, public_key_package(set, 0)), 3,
       prefix + "device share and public package disagree"},
      {"other min in public package", envelope(kp, public_key_package(set, 3)), 3,
       prefix + "device share and public package disagree"},
      {"share count", envelope(kp, pkp), 4, prefix + "device share and public package disagree"},
      {"other group", envelope(kp, public_key_package(other_set, 2)), 3,
       prefix + "device share and public package disagree"},
      {"own share missing", envelope(key_package(high_index, 2, 2), pkp), 3,
       prefix + "device share and public package disagree"},
      {"share index", envelope(key_package(high_index, 2, 2), public_key_package(high_index, 2)), 3,
       "invalid share index: 9 (must be 1..=total_shares)"},
  };
  for (const auto& c : cases) {
    auto r = parse_device_share_envelope(c.bytes, c.total);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.rejection) << c.name;
  }

  // The public package's share for this device differs from the key package's.
  auto swapped = set;
  // Identifiers stay in order, but identifier 2's verifying share moves to identifier 1. The share
  // listed for this device then no longer matches its key package.
  std::swap(swapped.verifying_shares[0], swapped.verifying_shares[1]);
  auto mismatched = parse_device_share_envelope(envelope(kp, public_key_package(swapped, 2)), 3);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), prefix + "device share and public package disagree");
}

}  // namespace
}  // namespace vesk::identity::frost
