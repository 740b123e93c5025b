// The quoting helpers: escaped double-quoted text for messages and logs, and
// single-quoted words for shell-like command lines.
#include "common/quote.hpp"

#include "common/utf8.hpp"

namespace vesk {

namespace {

void append_code(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += HEX[c >> 4];
  out += HEX[c & 0xf];
  out += '}';
}

}  // namespace

std::string quote_escaped(std::string_view text) {
  // Because invalid bytes are replaced first, every byte of 0x80 or above in `s` belongs to a
  // valid sequence, and the loop can copy such bytes one by one.
  const std::string s = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_code(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F: after utf8_lossy a 0xC2 lead byte is always followed by a continuation byte.
          append_code(out, static_cast<unsigned char>(s[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += quote_escaped(entries[i]);
  }
  out += ']';
  return out;
}

std::string shell_quote(std::string_view word) {
  // An empty word is quoted as '' so it still shows as one argument.
  const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\$`") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Ends the quoted run, writes an escaped quote and opens a new run, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote(words[i]);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += HEX[u >> 4];
          out += HEX[u & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace vesk
