// Strict JSON reading on nlohmann::json: a parse that refuses an object
// holding the same key twice (the library would keep the last one silently)
// and places every error at a line and column, plus the decoding helpers for
// externally tagged variants (a variant without data is its name as a string,
// "Grant"; one with data is an object with exactly one key, the name, holding
// the data). Only files that read or write JSON include this header: it
// brings in nlohmann::json.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk::jsonx {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Why a text is not accepted as JSON.
struct JsonError {
  enum class Kind {
    Syntax,        // not JSON; `detail` is the reader's description
    DuplicateKey,  // an object holds `key` twice; the position is the second one's
  };
  Kind kind = Kind::Syntax;
  std::string detail;
  std::string key;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes

  // Syntax: "parse error at line L, column C: <detail>"; DuplicateKey:
  // "duplicate field `key` at line L, column C".
  std::string message() const;
};

// The 1-based line and byte column of the byte at `offset` in `text` (an
// offset past the end counts as the end).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// The JSON value in `text`, refusing a key that appears twice in one object
// (checked with one hash set per open object); never throws.
std::expected<Json, JsonError> parse_strict(std::string_view text);

// `name` between backticks, the way messages name keys and variants.
std::string backticked(std::string_view name);

// ", found <type name of v>", the tail of a type-mismatch message.
std::string found(const Json& v);

// `v` as a string, else "expected <what> as a string, found <type>".
std::expected<std::string, std::string> decode_string(const Json& v, std::string_view what);

// A tagged variant as read: its name, and its data (null for the bare-name form).
struct Tagged {
  std::string name;
  const Json* data = nullptr;
};

// `v` as a tagged variant, else "expected <what> as a variant name or an
// object with one key, found <type>".
std::expected<Tagged, std::string> decode_tagged(const Json& v, std::string_view what);

// The data of `t`, else "<what> variant `name` needs a value".
std::expected<const Json*, std::string> variant_data(const Tagged& t, std::string_view what);

// The enumerator whose index in `names` holds `name`, else "unknown <what>
// variant `name`".
template <typename E, std::size_t N>
std::expected<E, std::string> decode_name(std::string_view name, std::string_view what,
                                          const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::unexpected("unknown " + std::string(what) + " variant " + backticked(name));
}

// A unit variant (its name as a string) decoded with decode_name, else
// "expected <what> as a variant name, found <type>".
template <typename E, std::size_t N>
std::expected<E, std::string> decode_unit(const Json& v, std::string_view what,
                                          const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return std::unexpected("expected " + std::string(what) + " as a variant name" + found(v));
  return decode_name<E>(v.get_ref<const std::string&>(), what, names);
}

// `decoded`, with its error prefixed by "`key`: ".
template <typename T>
std::expected<T, std::string> in_field(std::string_view key, std::expected<T, std::string> decoded) {
  if (!decoded) return std::unexpected(backticked(key) + ": " + decoded.error());
  return decoded;
}

// The written form of a variant with data: {"name": data}.
OrderedJson tagged_json(std::string_view name, OrderedJson data);

}  // namespace vesk::jsonx
