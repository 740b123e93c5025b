/*
 * Implements the strict pull reader. Each call skips white space, checks the next token against
 * what the caller asks for, and advances the single byte offset pos_ past that token. On failure
 * it returns a text that error_here builds from the current offset. Callers walk objects and
 * arrays through begin_object/next_key and begin_array/next_element, which handle the commas and
 * closing brackets. skip_value_at drives the same calls recursively for values the caller ignores.
 * Strings are decoded into a new std::string; numbers are only scanned, and read_unsigned passes
 * their digits to parse_decimal.
 */
#include "identity/json_cursor.hpp"

#include <set>

#include "common/parse_decimal.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vesk::identity {

namespace {

// skip_value_at refuses any value at depth 128 or more, so a skipped value spans depths 0 to 127
// and a container at depth 127 can only be empty.
constexpr int MAX_DEPTH = 128;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Encodes a code point as 1 to 4 bytes. The only caller passes at most 0x10FFFF and never a lone
// surrogate. Example: 0x1F600 takes the last branch and gives F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the UTF-8 sequence starting at `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) {
  // Classifies the lead byte: ASCII gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives
  // 4. A continuation byte, or a byte of 0xF8 or more, gives 0. The caller ensures s is non-empty.
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text is rejected here. Every other check on exactly
  // those n bytes is left to is_valid_utf8.
  if (n == 0 || n > s.size()) return 0;
  return is_valid_utf8(s.substr(0, n)) ? n : 0;
}

}  // namespace

std::string JsonCursor::error_here(std::string_view what) const {
  std::size_t line = 1, column = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (pos_ < text_.size()) ++column;  // the byte at the position itself
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Moves pos_ past white space as a side effect, so readers call it first and then inspect
// text_[pos_] directly. The 0 return cannot be told apart from a NUL byte, which is why at_end
// exists.
char JsonCursor::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::at_end() {
  peek();
  return pos_ >= text_.size();
}

// Classifies the next value by its first byte only, without reading it, so a broken tru still
// reports boolean `true`. pos_ stays on that byte, so the column points at the value.
std::string JsonCursor::invalid_type(std::string_view expected) {
  const char c = peek();
  std::string found;
  if (at_end()) return error_here("EOF while parsing a value");
  switch (c) {
    case '"':
      found = "string";
      break;
    case '{':
      found = "map";
      break;
    case '[':
      found = "sequence";
      break;
    case 't':
      found = "boolean `true`";
      break;
    case 'f':
      found = "boolean `false`";
      break;
    case 'n':
      found = "null";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        found = "number";
      } else {
        return error_here("expected value");
      }
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

JsonCursor::Result JsonCursor::begin_object(std::string_view expected) {
  if (peek() != '{') return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

// Pass first as true right after begin_object and false afterwards; the flag decides whether a
// comma must come before the key. On success the cursor sits just after the colon, and the caller
// must read or skip the value before the next call.
std::expected<std::optional<std::string>, std::string> JsonCursor::next_key(bool first) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    return std::nullopt;
  }
  if (!first) {
    if (c != ',') {
      return std::unexpected(at_end() ? error_here("EOF while parsing an object") : error_here("expected `,` or `}`"));
    }
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(error_here("trailing comma"));
  }
  if (c != '"') {
    // At EOF the message names the unfinished object rather than the missing key.
    return std::unexpected(at_end() ? error_here("EOF while parsing an object") : error_here("key must be a string"));
  }
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  if (peek() != ':') {
    return std::unexpected(at_end() ? error_here("EOF while parsing an object") : error_here("expected `:`"));
  }
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

JsonCursor::Result JsonCursor::begin_array(std::string_view expected) {
  if (peek() != '[') return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

// Uses the same first-flag protocol as next_key. A true result leaves the cursor on an element
// that the caller must consume before calling again.
std::expected<bool, std::string> JsonCursor::next_element(bool first) {
  char c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') {
      return std::unexpected(at_end() ? error_here("EOF while parsing a list") : error_here("expected `,` or `]`"));
    }
    ++pos_;
    if (peek() == ']') return std::unexpected(error_here("trailing comma"));
  }
  // Catches a text that ends right after [ or after a comma. The checks above let both through
  // because peek returned 0.
  if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
  return true;
}

// The caller has already checked the opening quote. Raw bytes below 0x20 are refused, other raw
// bytes are copied one whole UTF-8 sequence at a time, and escapes are translated. pos_ ends just
// past the closing quote.
std::expected<std::string, std::string> JsonCursor::parse_string() {
  // At the opening quote.
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      const std::size_t n = utf8_sequence_length(text_.substr(pos_));
      if (n == 0) return std::unexpected(error_here("invalid unicode code point"));
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto read4 = [&]() -> std::expected<std::uint32_t, std::string> {
          // Jumps to the end of the text so that the EOF error reports the final position.
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return std::unexpected(error_here("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_digit_value(text_[pos_]);
            if (h < 0) return std::unexpected(error_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto cp = read4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(error_here("lone trailing surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = read4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        // Steps back so that the column names the unknown escape letter.
        --pos_;
        return std::unexpected(error_here("invalid escape"));
    }
  }
}

std::expected<std::string, std::string> JsonCursor::read_string(std::string_view expected) {
  if (peek() != '"') return std::unexpected(invalid_type(expected));
  return parse_string();
}

// Compares at pos_ without skipping white space, so callers peek first. Bytes after the word are
// not examined.
JsonCursor::Result JsonCursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(error_here("expected value"));
  pos_ += word.size();
  return {};
}

std::expected<bool, std::string> JsonCursor::read_bool(std::string_view expected) {
  const char c = peek();
  if (c == 't' || c == 'f') {
    const std::string_view word = c == 't' ? "true" : "false";
    if (auto ok = expect_literal(word); !ok) return std::unexpected(ok.error());
    return c == 't';
  }
  return std::unexpected(invalid_type(expected));
}

// For any other value, only white space is consumed, so the caller can still read the value as
// something else.
bool JsonCursor::take_null() {
  if (peek() == 'n' && text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

// Follows the JSON number grammar. A leading 0 ends the integer part, so for 012 only 0 is scanned
// and the 1 is left for the caller to reject. A fraction or an exponent needs at least one digit.
// Example: -0.5e+3 is consumed whole. The result is a view into the text.
std::expected<std::string_view, std::string> JsonCursor::scan_number() {
  const std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Scans the whole number, then classifies it: a fraction or exponent is a type error, a leading
// minus (even -0) is a value error, and so are digits that parse_decimal rejects against max.
// Example: 256 with max 255 gives invalid value: integer `256`, expected u8. Each failure rewinds
// pos_ so that the column points at the number's first byte.
std::expected<std::uint64_t, std::string> JsonCursor::read_unsigned(std::uint64_t max, std::string_view expected) {
  const char c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  const std::size_t start = pos_;
  auto number = scan_number();
  if (!number) return std::unexpected(number.error());
  const std::string_view t = *number;
  const std::string exp(expected);
  if (t.find_first_of(".eE") != std::string_view::npos) {
    pos_ = start;
    return std::unexpected(error_here("invalid type: floating point `" + std::string(t) + "`, expected " + exp));
  }
  if (t.front() == '-') {
    pos_ = start;
    return std::unexpected(error_here("invalid value: integer `" + std::string(t) + "`, expected " + exp));
  }
  const auto v = parse_decimal(t, max);
  if (!v) {
    pos_ = start;
    return std::unexpected(error_here("invalid value: integer `" + std::string(t) + "`, expected " + exp));
  }
  return *v;
}

JsonCursor::Result JsonCursor::skip_value() {
  return skip_value_at(0);
}

// Checks syntax while discarding. Strings are fully decoded, literals and numbers are scanned, and
// each nested value recurses with depth + 1. Each skipped object keeps its own key set, so
// duplicate keys are refused at every level.
JsonCursor::Result JsonCursor::skip_value_at(int depth) {
  if (depth >= MAX_DEPTH) return std::unexpected(error_here("recursion limit exceeded"));
  const char c = peek();
  if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
  switch (c) {
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 't':
      return expect_literal("true");
    case 'f':
      return expect_literal("false");
    case 'n':
      return expect_literal("null");
    case '[': {
      ++pos_;
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto ok = skip_value_at(depth + 1); !ok) return ok;
      }
    }
    case '{': {
      ++pos_;
      std::set<std::string> seen;
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (!seen.insert(**key).second) return std::unexpected(error_here("duplicate field `" + **key + "`"));
        if (auto ok = skip_value_at(depth + 1); !ok) return ok;
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = scan_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(error_here("expected value"));
  }
}

// Call once the top-level value has been read. Any byte other than white space left after it fails
// the whole text.
JsonCursor::Result JsonCursor::finish() {
  if (!at_end()) return std::unexpected(error_here("trailing characters"));
  return {};
}

}  // namespace vesk::identity
