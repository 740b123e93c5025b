// Exec line splitting and field-code expansion. The splitter walks the text
// once, recording for each output byte whether it came from a quoted part;
// the expander reads that record to decide how a %f or %u is substituted and
// whether its value must be plain.
#include "launcher/host/exec_line.hpp"

#include <algorithm>

#include "common/unicode_letters.hpp"
#include "common/utf8.hpp"

namespace vesk::host {

namespace {

// Length of the UTF-8 encoded White_Space character at `s[i]`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xe2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_url_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool is_plain_ascii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" /._-+,:@=%~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The code point of the well-formed UTF-8 sequence at s[i] and its length,
// or a length of 0.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c0 = b(0);
  std::size_t len = c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : c0 >= 0xc0 ? 2 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return {0, 0};
  char32_t cp = c0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3f);
  return {cp, len};
}

// Why `value` may not stand in for field code `code`: a URL beginning with
// "-" anywhere, a value that is not plain in an argument with a quoted part.
std::optional<FieldCodeRefusal> refusal_for(char code, std::string_view value, bool quoted_argument) {
  if ((code == 'u' || code == 'U') && value.starts_with('-')) {
    return FieldCodeRefusal{FieldCodeRefusal::Kind::OptionLikeUrl, code};
  }
  if (quoted_argument && !is_plain_value(value)) {
    return FieldCodeRefusal{FieldCodeRefusal::Kind::NotPlainInQuotes, code};
  }
  return std::nullopt;
}

bool has_quoted_part(const ExecArg& arg) {
  return std::find(arg.quoted.begin(), arg.quoted.end(), true) != arg.quoted.end();
}

// The values of %F or %U standing quoted as a whole argument: one word list
// for the shell that will read it.
std::string shell_words(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out.push_back(' ');
    out += shell_single_quote(v);
  }
  return out;
}

// Expands the codes of an argument that is not exactly %F, %U or %i; nothing
// when the argument is to be removed.
std::expected<std::optional<std::string>, FieldCodeRefusal> expand_in_argument(const ExecArg& arg,
                                                                               const FieldValues& v) {
  const std::string& t = arg.text;
  const bool quoted_argument = has_quoted_part(arg);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out.push_back(t[i]);
      continue;
    }
    const bool quoted = arg.quoted[i];
    const char code = i + 1 < t.size() ? t[i + 1] : '\0';
    ++i;
    const std::string* value = nullptr;
    switch (code) {
      case '%':
        out.push_back('%');
        break;
      case 'c':
        value = &v.name;
        break;
      case 'k':
        value = &v.desktop_file;
        break;
      case 'f':
      case 'u': {
        const auto& list = code == 'f' ? v.files : v.urls;
        if (list.empty()) return std::nullopt;
        value = &list.front();
        break;
      }
      case 'F':
      case 'U':
      case 'i':
        return std::nullopt;
      default:
        break;  // every other code, and a lone % at the end, is dropped
    }
    if (value == nullptr) continue;
    if (auto refusal = refusal_for(code, *value, quoted_argument)) return std::unexpected(*refusal);
    // The name and the entry's path were never quoted for a shell; keep them so.
    out += quoted && (code == 'f' || code == 'u') ? shell_single_quote(*value) : *value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view exec_split_reason(ExecSplitError error) {
  switch (error) {
    case ExecSplitError::UnterminatedQuote:
      return "Exec value has an unterminated quote";
    case ExecSplitError::Empty:
      break;
  }
  return "Exec value is empty, so there is no program to run";
}

std::expected<std::vector<ExecArg>, ExecSplitError> split_exec(std::string_view exec) {
  std::vector<ExecArg> args;
  ExecArg current;
  bool started = false;  // a word (possibly an empty quoted one) is open
  bool in_quotes = false;
  auto push = [&](char c, bool quoted) {
    current.text.push_back(c);
    current.quoted.push_back(quoted);
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\') {
        if (i + 1 == exec.size()) return std::unexpected(ExecSplitError::UnterminatedQuote);
        const char next = exec[i + 1];
        if (next == '"' || next == '$' || next == '`' || next == '\\') {
          push(next, true);
          ++i;
        } else {
          push(c, true);  // the backslash stays, the next character is read as usual
        }
      } else {
        push(c, true);
      }
      continue;
    }
    if (const std::size_t ws = whitespace_at(exec, i); ws != 0) {
      if (started) {
        args.push_back(std::move(current));
        current = ExecArg{};
        started = false;
      }
      i += ws - 1;
      continue;
    }
    started = true;
    if (c == '"') {
      in_quotes = true;
    } else {
      push(c, false);
    }
  }
  if (in_quotes) return std::unexpected(ExecSplitError::UnterminatedQuote);
  if (started) args.push_back(std::move(current));
  if (args.empty()) return std::unexpected(ExecSplitError::Empty);
  return args;
}

std::string file_url(std::string_view file) {
  if (file.find("://") != std::string_view::npos) return std::string(file);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : file) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_url_safe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    }
  }
  return out;
}

bool is_plain_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    if (is_plain_ascii(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    const auto [cp, len] = decode_utf8(value, i);
    if (len == 0 || !is_non_ascii_letter(cp)) return false;
    i += len;
  }
  return true;
}

FieldValues field_values(const std::optional<std::string>& open, const std::optional<std::string>& open_url) {
  FieldValues v;
  // A relative name beginning with "-" would be read as an option.
  if (open) v.files.push_back(open->starts_with('-') ? "./" + *open : *open);
  if (open_url) {
    v.urls.push_back(*open_url);
  } else if (open) {
    v.urls.push_back(file_url(*open));
  }
  return v;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::expected<std::vector<std::string>, FieldCodeRefusal> expand_field_codes(const std::vector<ExecArg>& args,
                                                                             const FieldValues& v) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    const std::string& t = arg.text;
    // The markers are taken from the line itself, never from a value: a
    // file called "@@" is still a file to open.
    if (t == "@@" || t == "@@u") continue;
    if (t == "%F" || t == "%U") {
      const auto& list = t == "%F" ? v.files : v.urls;
      for (const auto& value : list) {
        if (auto refusal = refusal_for(t[1], value, arg.quoted[0])) return std::unexpected(*refusal);
      }
      if (arg.quoted[0]) {
        if (!list.empty()) out.push_back(shell_words(list));
      } else {
        out.insert(out.end(), list.begin(), list.end());
      }
    } else if (t == "%i") {
      if (v.icon) {
        out.emplace_back("--icon");
        out.push_back(*v.icon);
      }
    } else if (t.find('%') == std::string::npos) {
      out.push_back(t);
    } else {
      auto expanded = expand_in_argument(arg, v);
      if (!expanded) return std::unexpected(expanded.error());
      if (*expanded) out.push_back(std::move(**expanded));
    }
  }
  return out;
}

}  // namespace vesk::host
