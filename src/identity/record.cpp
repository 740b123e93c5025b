/*
 * Reads, decodes, checks and writes identity records. read_record opens the path without following
 * a final symbolic link and requires a regular file owned by the effective user, with no group or
 * other permissions, within MAX_RECORD_SIZE. It reads the file into a SecretBuffer and passes the
 * text to parse_record. parse_record drives a JsonCursor through read_object for the record, its
 * threshold identity and its optional secret reference. The schema version is checked only after
 * the whole text has parsed. serialize_record writes the fields back in a fixed order through
 * Writer into a SecretBuffer. IdentityError pairs a kind and a text with an optional underlying
 * IoError.
 */
#include "identity/record.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/hex.hpp"
#include "common/unique_fd.hpp"
#include "identity/json_cursor.hpp"

namespace vesk::identity {

// ---------------------------------------------------------------- errors

IdentityError IdentityError::read_failed(IoError cause) {
  return {Kind::ReadFailed, "reading identity file failed", std::move(cause)};
}
IdentityError IdentityError::malformed_json(std::string description) {
  return {Kind::MalformedJson, "identity JSON malformed: " + description};
}
IdentityError IdentityError::unknown_schema_version(std::uint32_t version) {
  return {Kind::UnknownSchemaVersion, "unknown identity schema version: " + std::to_string(version)};
}
IdentityError IdentityError::needs_host_secret_provider() {
  return {Kind::NeedsHostSecretProvider, "secured identity record needs its host secret provider"};
}
IdentityError IdentityError::bad_secret_length(std::size_t length) {
  return {Kind::BadSecretLength, "identity secret_bytes must be 32 bytes, got " + std::to_string(length)};
}
IdentityError IdentityError::public_key_mismatch(const PublicKey& derived, const PublicKey& claimed) {
  return {Kind::PublicKeyMismatch, "identity secret derives Ed25519 pubkey " + public_key_hex(derived) +
                                       " but the record claims " + public_key_hex(claimed) +
                                       "; this identity cannot sign for itself"};
}

// Appends the cause's own message after a colon, so a read failure reads as reading identity file
// failed, followed by the cause.
std::string IdentityError::message() const {
  if (cause_) return text_ + ": " + cause_->message();
  return text_;
}

// Keeps the cause chain when there is one; otherwise the fault surfaces as InvalidData.
IoError IdentityError::to_io_error() const {
  if (cause_) return IoError::wrapping(text_, *cause_);
  return IoError(IoKind::InvalidData, text_);
}

std::string public_key_hex(const PublicKey& key) {
  return hex_encode(key);
}

// ---------------------------------------------------------------- reading

namespace {

using Parsed = std::expected<void, std::string>;

// Reads every element, even past N, so that the error can report the real count, but stores only
// the first N. The length is checked after the closing bracket. Example: 33 bytes for N 32 gives
// invalid length 33, expected an array of length 32.
template <std::size_t N>
Parsed read_byte_array(JsonCursor& c, std::array<std::uint8_t, N>& out) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (auto ok = c.begin_array(expected); !ok) return ok;
  std::size_t n = 0;
  for (bool first = true;; first = false) {
    auto more = c.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = c.read_unsigned(255, "u8");
    if (!v) return std::unexpected(v.error());
    if (n < N) out[n] = static_cast<std::uint8_t>(*v);
    ++n;
  }
  if (n != N) {
    return std::unexpected(c.error_here("invalid length " + std::to_string(n) + ", expected " + expected));
  }
  return {};
}

// Unlike read_byte_array, checks no length: each byte goes straight from the cursor into out.
Parsed read_secret_bytes(JsonCursor& c, SecretBuffer& out) {
  if (auto ok = c.begin_array("a sequence"); !ok) return ok;
  for (bool first = true;; first = false) {
    auto more = c.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto v = c.read_unsigned(255, "u8");
    if (!v) return std::unexpected(v.error());
    out.push_back(static_cast<std::uint8_t>(*v));
  }
}

// max bounds the value before the narrowing cast, so callers pass the full range of T: 0xFFFF for
// uint16_t and 0xFFFF'FFFF for uint32_t.
template <typename T>
Parsed read_number(JsonCursor& c, T& out, std::uint64_t max, std::string_view name) {
  auto v = c.read_unsigned(max, name);
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

// Walks the members of an object: `member(key)` decodes the value of a key
// it knows and returns false for one it does not (which is skipped). A key
// seen twice is an error. At the closing brace, the first required key in
// `required` that did not occur is reported missing.
template <typename Member>
Parsed read_object(JsonCursor& c, std::string_view expected, std::initializer_list<std::string_view> required,
                   Member member) {
  if (auto ok = c.begin_object(expected); !ok) return ok;
  // std::less<> lets contains take the string_view names from required without building strings.
  std::set<std::string, std::less<>> seen;
  for (bool first = true;; first = false) {
    auto key = c.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (!seen.insert(**key).second) return std::unexpected(c.error_here("duplicate field `" + **key + "`"));
    auto known = member(**key);
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (auto ok = c.skip_value(); !ok) return ok;
    }
  }
  // Checked only at the closing brace and in list order, so the error points at the brace and
  // names just the first missing key.
  for (std::string_view name : required) {
    if (!seen.contains(name)) return std::unexpected(c.error_here("missing field `" + std::string(name) + "`"));
  }
  return {};
}

using Known = std::expected<bool, std::string>;

// Adapts a decoder's result to the callback type: success means the key was known and its value
// was consumed.
Known as_known(Parsed p) {
  if (!p) return std::unexpected(p.error());
  return true;
}

// secret_bytes is not in the required list, so a record without it leaves that buffer as
// constructed.
Parsed read_identity(JsonCursor& c, SerializableIdentity& id) {
  return read_object(c, "struct SerializableIdentity",
                     {"single_device", "group_public_key", "threshold", "total_shares", "share_index"},
                     [&](const std::string& key) -> Known {
                       if (key == "single_device") {
                         auto b = c.read_bool("a boolean");
                         if (!b) return std::unexpected(b.error());
                         id.single_device = *b;
                         return true;
                       }
                       if (key == "group_public_key") return as_known(read_byte_array(c, id.group_public_key));
                       if (key == "threshold") return as_known(read_number(c, id.threshold, 0xFFFF, "u16"));
                       if (key == "total_shares") return as_known(read_number(c, id.total_shares, 0xFFFF, "u16"));
                       if (key == "share_index") return as_known(read_number(c, id.share_index, 0xFFFF, "u16"));
                       if (key == "secret_bytes") return as_known(read_secret_bytes(c, id.secret_bytes));
                       return false;
                     });
}

Parsed read_reference(JsonCursor& c, SecretReference& ref) {
  return read_object(c, "struct SecretReference", {"backend", "locator"}, [&](const std::string& key) -> Known {
    if (key == "backend" || key == "locator") {
      auto s = c.read_string("a string");
      if (!s) return std::unexpected(s.error());
      (key == "backend" ? ref.backend : ref.locator) = std::move(*s);
      return true;
    }
    return false;
  });
}

}  // namespace

// created_at and secret_ref are optional, and secret_ref may also be null. Because of finish, two
// concatenated records fail as trailing characters. schema_version is not range-checked here;
// read_record does that.
std::expected<IdentityRecord, std::string> parse_record(std::string_view json) {
  JsonCursor c(json);
  IdentityRecord r;
  auto ok =
      read_object(c, "struct IdentityRecord", {"display_name", "avatar_color", "threshold_identity", "schema_version"},
                  [&](const std::string& key) -> Known {
                    if (key == "display_name" || key == "created_at") {
                      auto s = c.read_string("a string");
                      if (!s) return std::unexpected(s.error());
                      (key == "display_name" ? r.display_name : r.created_at) = std::move(*s);
                      return true;
                    }
                    if (key == "avatar_color") return as_known(read_byte_array(c, r.avatar_color));
                    if (key == "threshold_identity") return as_known(read_identity(c, r.threshold_identity));
                    if (key == "schema_version") return as_known(read_number(c, r.schema_version, 0xFFFF'FFFF, "u32"));
                    if (key == "secret_ref") {
                      // Tried first because read_reference would report null as a type mismatch.
                      if (c.take_null()) {
                        r.secret_ref.reset();
                        return true;
                      }
                      SecretReference ref;
                      if (auto p = read_reference(c, ref); !p) return std::unexpected(p.error());
                      r.secret_ref = std::move(ref);
                      return true;
                    }
                    return false;
                  });
  if (!ok) return std::unexpected(ok.error());
  if (auto end = c.finish(); !end) return std::unexpected(end.error());
  return r;
}

std::expected<IdentityRecord, IdentityError> read_record(const std::filesystem::path& path) {
  auto failed = [](IoError e) { return std::unexpected(IdentityError::read_failed(std::move(e))); };
  // Non-blocking, so that a FIFO planted under the record's name cannot hang
  // the open before the regular-file check below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failed(IoError::from_errno(errno));
  struct stat st {};
  // fstat runs on the open descriptor, so the file checked is the file read, even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failed(IoError(IoKind::PermissionDenied, "identity record must be a regular file"));
  // Refuses any group or other permission bit, and any owner other than the effective user.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return failed(IoError(IoKind::PermissionDenied, "identity record must be owned by the current user and mode 0600"));
  }
  const IoError too_large(IoKind::InvalidData, "identity record exceeds the size limit");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_RECORD_SIZE) return failed(too_large);

  // One fixed buffer (never reallocated, wiped on release): a version-1
  // record holds its key as decimal text.
  SecretBuffer bytes(MAX_RECORD_SIZE + 1);
  // The buffer holds one byte more than the limit. A file that grew after the fstat fills that
  // extra byte and is rejected below rather than silently cut short. Example: with limit L, once
  // got reaches L + 1 the check fails.
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(IoError::from_errno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_RECORD_SIZE) return failed(too_large);
  // The parser then sees only the bytes actually read.
  bytes.truncate(got);

  auto record = parse_record(bytes.text());
  if (!record) return std::unexpected(IdentityError::malformed_json(record.error()));
  // Because the version is checked after the full parse, a malformed file reports its JSON fault
  // first.
  if (record->schema_version != 1 && record->schema_version != 2) {
    return std::unexpected(IdentityError::unknown_schema_version(record->schema_version));
  }
  return std::move(*record);
}

// ---------------------------------------------------------------- writing

namespace {

// Emits pretty-printed JSON, with two spaces per level and each member or array element on its own
// line. first_ records whether the current container already has an entry, so that element and key
// add the separating comma. begin and end must be paired.
class Writer {
 public:
  explicit Writer(SecretBuffer& out) : out_(out) {}

  void raw(std::string_view s) {
    for (char ch : s) out_.push_back(static_cast<std::uint8_t>(ch));
  }
  void newline_indent() {
    raw("\n");
    for (int i = 0; i < depth_; ++i) raw("  ");
  }
  void string(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    raw("\"");
    for (char ch : s) {
      const auto u = static_cast<unsigned char>(ch);
      switch (ch) {
        case '"':
          raw("\\\"");
          break;
        case '\\':
          raw("\\\\");
          break;
        case '\n':
          raw("\\n");
          break;
        case '\r':
          raw("\\r");
          break;
        case '\t':
          raw("\\t");
          break;
        case '\b':
          raw("\\b");
          break;
        case '\f':
          raw("\\f");
          break;
        default:
          if (u < 0x20) {
            raw("\\u00");
            out_.push_back(static_cast<std::uint8_t>(HEX[u >> 4]));
            out_.push_back(static_cast<std::uint8_t>(HEX[u & 0xF]));
          } else {
            out_.push_back(u);
          }
      }
    }
    raw("\"");
  }
  // Builds the digits least significant first and then emits them in reverse; the do loop still
  // writes one digit for 0. The scratch array is zeroed because these digits include secret bytes.
  void number(std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) out_.push_back(static_cast<std::uint8_t>(digits[--n]));
    sodium_memzero(digits, sizeof digits);
  }
  void begin(char open) {
    out_.push_back(static_cast<std::uint8_t>(open));
    ++depth_;
    first_ = true;
  }
  // Puts the closing bracket on its own line at the outer indent, so an empty container renders as
  // the bracket, a newline, then the closing bracket. Clearing first_ makes the next sibling get a
  // comma.
  void end(char close) {
    --depth_;
    newline_indent();
    out_.push_back(static_cast<std::uint8_t>(close));
    first_ = false;
  }
  void key(std::string_view k) {
    element();
    string(k);
    raw(": ");
  }
  void element() {
    if (!first_) raw(",");
    first_ = false;
    newline_indent();
  }
  void bytes(std::span<const std::uint8_t> b) {
    begin('[');
    for (std::uint8_t v : b) {
      element();
      number(v);
    }
    end(']');
  }

 private:
  SecretBuffer& out_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

// secret_bytes is omitted when empty and secret_ref when absent; parse_record accepts both keys as
// missing. created_at is always written, even when empty. The output has no trailing newline.
SecretBuffer serialize_record(const IdentityRecord& r) {
  SecretBuffer out;
  Writer w(out);
  const SerializableIdentity& id = r.threshold_identity;
  w.begin('{');
  w.key("display_name");
  w.string(r.display_name);
  w.key("avatar_color");
  w.bytes(r.avatar_color);
  w.key("threshold_identity");
  w.begin('{');
  w.key("single_device");
  w.raw(id.single_device ? "true" : "false");
  w.key("group_public_key");
  w.bytes(id.group_public_key);
  w.key("threshold");
  w.number(id.threshold);
  w.key("total_shares");
  w.number(id.total_shares);
  w.key("share_index");
  w.number(id.share_index);
  if (!id.secret_bytes.empty()) {
    w.key("secret_bytes");
    w.bytes(id.secret_bytes.span());
  }
  w.end('}');
  w.key("created_at");
  w.string(r.created_at);
  w.key("schema_version");
  w.number(r.schema_version);
  if (r.secret_ref) {
    w.key("secret_ref");
    w.begin('{');
    w.key("backend");
    w.string(r.secret_ref->backend);
    w.key("locator");
    w.string(r.secret_ref->locator);
    w.end('}');
  }
  w.end('}');
  return out;
}

}  // namespace vesk::identity
