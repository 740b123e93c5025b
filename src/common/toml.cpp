#define TOML_HEADER_ONLY 0
#define TOML_IMPLEMENTATION
#include "common/toml.hpp"

#include <algorithm>
#include <array>

// toml++ itself is trusted with well-formed input only as far as the checks
// in front of it go: every document first passes `prescan`, which bounds its
// size and how deeply it nests (toml++ recurses once per component of a
// dotted key or table header, so a long enough key overflows the stack) and
// refuses non-ASCII characters wherever toml++ would ask whether they are
// white space: toml++ 3.3 reaches undefined behaviour for some of them
// (U+00A1..U+0499 among others) right after a bare key, inside a bare value,
// and after a backslash in a multi-line string.

#include <sstream>

namespace vesk::tomlx {

namespace {

// " at line L" for byte offset `at` of `text`.
std::string line_of(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  return " at line " + std::to_string(line);
}

// Checks what toml++ must not see: a text over MAX_TOML_BYTES; a key or table
// header of more than MAX_KEY_COMPONENTS components; arrays and inline tables
// nested deeper than MAX_NESTING; a byte of 0x80 or above outside strings and
// comments or right after a backslash (and white space) in a multi-line
// basic string; a string glued to a bare value before it ends (`a = 1"é"`,
// `a = [1=."é"]`): toml++ reads a bare value (number, date, boolean) on to
// the next white space, "]", "}", "," or "#" without regard to quotes, so
// the string's bytes would reach it as if outside one. The scan knows just
// enough TOML to tell strings (all four kinds, with escapes) and comments
// from the rest, and keys from values; it counts the dots of each run of
// text between the characters that end a key or a value (line feed, "=",
// ",", brackets and braces), so a value like 1.5 counts one dot and a key
// a.b.c two. Anything else is left to the reader.
std::optional<std::string> prescan(std::string_view text) {
  if (text.size() > MAX_TOML_BYTES) {
    return "TOML document of " + std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(MAX_TOML_BYTES) + " accepted";
  }
  enum class State { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Plain;
  std::size_t dots = 0;
  std::size_t nesting = 0;
  // What each open bracket or brace is; keys are read at the top level
  // before "=", in table headers, and in inline tables before "=".
  enum class Scope : unsigned char { Header, Array, Table, TableValue };
  std::array<Scope, MAX_NESTING> scopes{};
  bool top_value = false;  // past the "=" of a top-level key/value line
  auto in_key = [&] {
    if (nesting == 0) return !top_value;
    const Scope top = scopes[nesting - 1];
    return top == Scope::Header || top == Scope::Table;
  };
  // Inside a run of plain text that toml++ would read as one bare value.
  bool bare = false;
  auto ends_bare_value = [](char c) {
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#';
  };
  const std::size_t n = text.size();
  auto run_of = [&](std::size_t i, char c) {
    std::size_t k = 0;
    while (i + k < n && text[i + k] == c) ++k;
    return k;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (state) {
      // A line feed that ends a comment or an unterminated string also ends
      // the line for the plain text: it is read again there.
      case State::Comment:
        if (c == '\n') state = State::Plain, --i;
        break;
      case State::Basic:
        if (c == '\\')
          ++i;  // the escaped character cannot end the string
        else if (c == '"')
          state = State::Plain;
        else if (c == '\n')
          state = State::Plain, --i;
        break;
      case State::Literal:
        if (c == '\'')
          state = State::Plain;
        else if (c == '\n')
          state = State::Plain, --i;
        break;
      case State::MultiBasic:
      case State::MultiLiteral: {
        const char quote = state == State::MultiBasic ? '"' : '\'';
        if (state == State::MultiBasic && c == '\\') {
          // toml++ asks whether the first character after a backslash and
          // any white space and line breaks is white space, which is
          // undefined for some non-ASCII characters: none may stand there.
          std::size_t next = i + 1;
          while (next < n && (text[next] == ' ' || text[next] == '\t' || (text[next] >= '\n' && text[next] <= '\r')))
            ++next;
          if (next < n && static_cast<unsigned char>(text[next]) >= 0x80) {
            return "non-ASCII character after a backslash in a multi-line string" + line_of(text, next) +
                   " (not supported there)";
          }
          ++i;
        } else if (c == quote) {
          const std::size_t k = run_of(i, quote);
          // Up to two quotes of the content may touch the closing three.
          if (k >= 3) state = State::Plain;
          i += std::min<std::size_t>(k, 5) - 1;
        }
        break;
      }
      case State::Plain: {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
          return "non-ASCII byte outside a string or comment" + line_of(text, i) +
                 " (TOML allows them only in strings and comments)";
        }
        if ((c == '"' || c == '\'') && bare) return "string right after a bare value or key" + line_of(text, i);
        if (ends_bare_value(c) || (in_key() && (c == '.' || c == '='))) {
          bare = false;
        } else if (c != '[' && c != '{' && c != '"' && c != '\'') {
          bare = true;
        }
        switch (c) {
          case '#':
            state = State::Comment;
            break;
          case '"':
          case '\'': {
            const bool multi = run_of(i, c) >= 3;
            state =
                c == '"' ? (multi ? State::MultiBasic : State::Basic) : (multi ? State::MultiLiteral : State::Literal);
            if (multi) i += 2;
            break;
          }
          case '.':
            if (++dots >= MAX_KEY_COMPONENTS) {
              return "key or table header of more than " + std::to_string(MAX_KEY_COMPONENTS) + " components" +
                     line_of(text, i);
            }
            break;
          case '[':
          case '{': {
            const Scope scope = c == '{' ? Scope::Table
                                : (nesting == 0 && !top_value) || (nesting > 0 && scopes[nesting - 1] == Scope::Header)
                                    ? Scope::Header
                                    : Scope::Array;
            dots = 0;
            if (++nesting > MAX_NESTING) {
              return "arrays or tables nested more than " + std::to_string(MAX_NESTING) + " deep" + line_of(text, i);
            }
            scopes[nesting - 1] = scope;
            break;
          }
          case ']':
          case '}':
            dots = 0;
            if (nesting > 0) --nesting;
            break;
          case '=':
            dots = 0;
            if (nesting == 0)
              top_value = true;
            else if (scopes[nesting - 1] == Scope::Table)
              scopes[nesting - 1] = Scope::TableValue;
            break;
          case ',':
            dots = 0;
            if (nesting > 0 && scopes[nesting - 1] == Scope::TableValue) scopes[nesting - 1] = Scope::Table;
            break;
          case '\n':
            dots = 0;
            if (nesting == 0) top_value = false;
            break;
          default:
            break;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  if (auto refused = prescan(text)) return std::unexpected(*refused);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string msg(e.description());
    const auto& where = e.source().begin;
    if (where.line) msg += " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column);
    return std::unexpected(msg);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string qualified(std::string_view key, std::string_view where) {
  if (where.empty()) return std::string(key);
  return std::string(where) + "." + std::string(key);
}

std::string missing_field(std::string_view key, std::string_view where) {
  std::string msg = "missing field `" + std::string(key) + "`";
  if (!where.empty()) msg += " in `" + std::string(where) + "`";
  return msg;
}

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string position(const toml::node& node) {
  const auto& src = node.source();
  if (!src.begin.line) return "";
  return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

namespace {

std::string wrong_type(const toml::node& node, std::string_view expected, std::string_view key,
                       std::string_view where) {
  return "invalid type: " + type_name(node) + ", expected " + std::string(expected) + " for key `" +
         qualified(key, where) + "`" + position(node);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> opt_string(const toml::table& table, std::string_view key,
                                                                  std::string_view where) {
  const toml::node* n = table.get(key);
  if (!n) return std::optional<std::string>{};
  if (const auto* s = n->as_string()) return std::optional<std::string>{s->get()};
  return std::unexpected(wrong_type(*n, "a string", key, where));
}

std::expected<std::optional<std::vector<std::string>>, std::string> opt_string_list(const toml::table& table,
                                                                                    std::string_view key,
                                                                                    std::string_view where) {
  const toml::node* n = table.get(key);
  if (!n) return std::optional<std::vector<std::string>>{};
  const auto* arr = n->as_array();
  if (!arr) return std::unexpected(wrong_type(*n, "a sequence of strings", key, where));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& el : *arr) {
    const auto* s = el.as_string();
    if (!s) return std::unexpected(wrong_type(el, "a string", key, where));
    out.push_back(s->get());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

std::expected<const toml::table*, std::string> opt_table(const toml::table& table, std::string_view key,
                                                         std::string_view where) {
  const toml::node* n = table.get(key);
  if (!n) return static_cast<const toml::table*>(nullptr);
  if (const auto* t = n->as_table()) return t;
  return std::unexpected(wrong_type(*n, "a table", key, where));
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const toml::table& table, std::string_view key,
                                                                 std::string_view where) {
  const toml::node* n = table.get(key);
  if (!n) return std::optional<std::uint64_t>{};
  const auto* i = n->as_integer();
  if (!i) return std::unexpected(wrong_type(*n, "an unsigned integer", key, where));
  if (i->get() < 0)
    return std::unexpected("invalid value: integer `" + std::to_string(i->get()) +
                           "`, expected an unsigned integer for key `" + qualified(key, where) + "`" + position(*n));
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(i->get())};
}

}  // namespace vesk::tomlx
