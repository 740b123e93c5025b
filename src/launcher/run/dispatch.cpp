/*
 * Turns each parsed Command into a launch request or a host action and maps the result to a
 * process exit status. dispatch visits the variant and hands each alternative to its handler.
 * run-installed and exec first go through load_installed, which checks the registry entry against
 * its manifest. admit-share ends by building an ExecArgs and taking the exec path with the
 * capability file it was given. Launches and dry runs both return through exit_status_of, so a dry
 * run's status follows the same mapping as a real launch.
 */
#include "launcher/run/dispatch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/xdg.hpp"
#include "identity/secret_provider.hpp"
#include "launcher/doctor/doctor.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/host/host_launch.hpp"
#include "launcher/launch_request.hpp"
#include "launcher/package/registry.hpp"
#include "launcher/run/dry_run.hpp"
#include "launcher/run/pipeline.hpp"
#include "launcher/run/spawn.hpp"
#include "launcher/services/share_admission.hpp"

namespace vesk::run {

namespace {

// Prefixes every diagnostic with the program name and flushes at once. The stream is checked after
// the flush, so a failed write or flush ends the process with status 1 through _Exit, which runs
// no destructors or atexit handlers.
void print_error(const std::string& text) {
  std::cerr << "vesk-launcher: " << text << '\n';
  std::cerr.flush();
  if (!std::cerr) std::_Exit(1);  // a diagnostic that cannot be written is fatal
}

// An absent option gives an absent path; otherwise the text is wrapped unchanged, so an empty
// string becomes an empty path, not nullopt.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

// Registry lookup and manifest load shared by run-installed and exec (and so
// admit-share, which ends in exec): the entry and the manifest it names must
// carry the same id.
struct Installed {
  package::InstalledPackage entry;
  package::Manifest manifest;
};

// Returns USAGE for four cases: a lookup failure, a package that is not found, an unreadable
// manifest and an id mismatch. Each case prints one diagnostic, so callers only forward the
// status. The lookup result has two layers: the outer expected carries lookup failures, and the
// inner optional is empty when the package is not installed.
std::expected<Installed, int> load_installed(const std::string& package_id) {
  auto found = package::lookup_package(package_id);
  if (!found) {
    print_error(found.error().message());
    return std::unexpected(exit_status::USAGE);
  }
  if (!*found) {
    print_error("package " + package_id + " is not installed. Run `vesk-install list` to see what is.");
    return std::unexpected(exit_status::USAGE);
  }
  auto manifest = package::load_manifest((*found)->manifest_path);
  if (!manifest) {
    print_error("manifest read: " + manifest.error().message());
    return std::unexpected(exit_status::USAGE);
  }
  // The manifest decides the state directory, the entitlements and the
  // services a launch gets; an entry must not borrow another package's.
  if (manifest->id != (*found)->id) {
    print_error("registry entry " + quote_escaped((*found)->id) + " names a manifest that declares package_id " +
                quote_escaped(manifest->id) + "; refusing to run one package under another's id");
    return std::unexpected(exit_status::USAGE);
  }
  return Installed{std::move(**found), std::move(*manifest)};
}

int run_cmd(const RunArgs& a) {
  // The flag only warns: it is still copied into the request below, and the launch goes on.
  if (a.minimal_libs) {
    print_error(
        "--minimal-libs is deprecated. Prefer a manifest `runtime = \"vesk-runtime/<v>\"` declaration plus "
        "`vesk-install runtime install --version <v> --from-host`.");
  }
  LaunchRequest r;
  // Without --service the request keeps its default mode, and this path does not use the trailing
  // REST values.
  if (a.service) r.mode = ServiceMode{a.rest};
  r.runtime_override = as_path(a.runtime);
  r.no_services = a.no_services;
  r.minimal_libs = a.minimal_libs;
  r.allow_missing_runtime = a.allow_missing_runtime;
  r.allow_unsigned_runtime = a.allow_unsigned_runtime;
  r.require_runtime_publisher = a.require_runtime_publisher;
  // The run subcommand has no way to turn Landlock off; unlike run-installed, it does not read
  // VESK_LAUNCHER_DISABLE_LANDLOCK.
  r.enforce_landlock = true;
  r.wayland_socket = as_path(a.wayland_socket);
  r.workspace_id = a.workspace_id;
  r.capabilities = as_path(a.capabilities);
  r.trusted_identities = as_path(a.trusted_identities);
  r.app_id = a.app_id;
  r.identity = as_path(a.identity);
  r.render_node = as_path(a.render_node);
  r.open = as_path(a.open);
  r.open_uri = a.open_uri;
  // The dry run receives the same manifest path, payload root and request as the real launch
  // below.
  if (a.dry_run) return exit_status_of(dry_run_from_manifest_path(a.manifest, a.payload_root, r, a.json));
  return exit_status_of(launch_from_manifest_path(a.manifest, a.payload_root, r));
}

int run_installed_cmd(const RunInstalledArgs& a) {
  auto installed = load_installed(a.package);
  if (!installed) return installed.error();
  const auto& m = installed->manifest;
  // The command must equal one of the manifest's cli_commands exactly. This check runs before the
  // entrypoint-type check, so a package failing both reports the missing command.
  if (std::find(m.cli_commands.begin(), m.cli_commands.end(), a.command) == m.cli_commands.end()) {
    print_error(a.package + " does not declare CLI command " + a.command + " — check its manifest's [cli] block.");
    return exit_status::USAGE;
  }
  if (!m.entrypoint.offers_cli()) {
    print_error(a.package + "'s entrypoint is not a CLI (type != cli / both). Add `type = \"cli\"` to the manifest.");
    return exit_status::USAGE;
  }

  // Overrides, read in this order; the minimal-libs variable only without the flag.
  const bool disable_landlock = env::is_switch_on("VESK_LAUNCHER_DISABLE_LANDLOCK");
  // With --minimal-libs the value stays true and the variable is never read. Without the flag,
  // VESK_LAUNCHER_NO_MINIMAL_LIBS switched on gives false and anything else gives true, so minimal
  // libraries are the default on this path.
  bool minimal_libs = true;
  if (!a.minimal_libs) minimal_libs = !env::is_switch_on("VESK_LAUNCHER_NO_MINIMAL_LIBS");
  const bool allow_unsigned = env::is_switch_on("VESK_LAUNCHER_ALLOW_UNSIGNED_RUNTIME");
  auto publisher = env::utf8_nonempty("VESK_LAUNCHER_REQUIRE_RUNTIME_PUBLISHER");
  auto workspace = env::utf8_nonempty("VESK_WORKSPACE_ID");

  // Runtime, socket, identity and open settings keep the request's defaults. The publisher and the
  // workspace come only from the environment, and here --minimal-libs prints no deprecation
  // warning, unlike run.
  LaunchRequest r;
  r.mode = CliCommandMode{a.command, a.rest};
  r.no_services = a.no_services;
  r.minimal_libs = minimal_libs;
  r.enforce_landlock = !disable_landlock;
  r.allow_unsigned_runtime = allow_unsigned;
  r.require_runtime_publisher = publisher;
  r.workspace_id = workspace;
  r.capabilities = as_path(a.capabilities);
  if (a.dry_run) return exit_status_of(dry_run_with_manifest(m, installed->entry.payload_root, r, a.json));
  return exit_status_of(launch_with_manifest(m, installed->entry.payload_root, r));
}

// The exec path; `capabilities` is the --capabilities file, or the one
// admit-share wrote.
int exec_path(const ExecArgs& a, const std::optional<std::filesystem::path>& capabilities) {
  auto installed = load_installed(a.package);
  if (!installed) return installed.error();
  if (!installed->manifest.entrypoint.offers_gui()) {
    print_error(a.package + " declares no GUI entrypoint. Use `vesk-launcher run-installed --package " + a.package +
                " --command <name>` for a CLI package.");
    return exit_status::USAGE;
  }
  // GUI launches always enforce Landlock and never use minimal libraries, whatever the environment
  // holds. Capabilities come from the parameter, not from a.capabilities.
  LaunchRequest r;
  r.mode = GuiMode{};
  r.no_services = a.no_services;
  r.wayland_socket = as_path(a.wayland_socket);
  r.workspace_id = a.workspace_id;
  r.open = as_path(a.open);
  r.open_uri = a.open_uri;
  r.allow_missing_runtime = a.allow_missing_runtime;
  r.allow_unsigned_runtime = a.allow_unsigned_runtime;
  r.enforce_landlock = true;
  r.minimal_libs = false;
  r.capabilities = capabilities;
  if (a.dry_run) {
    return exit_status_of(dry_run_with_manifest(installed->manifest, installed->entry.payload_root, r, a.json));
  }
  return exit_status_of(launch_with_manifest(installed->manifest, installed->entry.payload_root, r));
}

// Admits the link on standard input, then opens Files on the mount with the
// one-off capability written for it.
int admit_share_cmd(const AdmitShareArgs& a) {
  // The link is read from standard input; the admission also gets the services directory of the
  // runtime dirs and the Files app id.
  auto admitted = services::admit_share(STDIN_FILENO, xdg::RuntimeDirs::from_process().services, FILES_APP_ID);
  if (!admitted) {
    print_error(admitted.error().message());
    return exit_status::USAGE;
  }
  // workspace_id, no_services, open_uri and capabilities keep their defaults. The capability file
  // travels as exec_path's separate argument, so ExecArgs::capabilities is left unset.
  ExecArgs files;
  files.package = FILES_APP_ID;
  files.wayland_socket = a.wayland_socket;
  // The mount path passes through a string here, and as_path in exec_path turns it back into a
  // path.
  files.open = admitted->mount_path.native();
  files.allow_missing_runtime = a.allow_missing_runtime;
  files.allow_unsigned_runtime = a.allow_unsigned_runtime;
  return exec_path(files, admitted->capability_file);
}

// run-host: the activation token from the environment, then resolving, and
// either the dry-run listing or the unconfined run.
int run_host_cmd(const RunHostArgs& a) {
  const auto token = env::utf8_nonempty("VESK_HOST_ACTIVATION_TOKEN");
  auto plan = host::resolve_host_launch(a, token);
  if (!plan) {
    print_error(plan.error().message());
    return exit_status::USAGE;
  }
  // The dry run returns 0 straight after printing and does not go through exit_status_of.
  if (a.dry_run) {
    std::cout << host::dry_run_listing(*plan);
    std::cout.flush();
    return 0;
  }
  auto status = host::run_host_launch(*plan);
  if (!status) {
    print_error(status.error().message());
    return exit_status::USAGE;
  }
  // A resolve error and a run failure both give USAGE; only a finished run's status goes through
  // host_exit_status.
  return host::host_exit_status(*status);
}

// doctor: the host checks against the places a launch uses, one line each.
int doctor_cmd(const DoctorArgs&) {
  auto inputs = doctor::DoctorInputs::from_process(RUNNER_SEARCH_PATH);
  // The secret tool is searched for in the PATH the inputs were built from, so this line must
  // follow from_process.
  inputs.secret_tool = identity::find_secret_tool(inputs.path);
  const auto results = doctor::run_checks(inputs);
  std::cout << doctor::render(results);
  std::cout.flush();
  return doctor::doctor_status(results);
}

}  // namespace

// A launch error prints its message and gives MISSING_SERVICE or LAUNCH_FAILED; otherwise the
// child's wait status decides. A dry run returns LaunchOutcome{0}, which WIFEXITED accepts with
// code 0, so it exits 0.
int exit_status_of(const std::expected<LaunchOutcome, LaunchError>& result) {
  if (!result) {
    print_error(result.error().message());
    return result.error().is_missing_required_service() ? exit_status::MISSING_SERVICE : exit_status::LAUNCH_FAILED;
  }
  const int status = result->wait_status;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    // bwrap reports a program killed by signal N as its own exit 128 + N.
    if (code >= 129 && code <= 192) return exit_status::LAUNCH_FAILED;
    return code;
  }
  // Any wait status that is not a normal exit, such as the runner itself dying by a signal, gives
  // LAUNCH_FAILED.
  return exit_status::LAUNCH_FAILED;
}

int dispatch(const Command& command) {
  return std::visit(
      [](const auto& a) -> int {
        using T = std::decay_t<decltype(a)>;
        // Each Command alternative needs its own branch. Only DoctorArgs reaches the final else;
        // any other type there would fail to compile, because doctor_cmd takes only DoctorArgs.
        // exec takes its capability file from its own option here, while admit-share passes one of
        // its own.
        if constexpr (std::is_same_v<T, RunArgs>)
          return run_cmd(a);
        else if constexpr (std::is_same_v<T, RunInstalledArgs>)
          return run_installed_cmd(a);
        else if constexpr (std::is_same_v<T, ExecArgs>)
          return exec_path(a, as_path(a.capabilities));
        else if constexpr (std::is_same_v<T, AdmitShareArgs>)
          return admit_share_cmd(a);
        else if constexpr (std::is_same_v<T, RunHostArgs>)
          return run_host_cmd(a);
        else
          return doctor_cmd(a);
      },
      command);
}

}  // namespace vesk::run
