/*
 * Decodes the serialised FROST packages of a threshold Ed25519 device share and checks them
 * against each other. Reader walks a byte span with a cursor; each read checks the remaining
 * length first, scalars must be below the group order and points must be valid, non-identity curve
 * points. Every decoder requires the span to be consumed exactly. parse_device_share_envelope
 * splits the envelope into its two packages, decodes both with the package decoders, and
 * cross-checks threshold, share count, group key and the device's own verifying share before
 * returning a DeviceShare.
 */
#include "identity/frost_codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.hpp"

namespace vesk::identity::frost {

namespace {

constexpr std::array<std::uint8_t, 5> HEADER = {0x00, 0xb1, 0x69, 0xf0, 0xda};
// Caps each package length in an envelope, so that 16 plus both lengths cannot overflow size_t and
// allocations stay bounded.
constexpr std::size_t MAX_PACKAGE = 65'536;
constexpr char MAGIC[] = "VESKFRS2";

// The Ed25519 group order L, little-endian.
constexpr Bytes32 GROUP_ORDER = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// Each decoded point is compared with this value, and a match is refused as the identity element.
constexpr Bytes32 IDENTITY_POINT = {0x01};

using Fault = std::unexpected<std::string>;

// Compares a 32-byte little-endian scalar with L from the most significant byte down. The first
// differing byte decides, and equality returns false, so only values 0..L-1 pass.
bool below_group_order(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
  }
  return false;
}

bool all_zero(const std::uint8_t* s) {
  return std::all_of(s, s + 32, [](std::uint8_t b) { return b == 0; });
}

// Little-endian comparison of two identifiers.
bool less_le(const Bytes32& a, const Bytes32& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::expected<void, std::string> header() {
    // The subtraction cannot wrap, because pos_ never moves past b_.size().
    if (b_.size() - pos_ < HEADER.size()) return Fault("truncated package");
    // The first byte is checked on its own so that a version mismatch gets a different message
    // from a mismatch in the remaining header bytes.
    if (b_[pos_] != HEADER[0]) return Fault("unsupported serialization version");
    if (!std::equal(HEADER.begin() + 1, HEADER.end(), b_.begin() + static_cast<std::ptrdiff_t>(pos_) + 1)) {
      return Fault("wrong ciphersuite");
    }
    pos_ += HEADER.size();
    return {};
  }

  std::expected<const std::uint8_t*, std::string> take32() {
    if (b_.size() - pos_ < 32) return Fault("truncated package");
    const std::uint8_t* p = b_.data() + pos_;
    pos_ += 32;
    return p;
  }

  std::expected<std::uint8_t, std::string> byte() {
    if (pos_ >= b_.size()) return Fault("truncated package");
    return b_[pos_++];
  }

  // Unsigned LEB128 for a 16-bit value: at most three bytes, no overflow,
  // no redundant trailing zero group.
  std::expected<std::uint16_t, std::string> varint16() {
    // Bytes 0x80 0x01 give 128 and 0xff 0xff 0x03 give 65535. Bytes 0x80 0x00 are rejected as a
    // redundant zero group, 0xff 0xff 0x04 as above 0xFFFF, and a third byte that still has the
    // continuation bit set is rejected too.
    std::uint32_t value = 0;
    for (int i = 0; i < 3; ++i) {
      auto b = byte();
      if (!b) return Fault(b.error());
      value |= static_cast<std::uint32_t>(*b & 0x7f) << (7 * i);
      if ((*b & 0x80) == 0) {
        if (value > 0xFFFF || (i > 0 && *b == 0)) return Fault("malformed varint");
        return static_cast<std::uint16_t>(value);
      }
    }
    return Fault("malformed varint");
  }

  // With identifier set, zero is also refused; a signing share of zero passes.
  std::expected<Bytes32, std::string> scalar(bool identifier) {
    auto p = take32();
    if (!p) return Fault(p.error());
    if (!below_group_order(*p)) return Fault("malformed scalar encoding");
    if (identifier && all_zero(*p)) return Fault("identifier must not be zero");
    Bytes32 out;
    std::memcpy(out.data(), *p, 32);
    return out;
  }

  std::expected<Bytes32, std::string> point() {
    auto p = take32();
    if (!p) return Fault(p.error());
    Bytes32 out;
    std::memcpy(out.data(), *p, 32);
    // Tested before libsodium's validity check so that the identity gets its own message.
    if (out == IDENTITY_POINT) return Fault("group element is the identity");
    if (crypto_core_ed25519_is_valid_point(out.data()) != 1) return Fault("malformed group element");
    return out;
  }

  bool done() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

// Fields come in a fixed order: header, identifier, signing share, verifying share, group key,
// threshold, and nothing may follow.
std::expected<KeyPackage, std::string> decode_key_package(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  KeyPackage k;
  if (auto ok = r.header(); !ok) return Fault(ok.error());
  auto id = r.scalar(true);
  if (!id) return Fault(id.error());
  k.identifier = *id;
  auto share = r.scalar(false);
  if (!share) return Fault(share.error());
  // The share is moved into a SecretBuffer and the stack copy is wiped at once, before any later
  // field can return early.
  k.signing_share = SecretBuffer::copy_of(*share);
  sodium_memzero(share->data(), share->size());
  auto verifying = r.point();
  if (!verifying) return Fault(verifying.error());
  k.verifying_share = *verifying;
  auto group = r.point();
  if (!group) return Fault(group.error());
  k.group_verifying_key = *group;
  auto min = r.varint16();
  if (!min) return Fault(min.error());
  k.min_signers = *min;
  if (!r.done()) return Fault("trailing bytes after package");
  return k;
}

std::expected<PublicKeyPackage, std::string> decode_public_key_package(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PublicKeyPackage p;
  if (auto ok = r.header(); !ok) return Fault(ok.error());
  auto count = r.varint16();
  if (!count) return Fault(count.error());
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto id = r.scalar(true);
    if (!id) return Fault(id.error());
    auto share = r.point();
    if (!share) return Fault(share.error());
    // Each identifier must be strictly greater than the one before it, which refuses both
    // duplicates and unsorted lists.
    if (!p.verifying_shares.empty() && !less_le(p.verifying_shares.back().identifier, *id)) {
      return Fault("verifying shares out of order or repeated");
    }
    p.verifying_shares.push_back({*id, *share});
  }
  auto group = r.point();
  if (!group) return Fault(group.error());
  p.group_verifying_key = *group;
  // The threshold is an optional trailing field: absent, tag 0 for none, or tag 1 followed by the
  // varint.
  if (!r.done()) {
    auto tag = r.byte();
    // byte() cannot fail here because done() was false.
    if (*tag == 1) {
      auto min = r.varint16();
      if (!min) return Fault(min.error());
      p.min_signers = *min;
    } else if (*tag != 0) {
      return Fault("malformed option tag");
    }
    if (!r.done()) return Fault("trailing bytes after package");
  }
  return p;
}

std::expected<DeviceShare, std::string> parse_device_share_envelope(std::span<const std::uint8_t> bytes,
                                                                    std::uint16_t total_shares) {
  const std::string internal = "FROST internal error: ";
  // Envelope layout: the 8 magic bytes, a big-endian key package length, a big-endian public
  // package length, then the two packages back to back.
  if (bytes.size() < 16 || std::memcmp(bytes.data(), MAGIC, 8) != 0) {
    return Fault(internal + "invalid device-share envelope");
  }
  const std::uint32_t k = load_be32(bytes.data() + 8);
  const std::uint32_t p = load_be32(bytes.data() + 12);
  // The lengths must add up exactly: with k = 100 and p = 200 the envelope must be 316 bytes.
  if (k > MAX_PACKAGE || p > MAX_PACKAGE || bytes.size() != 16 + std::size_t{k} + p) {
    return Fault(internal + "device-share envelope length mismatch");
  }
  auto key = decode_key_package(bytes.subspan(16, k));
  if (!key) return Fault(internal + key.error());
  auto pub = decode_public_key_package(bytes.subspan(16 + k, p));
  if (!pub) return Fault(internal + pub.error());

  // A threshold needs at least two signers and no more than the number of shares: 2 of 3 passes,
  // while 1 of 3 and 4 of 3 fail.
  if (key->min_signers < 2 || total_shares < key->min_signers) {
    return Fault(internal + "invalid threshold device-share metadata");
  }
  const auto own = std::find_if(pub->verifying_shares.begin(), pub->verifying_shares.end(),
                                [&](const VerifyingShare& v) { return v.identifier == key->identifier; });
  // The public package must match the private one on threshold, share count and group key, and
  // must list this device's identifier with the same verifying share.
  if (pub->min_signers != key->min_signers || pub->verifying_shares.size() != total_shares ||
      pub->group_verifying_key != key->group_verifying_key || own == pub->verifying_shares.end() ||
      own->share != key->verifying_share) {
    return Fault(internal + "device share and public package disagree");
  }
  // A decoded point always serialises to its 32 bytes, so the group key
  // check of the envelope ("invalid group public key") cannot fail here.
  const std::uint16_t index =
      static_cast<std::uint16_t>(key->identifier[0] | (static_cast<std::uint16_t>(key->identifier[1]) << 8));
  // The index comes from the identifier's two lowest little-endian bytes: identifier bytes {0x02,
  // 0x00, ...} give index 2, which must lie in 1..total_shares.
  if (index < 1 || index > total_shares) {
    return Fault("invalid share index: " + std::to_string(index) + " (must be 1..=total_shares)");
  }
  return DeviceShare{std::move(*key), std::move(*pub), index};
}

}  // namespace vesk::identity::frost
