// Strict JSON parsing. The parse runs over an iterator that records how far
// the reader has consumed the text: when the reader reports a key, it has
// just consumed the key's closing quotation mark, so the key's own position
// is found by stepping back to its opening mark (within a JSON string a
// quotation mark is always escaped, i.e. preceded by an odd run of
// backslashes). Syntax errors carry the byte count the library reports.
#include "common/json.hpp"

#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vesk::jsonx {

namespace {

// A forward iterator over the text that publishes, in `*consumed`, how many
// bytes the reader has taken.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* begin, const char* at, std::size_t* consumed)
      : begin_(begin), at_(at), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// The offset of the opening quotation mark of the string whose closing mark
// is at `close`; `close` itself when the text does not look like that.
std::size_t string_start(std::string_view text, std::size_t close) {
  if (close >= text.size() || text[close] != '"') return close;
  for (std::size_t i = close; i-- > 0;) {
    if (text[i] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return close;
}

// The description of a library parse error without its "[json.exception...]
// parse error at line L, column C: " prefix, which is rebuilt by message().
std::string parse_error_detail(const std::string& what) {
  const auto at = what.find("parse error");
  if (at == std::string::npos) return what;
  const auto colon = what.find(": ", at);
  if (colon == std::string::npos) return what;
  return what.substr(colon + 2);
}

JsonError positioned(JsonError error, std::string_view text, std::size_t offset) {
  const auto [line, column] = line_column(text, offset);
  error.line = line;
  error.column = column;
  return error;
}

}  // namespace

std::string JsonError::message() const {
  const std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column);
  if (kind == Kind::DuplicateKey) return "duplicate field " + backticked(key) + where;
  return "parse error" + where + ": " + detail;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::expected<Json, JsonError> parse_strict(std::string_view text) {
  std::size_t consumed = 0;
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<JsonError> duplicate;
  const Json::parser_callback_t track_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open_objects.empty() || duplicate) break;
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          JsonError error{JsonError::Kind::DuplicateKey, "", key, 0, 0};
          duplicate = positioned(std::move(error), text, string_start(text, consumed > 0 ? consumed - 1 : 0));
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    const TrackingIterator first(text.data(), text.data(), &consumed);
    const TrackingIterator last(text.data(), text.data() + text.size(), nullptr);
    Json value = Json::parse(first, last, track_keys);
    if (duplicate) return std::unexpected(std::move(*duplicate));
    return value;
  } catch (const Json::parse_error& e) {
    // e.byte counts the bytes read, the offending one included.
    JsonError error{JsonError::Kind::Syntax, parse_error_detail(e.what()), "", 0, 0};
    return std::unexpected(positioned(std::move(error), text, e.byte > 0 ? e.byte - 1 : 0));
  } catch (const std::exception& e) {
    JsonError error{JsonError::Kind::Syntax, e.what(), "", 0, 0};
    return std::unexpected(positioned(std::move(error), text, consumed));
  }
}

std::string backticked(std::string_view name) {
  return "`" + std::string(name) + "`";
}

std::string found(const Json& v) {
  return std::string(", found ") + v.type_name();
}

std::expected<std::string, std::string> decode_string(const Json& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected("expected " + std::string(what) + " as a string" + found(v));
  return v.get<std::string>();
}

std::expected<Tagged, std::string> decode_tagged(const Json& v, std::string_view what) {
  if (v.is_string()) return Tagged{v.get<std::string>(), nullptr};
  if (v.is_object() && v.size() == 1) return Tagged{v.begin().key(), &v.begin().value()};
  return std::unexpected("expected " + std::string(what) + " as a variant name or an object with one key" + found(v));
}

std::expected<const Json*, std::string> variant_data(const Tagged& t, std::string_view what) {
  if (t.data == nullptr)
    return std::unexpected(std::string(what) + " variant " + backticked(t.name) + " needs a value");
  return t.data;
}

OrderedJson tagged_json(std::string_view name, OrderedJson data) {
  OrderedJson out = OrderedJson::object();
  out[std::string(name)] = std::move(data);
  return out;
}

}  // namespace vesk::jsonx
