/*
 * Edits the publisher trust list line by line. trust_add and trust_remove lock the list's
 * directory, read the file as raw lines, change only the lines that hold the key, and write every
 * line back atomically. trust_add normalises the key first, so what it stores is lower-case hex of
 * a valid point. trust_list leaves parsing to the launcher's own reader.
 */
#include "install/trust_list.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/fd_io.hpp"
#include "common/hex.hpp"
#include "common/sodium_init.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "install/tree_copy.hpp"
#include "launcher/runtime/runtime_bundle.hpp"

namespace vesk::install {

namespace fs = std::filesystem;

namespace {

// Holds an exclusive lock on the directory of the list while it is changed.
std::expected<UniqueFd, InstallError> lock_dir(const fs::path& dir) {
  if (auto made = create_shared_dirs(dir); !made) return std::unexpected(made.error());
  // The flock is on the directory's descriptor, so it does not depend on the list file existing.
  // It lasts until the returned descriptor closes; each caller keeps it until it returns.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(InstallError::sys("opening " + display_path(dir), errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(InstallError::sys("locking " + display_path(dir), errno));
  }
  return fd;
}

// The lines of the list as they are; none when there is no file.
std::expected<std::vector<std::string>, InstallError> read_lines(const fs::path& path) {
  auto text = read_file_bounded(path);
  if (!text) {
    if (text.error().kind == FdError::Kind::System && text.error().err == ENOENT) return std::vector<std::string>{};
    return std::unexpected(
        InstallError::of("reading trust list " + display_path(path) + ": " + text.error().message()));
  }
  // A list that is not UTF-8 is refused, so it is never rewritten.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(InstallError::of("trust list " + display_path(path) + " is not UTF-8 text, left as it is"));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The split drops the newlines: "a\nb\n" and "a\nb" both give a, b, and "a\n\nb" keeps the empty
  // middle line. write_lines ends every line with a newline.
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::expected<void, InstallError> write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (auto w = write_file_atomically(path, text, 0644); !w) {
    return std::unexpected(InstallError::of("writing trust list " + display_path(path) + ": " + w.error().message()));
  }
  return {};
}

bool line_is_key(const std::string& line, std::string_view key) {
  // Surrounding whitespace is ignored and ASCII case is folded, so " ABC... " matches the
  // lower-case key.
  return ascii_iequals(trim_unicode_whitespace(line), key);
}

}  // namespace

std::expected<std::string, InstallError> normalise_publisher_key(std::string_view key_hex) {
  std::array<std::uint8_t, 32> key{};
  if (auto r = hex_decode_into(key_hex, key); !r) {
    return std::unexpected(
        InstallError::of("publisher key " + utf8_lossy(key_hex) + " is malformed: " + r.error().message()));
  }
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(InstallError::of(ready.error()));
  // Decoding alone does not make a key: libsodium refuses bytes that do not encode a valid Ed25519
  // point.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return std::unexpected(
        InstallError::of("publisher key " + utf8_lossy(key_hex) + " is not a valid Ed25519 public key"));
  }
  return hex_encode(key);
}

std::expected<bool, InstallError> trust_add(const fs::path& path, std::string_view key_hex) {
  auto key = normalise_publisher_key(key_hex);
  if (!key) return std::unexpected(key.error());
  // A bare file name has an empty parent, so the current directory is locked instead.
  auto lock = lock_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!lock) return std::unexpected(lock.error());
  auto lines = read_lines(path);
  if (!lines) return std::unexpected(lines.error());
  for (const auto& l : *lines) {
    if (line_is_key(l, *key)) return false;
  }
  // The comment line is added only when the list is missing or has no lines.
  if (lines->empty())
    lines->push_back("# Publishers whose runtime bundles the Vesk launcher accepts; one Ed25519 key in hex per line.");
  lines->push_back(*key);
  if (auto r = write_lines(path, *lines); !r) return std::unexpected(r.error());
  return true;
}

std::expected<bool, InstallError> trust_remove(const fs::path& path, std::string_view key_hex) {
  std::error_code ec;
  // A missing list leaves nothing to remove, so no directory is created or locked. symlink_status
  // makes a link at the path count as present.
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  auto lock = lock_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!lock) return std::unexpected(lock.error());
  auto lines = read_lines(path);
  if (!lines) return std::unexpected(lines.error());
  const auto before = lines->size();
  // The argument is matched as given, not normalised, but case-insensitively against each trimmed
  // line.
  std::erase_if(*lines, [&](const std::string& l) { return line_is_key(l, key_hex); });
  if (lines->size() == before) return false;
  if (auto r = write_lines(path, *lines); !r) return std::unexpected(r.error());
  return true;
}

std::vector<std::string> trust_list(const fs::path& path) {
  // A read error gives an empty list, as a missing file does.
  return runtime::read_trusted_publishers(path).value_or(std::vector<std::string>{});
}

}  // namespace vesk::install
