#define TOML_HEADER_ONLY 0
#define TOML_IMPLEMENTATION
#include "common/toml.hpp"

#include <sstream>

namespace vesk::tomlx {

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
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
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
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
