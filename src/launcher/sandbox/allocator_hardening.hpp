// Allocator hardening for apps that parse untrusted content: the hardened
// allocator preloaded and the shadow-stack tunable, for the apps on the
// untrusted-parsers list (app_lists.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::sandbox {

inline constexpr const char* SCUDO_LIBRARY_NAME = "libclang_rt.scudo_standalone.so";
inline constexpr const char* SHADOW_STACK_TUNABLES = "glibc.cpu.hwcaps=SHSTK";

struct AllocatorHardening {
  // The hardened allocator to bind read-only at its own path and preload.
  std::optional<std::filesystem::path> library;
  // Whether GLIBC_TUNABLES is set to SHADOW_STACK_TUNABLES.
  bool shadow_stack = false;

  bool operator==(const AllocatorHardening&) const = default;
};

// Looks for the scudo library below `root` ("/" in production):
// usr/lib64/<name>, usr/lib/<name>, then usr/lib64/clang and usr/lib/clang
// searched to depth 3 (clang/VERSION/lib/TARGET), subdirectories in reverse
// byte order of their paths, symbolic links to directories not followed.
std::optional<std::filesystem::path> find_scudo_library(const std::filesystem::path& root);

// The hardening of app `app_id` (the manifest's id): nothing unless the
// untrusted-parsers list at `list_file` matches; then the shadow-stack
// tunable, and the library found below `root` if any.
AllocatorHardening allocator_hardening(std::string_view app_id, const std::filesystem::path& list_file,
                                       const std::filesystem::path& root);

// The same with the platform's list path (or its override variable) and root "/".
AllocatorHardening allocator_hardening(std::string_view app_id);

}  // namespace vesk::sandbox
