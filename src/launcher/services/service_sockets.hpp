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
// Whatever can be known before connecting (plan_services) is decided and
// logged before anything is connected (start_services).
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

// One declared service as the launch will treat it.
struct PlannedService {
  std::string name;
  std::filesystem::path socket;  // <services directory>/<name>.sock
  std::string requirement;       // as the manifest writes it
  bool required = false;
  bool present = false;  // a socket is there now
  bool connect = false;  // the launch connects it; otherwise it is skipped (with a WARN)
};

// What the services step will connect: the declared services in name order
// and the identity service's socket when it is to be connected.
struct ServicesPlan {
  std::filesystem::path dir;
  std::vector<PlannedService> declared;
  std::optional<std::filesystem::path> identity_socket;
};

// Decides, without connecting anything, what the services step does with
// `declared` (name -> requirement text) below `services_dir`, and refuses
// what can be refused in advance: a name that is not plain (every name is
// checked first), a malformed requirement and `app-host` for any app but
// the store (even when `sw` is Disabled), and a required service without a
// socket (not found) or with a file there that is not a socket (it cannot
// accept the connection: the open error a connect would give). The skips
// are logged here (WARN), once: --no-services, an optional service that is
// absent or not a socket, the identity service unavailable.
std::expected<ServicesPlan, ServiceError> plan_services(const std::map<std::string, std::string>& declared,
                                                        const LaunchContext& context, ServicesSwitch sw,
                                                        const std::filesystem::path& services_dir);

// Connects and introduces the services of `plan` in its order, then sends the
// shell-ui line and connects the identity service. A required service that
// refuses, or a failed handoff, fails; optional ones are skipped with a WARN.
std::expected<std::vector<ConnectedService>, ServiceError> start_services(const ServicesPlan& plan,
                                                                          const LaunchContext& context);

// plan_services, then the declared services of the plan connected and
// introduced (without the shell-ui line and the identity service).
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
