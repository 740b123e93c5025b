/*
 * Builds the bwrap argument list for one launch and the later additions to it. build_base_command
 * pushes, in order, the environment reset, namespace and capability flags, the read-only payload,
 * allocator hardening, /tmp, /proc, /dev, the system binds, the runtime bundle with its loader
 * binds, granted binds and the bus proxy, and finally the entrypoint token. It returns the app
 * arguments and the CLI command variable apart from the command. The splice_ functions add further
 * binds, variables or the executor wrapper through the command's splice calls instead of
 * appending. Order matters throughout because bwrap applies mounts in the order given.
 */
#include "launcher/sandbox/base_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/bwrap/host_links.hpp"
#include "launcher/permissions/grants.hpp"
#include "launcher/sandbox/executor_image.hpp"

namespace vesk::sandbox {

namespace {

// The payload is mounted below PAYLOAD_MOUNT_ROOT under a directory named by the package id.
std::string payload_mount(const package::Manifest& m) {
  return std::string(bwrap::PAYLOAD_MOUNT_ROOT) + "/" + m.id;
}

// Rejects versions that could leave or collapse the mount point: "24" and "24/x" pass; "", "/24",
// "../24", "a/./b", "a//b" and "a/" fail.
bool version_is_safe(const std::string& version) {
  if (version.empty()) return false;
  std::filesystem::path v(version);
  if (v.is_absolute()) return false;
  for (const auto& part : v) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return version.find("//") == std::string::npos && version.back() != '/';
}

}  // namespace

// With entrypoint type Both, GUI mode uses gui_bin and every other mode cli_bin, each falling back
// to bin when unset; any other type uses bin.
std::string entrypoint_token(const package::Manifest& manifest, const LaunchMode& mode) {
  const auto& e = manifest.entrypoint;
  std::string program = e.bin;
  const bool both = e.type == package::EntrypointType::Both;
  if (std::holds_alternative<GuiMode>(mode)) {
    if (both && e.gui_bin) program = *e.gui_bin;
  } else if (both && e.cli_bin) {
    program = *e.cli_bin;
  }
  return display_path(std::filesystem::path(payload_mount(manifest)) / program);
}

// The -try variants skip sources missing on the host instead of failing bwrap; GPU nodes use dev
// binds so the devices stay usable.
void add_system_binds(bwrap::SandboxCommand& command, bool host_network) {
  for (auto p : bwrap::SYSTEM_READ_PROFILE) command.push_bind("--ro-bind-try", p, p);
  if (host_network)
    for (auto p : bwrap::NETWORK_FILES) command.push_bind("--ro-bind-try", p, p);
  for (auto p : bwrap::GPU_DEVICE_NODES) command.push_bind("--dev-bind-try", p, p);
}

// A loader path "/a/b" is looked for at bundle_dir/lib/a/b; when present, it is bound over the
// loader's resolved host location. Missing or unresolvable entries are skipped.
std::vector<LoaderBind> bundle_loader_binds(const std::filesystem::path& bundle_dir) {
  std::vector<LoaderBind> binds;
  for (auto loader : bwrap::LOADER_PATHS) {
    const std::filesystem::path source = bundle_dir / "lib" / std::string(loader.substr(1));
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) continue;
    // Binding at the resolved target avoids mounting over a link inside a read-only tree bind,
    // which bwrap cannot do.
    auto target = bwrap::resolve_host_links(loader);
    if (!target) continue;
    // Several loader paths can resolve to one target; only the first source found is bound there.
    const bool seen = std::any_of(binds.begin(), binds.end(), [&](const LoaderBind& b) { return b.target == *target; });
    if (seen) continue;
    binds.push_back({source, *target});
  }
  return binds;
}

std::expected<BaseCommand, LaunchError> build_base_command(const BaseInputs& in) {
  const package::Manifest& m = *in.manifest;
  const LaunchRequest& r = *in.request;
  // Decides both --share-net and the bind of the network files.
  const bool host_network = netgate::is_host_network(in.net);
  BaseCommand out;
  bwrap::SandboxCommand& c = out.command;

  // --clearenv comes first, so only variables set after it reach the app.
  c.push("--clearenv");
  c.push_setenv("PATH", bwrap::SANDBOX_PATH);
  add_forwarded_variables(c, in.env);
  c.push("--unshare-all");
  // --share-net after --unshare-all keeps only the network namespace shared with the host.
  if (host_network) c.push("--share-net");
  c.push("--die-with-parent");
  // Run by root, bwrap would leave the app every capability (enough to
  // remount what is read-only or write /proc/sys); run by a user it has none
  // anyway. Dropping them all costs nothing either way.
  c.push("--cap-drop");
  c.push("ALL");
  c.push_bind("--ro-bind", in.payload_root, payload_mount(m));
  c.push_setenv("VESK_PACKAGE_ID", m.id);
  add_continuity_variables(c, in.env);
  if (m.name) {
    // A name that is empty after trimming is not exported.
    std::string_view name = trim_unicode_whitespace(*m.name);
    if (!name.empty()) c.push_setenv("VESK_APP_NAME", name);
  }
  if (m.icon) {
    std::string_view icon = trim_unicode_whitespace(*m.icon);
    while (!icon.empty() && icon.front() == '/') icon.remove_prefix(1);
    if (!icon.empty()) c.push_setenv("VESK_APP_ICON", payload_mount(m) + "/" + std::string(icon));
  }
  if (in.hardening.library) {
    // The library is bound at its own host path, so the LD_PRELOAD value names a file that exists
    // inside the sandbox.
    c.push_bind("--ro-bind", *in.hardening.library, *in.hardening.library);
    c.push_setenv("LD_PRELOAD", display_path(*in.hardening.library));
  }
  if (in.hardening.shadow_stack) c.push_setenv("GLIBC_TUNABLES", SHADOW_STACK_TUNABLES);
  c.push("--tmpfs");
  c.push("/tmp");
  c.push("--proc");
  c.push("/proc");
  // Sysctls check the writer's uid, not its capabilities: for a launcher run
  // by root, the app (uid 0 in its namespace) could otherwise set global
  // ones. Values are looked up in the reader's own namespaces, so the host's
  // tree shows the sandbox the same values its own would.
  c.push("--ro-bind");
  // Source and destination are both /proc/sys; this must follow --proc so the read-only bind lands
  // on the fresh proc mount.
  c.push("/proc/sys");
  c.push("/proc/sys");
  c.push("--dev");
  c.push("/dev");
  add_system_binds(c, host_network);

  // The runtime bundle goes after the system binds: bwrap applies mounts in
  // order, and the tree binds of /usr/lib, /lib and /lib64 would cover it.
  // A read-only tree cannot gain entries, so the bundle gets a tmpfs over the
  // mount root to live in.
  if (in.bundle) {
    const std::string mount_root(bwrap::RUNTIME_MOUNT_ROOT);
    struct stat st;
    // The mount root must already exist on the host as a directory; on failure the partly built
    // command is discarded with the error.
    if (::stat(in.runtime_mount_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(LaunchError::io("cannot mount runtime bundle " + display_path(in.bundle->dir) + ": " +
                                             display_path(in.runtime_mount_root) +
                                             " does not exist on this host (the platform installs it)"));
    }
    if (!version_is_safe(in.bundle->version)) {
      return std::unexpected(LaunchError::io("cannot mount runtime bundle " + display_path(in.bundle->dir) +
                                             ": its version `" + in.bundle->version +
                                             "` is not a relative path below " + mount_root));
    }
    // With mount root "<root>" and version "24" the bundle appears at "<root>/24".
    const std::string mount = mount_root + "/" + in.bundle->version;
    c.push("--tmpfs");
    c.push(mount_root);
    c.push_bind("--ro-bind", in.bundle->dir, mount);
    c.push_setenv("LD_LIBRARY_PATH", mount + "/lib");
    // The loader binds are kept in the result as well as pushed, so the caller can see which
    // loaders came from the bundle.
    out.loader_binds = bundle_loader_binds(in.bundle->dir);
    for (const auto& b : out.loader_binds) c.push_bind("--ro-bind", b.source, b.target);
  }

  if (in.caps) permissions::add_granted_binds(c, *in.caps);
  if (in.proxy) {
    c.push_bind("--ro-bind", in.proxy->host_socket, in.proxy->sandbox_socket);
    c.push_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + in.proxy->sandbox_socket);
  }
  // Without capabilities participation is None, and no VESK_PARTICIPATION variable is set.
  const auto participation = in.caps ? in.caps->participation : permissions::Participation::None;
  if (participation == permissions::Participation::ReadOnly) c.push_setenv("VESK_PARTICIPATION", "read-only");
  if (participation == permissions::Participation::Author) c.push_setenv("VESK_PARTICIPATION", "author");
  // Read-only participants do not get the broker variable, even when a broker exists.
  if (in.broker && participation != permissions::Participation::ReadOnly)
    c.push_setenv("VESK_IDENTITY_BROKER_FD", "15");
  for (const auto& s : in.services) {
    // Service names are upper-cased in ASCII: service "audio" on fd 7 gives VESK_SVC_AUDIO_FD=7.
    c.push_setenv("VESK_SVC_" + ascii_upper(s.name) + "_FD", std::to_string(s.fd));
  }
  // The entrypoint token is the last argument build_base_command pushes.
  c.push(entrypoint_token(m, r.mode));

  // App arguments are returned apart from the command. CLI and service modes bring their own;
  // otherwise an open URI takes precedence over an open path, and at most one of them becomes the
  // single argument.
  if (const auto* cli = std::get_if<CliCommandMode>(&r.mode)) {
    // The CLI command variable is returned instead of pushed, for splice_cli_command to add later.
    out.cli_command_env = std::make_pair(std::string("VESK_CLI_COMMAND"), cli->command);
    out.app_args = cli->args;
  } else if (const auto* svc = std::get_if<ServiceMode>(&r.mode)) {
    out.app_args = svc->args;
  } else if (r.open_uri) {
    out.app_args.push_back(*r.open_uri);
  } else if (r.open) {
    out.app_args.push_back(display_path(*r.open));
  }
  return out;
}

std::expected<void, LaunchError> splice_cli_command(
    bwrap::SandboxCommand& command, const std::optional<std::pair<std::string, std::string>>& cli_command_env) {
  if (!cli_command_env) return {};
  return command.splice(
      [&](bwrap::SandboxCommand& c) { c.push_setenv(cli_command_env->first, cli_command_env->second); });
}

std::expected<void, LaunchError> splice_identity_projection(
    bwrap::SandboxCommand& command, std::string_view app_id,
    const std::optional<std::filesystem::path>& trusted_identities) {
  // Only the Files app gets the identity projection, and only when a trusted identities path is
  // given.
  if (app_id != FILES_APP_ID || !trusted_identities) return {};
  return command.splice([&](bwrap::SandboxCommand& c) {
    c.push_bind("--ro-bind", *trusted_identities, bwrap::IDENTITY_PROJECTION_MOUNT);
  });
}

std::expected<void, LaunchError> splice_executor(bwrap::SandboxCommand& command, const ExecutorSplice& in) {
  // With neither Landlock nor a network gate the command is left without the executor wrapper.
  if (!in.enforce_landlock && !in.gated) return {};
  // The fallible splice lets an image lookup failure come back as this call's error.
  return command.splice_fallible([&](bwrap::SandboxCommand& c) -> std::expected<void, LaunchError> {
    std::filesystem::path image;
    // An image passed in takes precedence over looking up the launcher's own.
    if (in.executor_image) {
      image = *in.executor_image;
    } else {
      auto found = own_executor_image();
      if (!found) return std::unexpected(found.error());
      image = std::move(*found);
    }
    // The executor is bound in and named as the program to run, with "__sandbox-exec" as its first
    // argument.
    c.push_bind("--ro-bind", image, bwrap::EXECUTOR_MOUNT);
    c.push(bwrap::EXECUTOR_MOUNT);
    c.push("__sandbox-exec");
    if (!in.enforce_landlock) c.push("--no-landlock");
    // Each kept descriptor becomes its own "--keep-fd N" pair.
    for (int fd : in.keep_fds) {
      c.push("--keep-fd");
      c.push(std::to_string(fd));
    }
    if (in.gated) {
      c.push("--net-gate");
      c.push(bwrap::GATE_SOCKET_IN_SANDBOX);
      c.push("--net-gate-port");
      c.push(std::to_string(in.gate_port));
    }
    // Each plan entry becomes "--rw PATH" or "--ro PATH", in plan order.
    for (const auto& e : in.plan) {
      c.push(e.writable ? "--rw" : "--ro");
      c.push(e.path);
    }
    if (in.net_restricted) c.push("--net-restricted");
    // "--" closes the executor's own options.
    c.push("--");
    return {};
  });
}

}  // namespace vesk::sandbox
