// Per-app hardening decided before the sandbox starts: which seccomp profile
// an app runs under, the compiled classic-BPF filter for it and the descriptor
// that carries that filter to bwrap; and whether the app gets the hardened
// allocator and the shadow-stack tunable.
//
// Both decisions read platform-owned app lists (one entry per line, "#"
// comments, "prefix*" entries). A package may ask for the JIT profile, but
// only the image's entitlement list grants it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace vesk::sandbox {

enum class SeccompProfile {
  Default,  // "vesk-default": the baseline rules with write-xor-execute
  Jit,      // "vesk-jit": the baseline rules without write-xor-execute
};

inline constexpr std::string_view PROFILE_DEFAULT = "vesk-default";
inline constexpr std::string_view PROFILE_JIT = "vesk-jit";

// The profile's name as manifests spell it.
std::string_view profile_name(SeccompProfile profile);

// App lists and where they live.
inline constexpr const char* JIT_ENTITLED_FILE = "/usr/lib/vesk/jit-entitled.conf";
inline constexpr const char* JIT_ENTITLED_FILE_VARIABLE = "VESK_JIT_ENTITLED_FILE";
inline constexpr const char* UNTRUSTED_PARSERS_FILE = "/usr/lib/vesk/untrusted-parsers.conf";
inline constexpr const char* UNTRUSTED_PARSERS_FILE_VARIABLE = "VESK_UNTRUSTED_PARSERS_FILE";

// Entries used when a list file cannot be read as UTF-8 text.
inline constexpr std::array<std::string_view, 1> BUILTIN_JIT_ENTITLED = {"org.vesk.Browser"};
inline constexpr std::array<std::string_view, 3> BUILTIN_UNTRUSTED_PARSERS = {"org.vesk.Browser", "org.vesk.Music",
                                                                              "org.vesk.Video"};

// True when a line of list text `text` matches `app_id`: lines split at line
// feeds, each cut at its first "#" and trimmed; an entry ending in "*" matches
// ids beginning with the rest, any other entry matches the id byte for byte.
bool app_list_matches(std::string_view text, std::string_view app_id);

// True when the list in `list_file` matches `app_id`; when the file cannot be
// read or is not UTF-8, the `builtin` entries are matched exactly instead.
bool app_on_list(const std::filesystem::path& list_file, std::span<const std::string_view> builtin,
                 std::string_view app_id);

// The path of a list: the value of `variable` when it is set (any value),
// otherwise `default_path`.
std::filesystem::path app_list_path(const char* variable, const char* default_path);

// Picks the profile for the manifest's requested name `requested` and its id
// `app_id`, reading the JIT entitlement list at `jit_list_file`. Downgrades
// are reported as one line on `notices`; a request never fails.
SeccompProfile choose_seccomp_profile(std::string_view requested, std::string_view app_id,
                                      const std::filesystem::path& jit_list_file, std::ostream& notices);

// The same, with the platform's list path (or its override variable) and
// notices on standard error.
SeccompProfile choose_seccomp_profile(std::string_view requested, std::string_view app_id);

class SeccompError {
 public:
  enum class Kind { Compile, UnsupportedArchitecture, Staging };

  // `compiler_message` says which libseccomp call failed and why.
  static SeccompError compile(std::string compiler_message);
  static SeccompError unsupported_architecture(std::string architecture);
  // `system_error` is the system error text (or "pwrite returned 0").
  static SeccompError staging(std::string system_error);

  Kind kind() const { return kind_; }
  // The carried value alone: the compiler message, architecture or system error.
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  SeccompError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A compiled classic-BPF program: consecutive 8-byte `sock_filter`
// instructions in host (little-endian) byte order, as bwrap reads them.
using SeccompBlob = std::vector<std::uint8_t>;

// Compiles the baseline rules of `profile` for x86-64 with libseccomp.
// Unmatched calls are allowed; matched ones fail with EPERM, except `clone3`,
// which fails with ENOSYS so the C library falls back to the checked `clone`.
// Calls of a foreign ABI (i386 through int 0x80, x32) kill the process.
std::expected<SeccompBlob, SeccompError> compile_seccomp_filter(SeccompProfile profile);

// Puts `blob` into an anonymous memory file (an O_TMPFILE file in
// `fallback_dir` when memfd_create fails) and returns it positioned at 0,
// close-on-exec; the spawn moves it onto descriptor 16 for bwrap. Errors are
// of kind Staging; the launch reports them as its I/O error with `detail()`.
std::expected<UniqueFd, SeccompError> stage_seccomp_filter(std::span<const std::uint8_t> blob,
                                                           const std::filesystem::path& fallback_dir = "/tmp");

// The fallback of `stage_seccomp_filter` on its own: an unnamed O_TMPFILE
// file in `dir`, mode 0600, holding `blob`.
std::expected<UniqueFd, SeccompError> stage_in_tmpfile(std::span<const std::uint8_t> blob,
                                                       const std::filesystem::path& dir);

// Allocator hardening for apps that parse untrusted content.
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
