// Varints and the admit request and response bodies.
#include "launcher/services/share_frames.hpp"

#include "common/utf8.hpp"

namespace vesk::services {

// Writes `value` in base 128, low seven bits first, with the high bit set on every byte except the
// last: 300 becomes 0xAC 0x02, and 0 becomes a single zero byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads what put_varint writes and removes the bytes from `in` only on success. It fails when the
// input ends mid-number, when more groups arrive than `max_bits` needs, or when bits fall above
// `max_bits`. With 16 bits, groups sit at shifts 0, 7 and 14, the third must be below 4, and a
// fourth byte is refused.
std::optional<std::uint64_t> take_varint(std::string_view& in, unsigned max_bits) {
  std::uint64_t value = 0;
  for (unsigned shift = 0, i = 0; i < in.size(); ++i, shift += 7) {
    if (shift >= max_bits) return std::nullopt;  // more bytes than the type can need
    const auto byte = static_cast<unsigned char>(in[i]);
    const std::uint64_t group = byte & 0x7f;
    // Bits beyond the type's width make the value too large for it.
    if (max_bits - shift < 7 && (group >> (max_bits - shift)) != 0) return std::nullopt;
    value |= group << shift;
    if ((byte & 0x80) == 0) {
      in.remove_prefix(i + 1);
      return value;
    }
  }
  // The input ran out before a byte without the continuation bit.
  return std::nullopt;
}

// The caller sends this body after a 4-byte big-endian length; the 16 reserved bytes leave room
// for the three varints.
std::string encode_admit_request(std::string_view link) {
  std::string body;
  body.reserve(link.size() + 16);
  put_varint(body, 1);  // protocol version
  put_varint(body, 0);  // operation: admit a link
  put_varint(body, link.size());
  body.append(link);
  return body;
}

std::string_view refusal_name(ShareRefusal code) {
  switch (code) {
    case ShareRefusal::UnsupportedVersion:
      return "UnsupportedVersion";
    case ShareRefusal::InvalidRequest:
      return "InvalidRequest";
    case ShareRefusal::InvalidLink:
      return "InvalidLink";
    case ShareRefusal::Collision:
      return "Collision";
    case ShareRefusal::NotFound:
      return "NotFound";
    case ShareRefusal::LimitReached:
      return "LimitReached";
    case ShareRefusal::FrameTooLarge:
      return "FrameTooLarge";
    case ShareRefusal::Internal:
      return "Internal";
  }
  // Reached only for a code that matches no case.
  return "Internal";
}

namespace {

// A cursor over a response body; each take_ fails once anything is wrong.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<std::uint64_t> number(unsigned bits) { return take_varint(in_, bits); }

  // An enum index below `count`.
  std::optional<std::uint64_t> index(std::uint64_t count) {
    auto v = take_varint(in_, 32);
    if (!v || *v >= count) return std::nullopt;
    return v;
  }

  // One byte, 0 or 1.
  std::optional<bool> flag() {
    if (in_.empty()) return std::nullopt;
    const auto b = static_cast<unsigned char>(in_.front());
    if (b > 1) return std::nullopt;
    in_.remove_prefix(1);
    return b == 1;
  }

  // A length-prefixed slice that views the body without copying; a length beyond the remaining
  // bytes fails.
  std::optional<std::string_view> bytes() {
    auto n = take_varint(in_, 64);
    if (!n || *n > in_.size()) return std::nullopt;
    auto out = in_.substr(0, static_cast<std::size_t>(*n));
    in_.remove_prefix(static_cast<std::size_t>(*n));
    return out;
  }

  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The mount description; only the path is kept. False when malformed.
bool read_mount(Reader& r, std::optional<std::string>& path) {
  // Two ids of exactly 16 bytes each are checked and discarded.
  for (int i = 0; i < 2; ++i) {
    auto id = r.bytes();
    if (!id || id->size() != 16) return false;
  }
  if (!r.index(2)) return false;
  auto has_number = r.flag();
  if (!has_number) return false;
  if (*has_number && !r.number(64)) return false;
  auto has_kind = r.flag();
  if (!has_kind) return false;
  if (*has_kind && !r.index(6)) return false;
  auto has_path = r.flag();
  if (!has_path) return false;
  // Without this field `path` stays empty, and admit_share then reports that no mount was
  // provided.
  if (*has_path) {
    auto text = r.bytes();
    if (!text || !is_valid_utf8(*text)) return false;
    path = std::string(*text);
  }
  return true;
}

}  // namespace

// The layout is version, kind below 3, then a refusal code below 8 or a mount. For Admitted, a 0/1
// byte precedes the mount; its presence is checked but its value is unused.
std::optional<AdmitResponse> decode_admit_response(std::string_view body) {
  Reader r(body);
  if (!r.number(16)) return std::nullopt;  // protocol version, not checked further
  auto kind = r.index(3);
  if (!kind) return std::nullopt;
  AdmitResponse out;
  out.kind = static_cast<AdmitResponse::Kind>(*kind);
  if (out.kind == AdmitResponse::Kind::Refused) {
    auto code = r.index(8);
    if (!code) return std::nullopt;
    out.refusal = static_cast<ShareRefusal>(*code);
  } else {
    if (out.kind == AdmitResponse::Kind::Admitted && !r.flag()) return std::nullopt;
    if (!read_mount(r, out.mount_path)) return std::nullopt;
  }
  // Bytes left after the last field make the whole response invalid.
  if (!r.done()) return std::nullopt;
  return out;
}

}  // namespace vesk::services
