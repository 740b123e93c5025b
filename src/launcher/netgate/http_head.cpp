// HTTP proxy head parsing for the egress gate. Pure text work: the gate reads
// the head, this file decides what it asks for.
#include "launcher/netgate/http_head.hpp"

#include <vector>

#include "common/parse_decimal.hpp"

namespace vesk::netgate {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The bound 0xffff keeps any accepted value within 16 bits, so the narrowing cast below keeps
  // it.
  const auto value = parse_signed_decimal(text, DecimalSign::Plus, 0xffff);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of ASCII white space separate words and leading or repeated blanks give no empty words: "
// GET  /x " yields "GET" and "/x".
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Only A–Z are folded; every other byte, including non-ASCII ones, must be equal as it is.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    // Anything after "]" must be a port part: "[::1]:8080" is taken, "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    // The search starts after the first character: "example.org:8080" splits into "example.org"
    // and ":8080", and an empty text gives an empty host with the default port.
    const auto colon = text.empty() ? std::string_view::npos : text.find(':', 1);
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  std::uint16_t port = default_port;
  if (!rest.empty()) {
    // The ":" is dropped before parsing, so "a:b:c" fails on "b:c".
    const auto parsed = parse_port(rest.substr(1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return Authority{std::string(host), port};
}

std::expected<ProxyRequest, HeadParseError> parse_proxy_head(std::string_view head) {
  std::vector<std::string_view> lines;
  // The piece after the last CR LF is pushed too, so lines always holds at least one entry for
  // front() below.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const auto words = split_words(lines.front());
  if (words.size() < 2) return std::unexpected(HeadParseError{});
  const std::string_view method = words[0];
  const std::string_view target = words[1];
  // Words after the third are ignored.
  const std::string_view version = words.size() > 2 ? words[2] : std::string_view("HTTP/1.1");

  ProxyRequest request;
  if (equals_ignoring_ascii_case(method, "CONNECT")) {
    auto authority = parse_authority(target, 443);
    if (!authority) return std::unexpected(HeadParseError{});
    request.target = std::move(*authority);
    request.tunnel = true;
    return request;
  }

  if (!target.starts_with("http://") && !target.starts_with("HTTP://")) return std::unexpected(HeadParseError{});
  const std::string_view rest = target.substr(7);
  const auto slash = rest.find('/');
  auto authority = parse_authority(rest.substr(0, slash), 80);
  if (!authority) return std::unexpected(HeadParseError{});
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  request.target = std::move(*authority);
  std::string& out = request.upstream_head;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // Copying stops at the first empty line, so bytes after the head never enter upstream_head.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) out.append(lines[i]).append("\r\n");
  out.append("\r\n");
  return request;
}

}  // namespace vesk::netgate
