// The allocator hardening decision; see allocator_hardening.hpp.
#include "launcher/sandbox/allocator_hardening.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "launcher/sandbox/app_lists.hpp"

namespace vesk::sandbox {

namespace {

bool is_file_followed(const std::filesystem::path& p) {
  std::error_code ec;
  // With an error code, any failure returns false instead of throwing, so unreadable paths count
  // as absent.
  return std::filesystem::is_regular_file(p, ec);  // follows symbolic links
}

// Depth-first search: the library directly in `dir` wins, then subdirectories in descending path
// order, so of clang/17 and clang/18 the "18" tree is searched first.
std::optional<std::filesystem::path> search_clang(const std::filesystem::path& dir, int depth) {
  auto candidate = dir / SCUDO_LIBRARY_NAME;
  if (is_file_followed(candidate)) return candidate;
  if (depth <= 0) return std::nullopt;

  std::vector<std::filesystem::path> subdirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Linked directories are not descended, which also keeps the walk from looping.
    auto status = it->symlink_status(type_ec);
    if (!type_ec && std::filesystem::is_directory(status)) subdirs.push_back(it->path());
  }
  // An iteration error abandons the whole directory, even if some subdirectories were already
  // collected.
  if (ec) return std::nullopt;
  std::sort(subdirs.begin(), subdirs.end(), [](const auto& a, const auto& b) { return a.native() > b.native(); });
  for (const auto& sub : subdirs) {
    if (auto found = search_clang(sub, depth - 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_scudo_library(const std::filesystem::path& root) {
  // The fixed library directories come first, lib64 before lib.
  for (const char* dir : {"usr/lib64", "usr/lib"}) {
    auto candidate = root / dir / SCUDO_LIBRARY_NAME;
    if (is_file_followed(candidate)) return candidate;
  }
  for (const char* dir : {"usr/lib64/clang", "usr/lib/clang"}) {
    // Depth 3 reaches clang/VERSION/lib/TARGET; each level checks its own directory before
    // descending.
    if (auto found = search_clang(root / dir, 3)) return found;
  }
  return std::nullopt;
}

AllocatorHardening allocator_hardening(std::string_view app_id, const std::filesystem::path& list_file,
                                       const std::filesystem::path& root) {
  // Off the list: no library and no shadow-stack tunable.
  if (!app_on_list(list_file, BUILTIN_UNTRUSTED_PARSERS, app_id)) return {};
  // The shadow-stack tunable is set even when no library was found.
  return AllocatorHardening{find_scudo_library(root), true};
}

AllocatorHardening allocator_hardening(std::string_view app_id) {
  return allocator_hardening(app_id, app_list_path(UNTRUSTED_PARSERS_FILE_VARIABLE, UNTRUSTED_PARSERS_FILE), "/");
}

}  // namespace vesk::sandbox
