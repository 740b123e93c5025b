// toml++ in its compiled form (the implementation lives in toml.cpp), plus
// strict typed accessors that turn a wrong type into an error text naming the
// key and its position. Documents are parsed with parse_toml(), which never
// throws.
#pragma once

#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tomlx {

// Bounds on what parse_toml hands to the reader; every TOML file we read
// (manifest, registry, bundle.toml) is someone else's and may be hostile.
inline constexpr std::size_t MAX_TOML_BYTES = 1 << 20;
inline constexpr std::size_t MAX_KEY_COMPONENTS = 64;  // of one dotted key or table header
inline constexpr std::size_t MAX_NESTING = 64;         // arrays and inline tables inside each other

// Parses `text`; the error is the reader's message with its line and column.
// Before the reader sees it, a text over MAX_TOML_BYTES, a dotted key or
// header of more than MAX_KEY_COMPONENTS components, nesting deeper than
// MAX_NESTING, a non-ASCII byte outside strings and comments or after a
// backslash in a multi-line string, or a string glued to a bare value or key
// is refused with a message saying which and on what line.
std::expected<toml::table, std::string> parse_toml(std::string_view text);

// `key` of `table` as text; nothing when absent; an error text when of another type.
// `where` is the dotted path of the table ("" for the root), used in messages.
std::expected<std::optional<std::string>, std::string> opt_string(const toml::table& table, std::string_view key,
                                                                  std::string_view where);
std::expected<std::optional<std::vector<std::string>>, std::string> opt_string_list(const toml::table& table,
                                                                                    std::string_view key,
                                                                                    std::string_view where);
std::expected<const toml::table*, std::string> opt_table(const toml::table& table, std::string_view key,
                                                         std::string_view where);
// Unsigned 64-bit integer (TOML integers are signed 64-bit: negative is an error).
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const toml::table& table, std::string_view key,
                                                                 std::string_view where);

// "missing field `key`" (with the table path when not the root).
std::string missing_field(std::string_view key, std::string_view where);

// The dotted name of `key` inside `where`.
std::string qualified(std::string_view key, std::string_view where);

// A short name of a node's TOML type ("string", "integer", "table", ...).
std::string type_name(const toml::node& node);

// " at line L, column C" for a node with a known source position, else "".
std::string position(const toml::node& node);

}  // namespace vesk::tomlx
