// Connections to the platform's per-user services for one launch. The
// manifest's `[sandbox.services]` table names the services a package needs;
// the launcher connects each socket <services directory>/<name>.sock on the
// app's behalf, introduces the launch where the service expects it (see
// handoff.hpp), and the pipeline hands the connected descriptor to the app at
// a fixed number announced in VESK_SVC_<NAME>_FD. The app never sees the
// services directory.
//
// Required services fail the launch, optional ones are skipped with a WARN
// line (target launcher::services); the identity service is best-effort.
// Every descriptor here is close-on-exec: only the app's copy, made by the
// spawn's descriptor plan, survives an exec.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "launcher/fd_numbers.hpp"
#include "launcher/services/service_error.hpp"

namespace vesk::services {

// The platform store's package id: the only app that may use `app-host`.
inline constexpr const char* STORE_APP_ID = "org.vesk.Store";

// One connected service: its name, the launcher's descriptor, the number the app sees.
struct ConnectedService {
  std::string name;
  UniqueFd fd;
  int child_fd = -1;
};

// Who is launching: the effective app id and the workspace id, when present.
struct LaunchContext {
  std::optional<std::string> app_id;
  std::optional<std::string> workspace_id;

  // Both present: the services of a workspace may be told about the launch.
  bool has_workspace() const { return app_id && workspace_id; }
};

// Whether --no-services is in effect.
enum class ServicesSwitch { Enabled, Disabled };

// <runtime_dir>/vesk/services.
std::filesystem::path services_directory(const std::filesystem::path& runtime_dir);

// The services directory of this process: under XDG_RUNTIME_DIR when it is an
// absolute path, else under /run/user/<euid>.
std::filesystem::path process_services_directory();

// The child number of the `index`-th declared service (0-based).
int service_child_fd(std::size_t index);

// Connects and introduces every service of `declared` (name -> requirement
// text) in name order, below `services_dir`. Every name is checked first,
// before any connection; a name that is not plain, a malformed requirement,
// and `app-host` for any app but the store fail even when `sw` is Disabled.
std::expected<std::vector<ConnectedService>, ServiceError> resolve_services(
    const std::map<std::string, std::string>& declared, const LaunchContext& context, ServicesSwitch sw,
    const std::filesystem::path& services_dir);

// Sends the shell-ui line through a duplicate of the `shell-ui` descriptor of
// `services`, when there is one.
std::expected<void, ServiceError> notify_shell_ui(const std::vector<ConnectedService>& services,
                                                  const std::string& app_id, const std::filesystem::path& services_dir);

// Connects <services_dir>/identity.sock and sends the identity handoff when a
// workspace id is present and services are enabled. A missing or refusing
// socket is a WARN line and no service; a failed handoff is an error.
std::expected<std::optional<ConnectedService>, ServiceError> connect_identity_service(
    const std::string& app_id, const std::optional<std::string>& workspace_id, ServicesSwitch sw,
    const std::filesystem::path& services_dir);

}  // namespace vesk::services
