// Service connections in two passes. The plan checks every declared name
// first, then, service by service in name order, the requirement and what is
// at the socket path (nothing, a socket, or a file that cannot accept a
// connection), and logs the skips. The start connects what the plan kept,
// performs the handoffs and numbers the descriptors. A fatal error drops
// (and so closes) every descriptor collected so far.
#include "launcher/services/service_sockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/try.hpp"
#include "common/unix_socket.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "launcher/log_targets.hpp"
#include "launcher/services/handoff.hpp"

namespace vesk::services {

namespace {

constexpr std::string_view LOG_TARGET = log_target::SERVICES;

// What is at a service's socket path, links followed.
enum class SocketState { Absent, Socket, NotSocket };

SocketState socket_state(const std::filesystem::path& p) {
  struct stat st;
  // Any stat failure, not only a missing file, counts as Absent. A required service behind a path
  // that cannot be stat'ed is therefore reported as not found.
  if (::stat(p.c_str(), &st) != 0) return SocketState::Absent;
  return S_ISSOCK(st.st_mode) ? SocketState::Socket : SocketState::NotSocket;
}

// What connect(2) reports for a path whose file is not a socket.
std::string not_a_socket_text() {
  // A file that is not a socket gets the same error text that connect(2) would report, so the
  // plan's message matches the one a live connect would give.
  return sys_error_text(ECONNREFUSED);
}

// What to do with a service whose handoff could not be made.
enum class Outcome { Keep, Skip };

ServiceError open_error(const std::string& path, std::string detail) {
  // The error carries no name and version 0; only the path and the detail reach message().
  return ServiceError{ServiceError::Kind::OpenSocket, {}, 0, path, std::move(detail)};
}

void warn_skipped(std::string_view message, const ServiceError& would_be) {
  log::warn(LOG_TARGET, message, {{"error", would_be.message()}});
}

void warn_refusing(const std::string& name, const std::string& path, const std::string& error) {
  log::warn(LOG_TARGET, "optional service `" + name + "` has a socket at " + path + " that refuses connections (" +
                            error + ") — continuing without it");
}

// Sends `bytes`; the error is the system error text.
std::expected<void, std::string> send_text(int fd, const std::string& bytes) {
  auto sent = send_all(fd, bytes);
  if (!sent) return std::unexpected(sent.error().message());
  return {};
}

// The handoff of a workspace service (collab or compat).
struct WorkspaceService {
  // This is the error kind used when the launch has no workspace.
  ServiceError::Kind no_context;
  // This is the error kind used when framing or sending fails.
  ServiceError::Kind handoff_failed;
  // This detail text is used when the frame returns nothing because the body is too large.
  const char* too_large;
  // One of the collab or compat framers from handoff.cpp.
  std::optional<std::string> (*frame)(std::string_view, std::string_view);
};

std::expected<Outcome, ServiceError> workspace_handoff(const WorkspaceService& ws, int fd, bool required,
                                                       const LaunchContext& ctx, const std::string& path) {
  // The frame call below dereferences both app_id and workspace_id, so it is reached only once
  // has_workspace() has passed.
  if (!ctx.has_workspace()) {
    ServiceError e{ws.no_context, {}, 0, path, {}};
    // A required service turns every failure into a fatal error. An optional one is only warned
    // about, and the caller then drops its descriptor.
    if (required) return std::unexpected(e);
    warn_skipped("optional workspace service skipped", e);
    return Outcome::Skip;
  }
  std::expected<void, std::string> sent;
  auto bytes = ws.frame(*ctx.app_id, *ctx.workspace_id);
  if (!bytes)
    sent = std::unexpected(std::string(ws.too_large));
  else
    sent = send_text(fd, *bytes);
  if (sent) return Outcome::Keep;
  ServiceError e{ws.handoff_failed, {}, 0, path, sent.error()};
  if (required) return std::unexpected(e);
  warn_skipped("optional workspace handoff rejected", e);
  return Outcome::Skip;
}

// The launch introduction `name` expects, if any.
std::expected<Outcome, ServiceError> handoff(const std::string& name, int fd, bool required, const LaunchContext& ctx,
                                             const std::string& path) {
  if (name == "model-gateway") {
    // The model gateway needs only the app id, not a workspace, and its failures use the generic
    // OpenSocket kind.
    if (!ctx.app_id) {
      ServiceError e = open_error(path, "model gateway requires launcher context");
      if (required) return std::unexpected(e);
      warn_skipped("optional model gateway skipped", e);
      return Outcome::Skip;
    }
    std::expected<void, std::string> sent;
    auto bytes = model_gateway_handoff(*ctx.app_id);
    if (!bytes)
      sent = std::unexpected(std::string("model gateway handoff is too large"));
    else
      sent = send_text(fd, *bytes);
    if (sent) return Outcome::Keep;
    ServiceError e = open_error(path, sent.error());
    if (required) return std::unexpected(e);
    warn_skipped("optional model gateway rejected launch handoff", e);
    return Outcome::Skip;
  }
  if (name == "collab") {
    return workspace_handoff({ServiceError::Kind::CollabNoContext, ServiceError::Kind::CollabHandoff,
                              "collaboration handoff is too large", collab_handoff},
                             fd, required, ctx, path);
  }
  if (name == "compat") {
    return workspace_handoff({ServiceError::Kind::CompatNoContext, ServiceError::Kind::CompatHandoff,
                              "compatibility handoff is too large", compat_handoff},
                             fd, required, ctx, path);
  }
  if (name == "app-host") {
    // Only the store gets this far (checked before connecting); a failed
    // handoff is fatal whatever the requirement says.
    auto bytes = app_host_handoff(ctx.app_id.value_or(""));
    if (!bytes) return std::unexpected(open_error(path, "app-host handoff too large"));
    if (auto sent = send_text(fd, *bytes); !sent) return std::unexpected(open_error(path, sent.error()));
  }
  // Any other name, such as "shell-ui", is kept with nothing sent at this point; shell-ui gets its
  // line later, from notify_shell_ui.
  return Outcome::Keep;
}

}  // namespace

std::filesystem::path services_directory(const std::filesystem::path& runtime_dir) {
  // A runtime directory of "/run/user/1000" gives "/run/user/1000/vesk/services".
  return runtime_dir / "vesk" / "services";
}

std::filesystem::path process_services_directory() {
  return services_directory(xdg::RuntimeDirs::from_process().services);
}

int service_child_fd(std::size_t index) {
  // Indices map to consecutive descriptors from FIRST_SERVICE_FD, skipping the identity slot. If
  // IDENTITY_SERVICE_FD were FIRST_SERVICE_FD + 2, indices 0, 1, 2 and 3 would map to FIRST,
  // FIRST+1, FIRST+3 and FIRST+4.
  const auto n = FIRST_SERVICE_FD + static_cast<int>(index);
  return n >= IDENTITY_SERVICE_FD ? n + 1 : n;
}

namespace {

// The declared services' part of plan_services.
std::expected<std::vector<PlannedService>, ServiceError> plan_declared(
    const std::map<std::string, std::string>& declared, const LaunchContext& context, ServicesSwitch sw,
    const std::filesystem::path& services_dir) {
  // Every name becomes a path below services_dir: refuse any name that is not
  // plain before anything else is looked at.
  for (const auto& [name, requirement] : declared) {
    // A bad name anywhere in the map wins over a malformed requirement that sorts before it.
    if (!is_plain_service_name(name)) {
      return std::unexpected(
          ServiceError{ServiceError::Kind::MalformedRequirement, name, 0, {}, not_a_plain_name_text(name)});
    }
  }

  std::vector<PlannedService> out;
  for (const auto& [name, requirement_text] : declared) {
    auto requirement = parse_requirement(requirement_text);
    if (!requirement) {
      return std::unexpected(ServiceError{ServiceError::Kind::MalformedRequirement, name, 0, {}, requirement.error()});
    }
    const bool required = requirement->required;
    PlannedService planned{name, services_dir / (name + ".sock"), requirement_text, required, false, false};
    const std::string path = display_path(planned.socket);

    // This check comes before the --no-services switch, so even a disabled launch fails when a
    // non-store app declares app-host. An unset app id also fails, because an empty optional never
    // compares equal.
    if (name == "app-host" && context.app_id != STORE_APP_ID) {
      return std::unexpected(ServiceError{ServiceError::Kind::AppHostRestricted, name, 0, path, {}});
    }
    // With services disabled, every entry is kept with connect unset, so connect_planned skips all
    // of them and even required services do not fail.
    if (sw == ServicesSwitch::Disabled) {
      log::warn(LOG_TARGET, "service `" + name +
                                "` skipped: --no-services in effect (required=" + (required ? "true" : "false") + ")");
      out.push_back(std::move(planned));
      continue;
    }
    const SocketState state = socket_state(planned.socket);
    planned.present = state == SocketState::Socket;
    // Only a socket counts as present. A required service that is absent fails with its version,
    // while one whose path holds a file that is not a socket fails with the connect-style error.
    if (state == SocketState::Absent) {
      if (required) {
        return std::unexpected(ServiceError{ServiceError::Kind::NotFound, name, requirement->version, path, {}});
      }
      log::warn(LOG_TARGET, "optional service `" + name + "` not available at " + path + " — continuing without it");
    } else if (state == SocketState::NotSocket) {
      if (required) return std::unexpected(open_error(path, not_a_socket_text()));
      warn_refusing(name, path, not_a_socket_text());
    } else {
      planned.connect = true;
    }
    out.push_back(std::move(planned));
  }
  return out;
}

// Connects the planned services that are to be connected and introduces them.
std::expected<std::vector<ConnectedService>, ServiceError> connect_planned(const std::vector<PlannedService>& planned,
                                                                           const LaunchContext& context) {
  std::vector<ConnectedService> out;
  for (const auto& service : planned) {
    // Entries planned without connect take no descriptor number.
    if (!service.connect) continue;
    const std::string path = display_path(service.socket);
    auto fd = connect_unix(service.socket.native());
    if (!fd) {
      // A connect failure is fatal only for a required service. An optional service is skipped,
      // and it leaves no gap in the numbering.
      if (service.required) return std::unexpected(open_error(path, fd.error().message()));
      warn_refusing(service.name, path, fd.error().message());
      continue;
    }
    auto outcome = handoff(service.name, fd->get(), service.required, context, path);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::Skip) continue;
    // Numbering uses the count kept so far, so descriptors stay dense among the kept services. If
    // the service at index 1 is skipped, the service at index 2 takes service_child_fd(1).
    out.push_back(ConnectedService{service.name, std::move(*fd), service_child_fd(out.size())});
  }
  return out;
}

// Connects the identity socket at `socket` and sends the identity handoff.
std::expected<std::optional<ConnectedService>, ServiceError> connect_identity_at(const std::string& app_id,
                                                                                 const std::string& workspace_id,
                                                                                 const std::filesystem::path& socket) {
  const std::string path = display_path(socket);
  auto fd = connect_unix(socket.native());
  // A refused connection is only a warning and yields no identity service, but an oversize handoff
  // or a failed send is fatal.
  if (!fd) {
    log::warn(LOG_TARGET, "identity service refused connection", {{"error", fd.error().message()}, {"path", path}});
    return std::nullopt;
  }
  auto bytes = identity_handoff(app_id, workspace_id);
  if (!bytes) return std::unexpected(open_error(path, "handshake too large"));
  if (auto sent = send_text(fd->get(), *bytes); !sent) return std::unexpected(open_error(path, sent.error()));
  // The identity service always gets the slot that service_child_fd skips.
  return ConnectedService{"identity", std::move(*fd), IDENTITY_SERVICE_FD};
}

// Whether the identity socket at `socket` is to be connected; the skips are logged.
bool plan_identity(const std::filesystem::path& socket) {
  const SocketState state = socket_state(socket);
  if (state == SocketState::Absent) {
    log::warn(LOG_TARGET, "identity service is unavailable; app receives public metadata only");
    return false;
  }
  if (state == SocketState::NotSocket) {
    log::warn(LOG_TARGET, "identity service refused connection",
              {{"error", not_a_socket_text()}, {"path", display_path(socket)}});
    return false;
  }
  return true;
}

}  // namespace

std::expected<ServicesPlan, ServiceError> plan_services(const std::map<std::string, std::string>& declared,
                                                        const LaunchContext& context, ServicesSwitch sw,
                                                        const std::filesystem::path& services_dir) {
  ServicesPlan plan;
  plan.dir = services_dir;
  VESK_TRY_ASSIGN(plan.declared, plan_declared(declared, context, sw, services_dir));
  // The identity service is never declared in the manifest. It is planned only for a workspace
  // launch with services enabled.
  if (context.workspace_id && sw == ServicesSwitch::Enabled) {
    const std::filesystem::path socket = services_dir / "identity.sock";
    if (plan_identity(socket)) plan.identity_socket = socket;
  }
  return plan;
}

std::expected<std::vector<ConnectedService>, ServiceError> start_services(const ServicesPlan& plan,
                                                                          const LaunchContext& context) {
  // The order is fixed: declared services are connected first, then shell-ui is notified, and the
  // identity service is appended last, after every numbered slot.
  VESK_TRY_LET(list, connect_planned(plan.declared, context));
  const std::string app_id = context.app_id.value_or("");
  VESK_TRY(notify_shell_ui(list, app_id, plan.dir));
  // The identity service is connected only when the plan found its socket and this context also
  // carries a workspace id, which the call below dereferences.
  if (plan.identity_socket && context.workspace_id) {
    VESK_TRY_LET(identity, connect_identity_at(app_id, *context.workspace_id, *plan.identity_socket));
    if (identity) list.push_back(std::move(*identity));
  }
  return std::move(list);
}

std::expected<std::vector<ConnectedService>, ServiceError> resolve_services(
    const std::map<std::string, std::string>& declared, const LaunchContext& context, ServicesSwitch sw,
    const std::filesystem::path& services_dir) {
  // This single pass skips both the shell-ui line and the identity service.
  VESK_TRY_LET(planned, plan_declared(declared, context, sw, services_dir));
  return connect_planned(planned, context);
}

std::expected<void, ServiceError> notify_shell_ui(const std::vector<ConnectedService>& services,
                                                  const std::string& app_id,
                                                  const std::filesystem::path& services_dir) {
  for (const auto& s : services) {
    // Only the first shell-ui entry gets a line; a list without shell-ui sends nothing and
    // succeeds.
    if (s.name != "shell-ui") continue;
    const std::string path = display_path(services_dir / "shell-ui.sock");
    // The duplicate shares the same socket, so the line travels on the service's connection, and
    // closing the duplicate at scope end leaves the original descriptor open.
    UniqueFd dup(::fcntl(s.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return std::unexpected(open_error(path, sys_error_text(errno)));
    if (auto sent = send_text(dup.get(), shell_ui_line(app_id)); !sent) {
      return std::unexpected(open_error(path, sent.error()));
    }
    return {};
  }
  return {};
}

std::expected<std::optional<ConnectedService>, ServiceError> connect_identity_service(
    const std::string& app_id, const std::optional<std::string>& workspace_id, ServicesSwitch sw,
    const std::filesystem::path& services_dir) {
  // These are the same conditions plan_services applies, checked and connected in one step.
  if (!workspace_id || sw == ServicesSwitch::Disabled) return std::nullopt;
  const std::filesystem::path socket = services_dir / "identity.sock";
  if (!plan_identity(socket)) return std::nullopt;
  return connect_identity_at(app_id, *workspace_id, socket);
}

}  // namespace vesk::services
