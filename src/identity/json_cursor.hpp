// A strict pull reader for JSON text, for decoders that know the shape they
// expect and want every fault reported with its line and column.
//
// The decoder drives the cursor (begin an object, read a key, read a string
// or an unsigned integer, skip a value it does not know). Every error text
// ends in " at line L column C" (1-based; the column counts bytes). Values
// are never collected into a document, so a decoder can put secret numbers
// straight into a wiped buffer. Nesting deeper than 128 levels is refused.
//
// The launcher's strict reader (common/json.hpp) builds an nlohmann::json
// document, whose copies of the bytes nobody wipes; identity records hold key
// material, so the identity code reads them through this cursor instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::identity {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  using Result = std::expected<void, std::string>;

  // `what` followed by " at line L column C" for the current position.
  std::string error_here(std::string_view what) const;

  // Skips white space and returns the next byte (0 at the end).
  char peek();
  bool at_end();

  // "invalid type: <what the next value is>, expected <expected>".
  std::string invalid_type(std::string_view expected);

  // Consumes `{`. Then next_key(first) reads `"key":` or the closing `}`
  // (returns nothing then), handling the commas between members.
  Result begin_object(std::string_view expected);
  std::expected<std::optional<std::string>, std::string> next_key(bool first);

  // Consumes `[`; next_element(first) says whether an element follows,
  // consuming the comma before it or the closing `]`.
  Result begin_array(std::string_view expected);
  std::expected<bool, std::string> next_element(bool first);

  std::expected<std::string, std::string> read_string(std::string_view expected);
  std::expected<bool, std::string> read_bool(std::string_view expected);
  // An integer in 0..=max; other numbers and values are type or value errors
  // naming `expected` ("u8", "u16", "u32").
  std::expected<std::uint64_t, std::string> read_unsigned(std::uint64_t max, std::string_view expected);
  // Consumes `null` when it is next; says whether it did.
  bool take_null();

  // Reads and discards any value, checking its syntax and duplicate keys.
  Result skip_value();

  // Only white space may follow the value.
  Result finish();

 private:
  std::expected<std::string, std::string> parse_string();
  Result skip_value_at(int depth);
  Result expect_literal(std::string_view word);
  // Scans a number's text; fills whether it has a fraction/exponent or sign.
  std::expected<std::string_view, std::string> scan_number();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace vesk::identity
