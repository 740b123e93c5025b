// Host loader and C library binds; see host_libs.hpp.

#include "launcher/runtime/host_libs.hpp"

#include <sys/stat.h>

#include "common/log.hpp"
#include "launcher/log_targets.hpp"

namespace fs = std::filesystem;

namespace vesk::runtime {

// Both early returns give an empty list, so the Landlock plan gains no host library entries when
// the switch is off or a bundle supplies loader and libc.
std::expected<std::vector<fs::path>, LaunchError> bind_minimal_host_libs(bwrap::SandboxCommand& command,
                                                                         bool minimal_libs, BundleMount bundle,
                                                                         const fs::path& host_root) {
  if (!minimal_libs) return std::vector<fs::path>{};
  if (bundle == BundleMount::Mounted) {
    log::info(log_target::RUN, "runtime bundle mounted; ignoring --minimal-libs (loader + libc come from the bundle)");
    return std::vector<fs::path>{};
  }

  struct Bind {
    fs::path source;
    fs::path destination;
  };
  std::vector<Bind> binds;
  std::vector<fs::path> present;
  for (const std::string_view entry : bwrap::MINIMAL_HOST_LIBS) {
    const fs::path destination(entry);
    fs::path source = host_root / destination.relative_path();
    struct stat target {};
    // stat follows links, so an entry counts as present only when its final target exists; a
    // dangling link is skipped altogether.
    if (::stat(source.c_str(), &target) != 0) continue;  // missing, or a dangling link
    present.push_back(destination);
    // A link is already visible through the tree binds; mounting over it fails.
    struct stat link {};
    // lstat looks at the entry itself: a link is reported present for Landlock but not bound, a
    // plain file is both.
    if (::lstat(source.c_str(), &link) == 0 && !S_ISLNK(link.st_mode))
      binds.push_back({std::move(source), destination});
  }

  // Skipping the splice when there is nothing to bind means an empty command cannot fail this
  // step.
  if (!binds.empty()) {
    auto spliced = command.splice([&](bwrap::SandboxCommand& cmd) {
      for (const auto& bind : binds) cmd.push_bind("--ro-bind", bind.source, bind.destination);
    });
    if (!spliced) return std::unexpected(spliced.error());
  }
  return present;
}

}  // namespace vesk::runtime
