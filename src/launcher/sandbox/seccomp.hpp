// The seccomp filter of a launch: which profile an app runs under, the
// compiled classic-BPF filter for it and the descriptor that carries that
// filter to bwrap. A package may ask for the JIT profile, but only the
// image's entitlement list (app_lists.hpp) grants it.
#pragma once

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
#include "launcher/launch_error.hpp"

namespace vesk::sandbox {

enum class SeccompProfile {
  Default,  // "vesk-default": the baseline rules with write-xor-execute
  Jit,      // "vesk-jit": the baseline rules without write-xor-execute
};

inline constexpr std::string_view PROFILE_DEFAULT = "vesk-default";
inline constexpr std::string_view PROFILE_JIT = "vesk-jit";

// The profile's name as manifests spell it.
std::string_view profile_name(SeccompProfile profile);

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
// Unmatched calls are allowed; matched ones fail with EPERM, except `clone3`
// and the io_uring calls, which fail with ENOSYS so libraries fall back to
// calls the filter can check. "vesk-default" adds write-xor-execute: no
// mapping both writable and executable, through mmap, mprotect and
// pkey_mprotect, personality other than PER_LINUX, PER_LINUX32 and the query,
// or shmat with SHM_EXEC.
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

// The seccomp step of a launch: the profile for the manifest's `requested`
// name and its id `app_id`, compiled and staged. A compiler failure is the
// seccomp launch error; a staging failure the I/O launch error.
std::expected<UniqueFd, LaunchError> prepare_seccomp_filter(std::string_view requested, std::string_view app_id);

// The same for an already chosen `profile`.
std::expected<UniqueFd, LaunchError> prepare_seccomp_filter(SeccompProfile profile);

}  // namespace vesk::sandbox
