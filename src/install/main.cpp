// vesk-install: the platform installer. Parses the command line, carries out
// one command and exits: 0 on success, 1 when the command failed, 2 for
// usage errors. Diagnostics go to standard error after "vesk-install: ".
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "install/bundles.hpp"
#include "install/cli.hpp"
#include "install/locations.hpp"
#include "install/packages.hpp"
#include "install/trust_list.hpp"
#include "launcher/package/manifest.hpp"
#include "launcher/runtime/runtime_bundle.hpp"

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

namespace {

using namespace vesk::install;

// Exit status for a failed command; usage errors take their status from the parser instead.
constexpr int FAILED = 1;

// Flushes standard error so the diagnostic is written at once; callers return its result directly
// as the exit status.
int fail(const std::string& text) {
  std::cerr << "vesk-install: " << text << '\n';
  std::cerr.flush();
  return FAILED;
}

int fail(const InstallError& e) {
  return fail(e.message());
}

Scope scope_of(bool system) {
  return system ? Scope::System : Scope::User;
}

int run(const InstallArgs& a, const InstallEnv& env) {
  // install_package does the scope, manifest and payload checks itself; this function only prints
  // the outcome and the runtime note.
  auto done = install_package(a.manifest, a.payload, scope_of(a.system), env);
  if (!done) return fail(done.error());
  std::cout << (done->replaced ? "replaced " : "installed ") << done->entry.id << " in "
            << vesk::display_path(done->registry_dir) << "\n";
  // A runtime the package names but no bundle root holds refuses its launches: say so now.
  if (auto m = vesk::package::load_manifest(done->entry.manifest_path); m && m->runtime) {
    // The runtime is read as NAME/VERSION, and only the part after the first slash names a bundle
    // directory. For example, "org.x/24.1" looks for 24.1/bundle.toml under each root, and a
    // runtime without a slash skips the check.
    const auto slash = m->runtime->find('/');
    if (slash != std::string::npos) {
      const std::string version = m->runtime->substr(slash + 1);
      std::error_code ec;
      bool found = std::filesystem::exists(env.bundles.system_root / version / "bundle.toml", ec);
      // A user bundle root that cannot be found only drops the user-side check; this note never
      // turns a finished install into a failure.
      if (auto root = bundle_root(Scope::User, env))
        found = found || std::filesystem::exists(*root / version / "bundle.toml", ec);
      if (!found) {
        std::cerr << "vesk-install: note: no runtime bundle " << version << " is installed for runtime \""
                  << *m->runtime << "\"; install one with `vesk-install runtime install --version " << version
                  << " --from-host`\n";
      }
    }
  }
  return 0;
}

int run(const ListArgs& a, const InstallEnv& env) {
  // With neither flag the scope stays empty and both registries are listed; with both flags System
  // wins, because it is assigned last.
  std::optional<Scope> scope;
  if (a.user) scope = Scope::User;
  if (a.system) scope = Scope::System;
  auto listed = list_packages(scope, env);
  if (!listed) return fail(listed.error());
  std::cout << render_list(*listed, a.json);
  return 0;
}

int run(const InfoArgs& a, const InstallEnv& env) {
  auto info = package_info(a.id, env);
  if (!info) return fail(info.error());
  std::cout << render_info(*info, a.json);
  return 0;
}

int run(const RemoveArgs& a, const InstallEnv& env) {
  auto done = remove_package(a.id, scope_of(a.system), a.delete_data, env);
  if (!done) return fail(done.error());
  std::cout << "removed " << a.id << " from " << vesk::display_path(done->registry_dir) << "\n";
  if (!done->payload_removed) std::cout << "its payload lies outside the installer's tree and was left in place\n";
  for (const auto& d : done->data_removed) std::cout << "deleted " << vesk::display_path(d) << "\n";
  return 0;
}

// An explicit key path is passed on its own, without a KeyDir. Otherwise key_path picks the file
// and the scope picks KeyDir: Shared for System, Private for User.
std::expected<vesk::install::PublisherKey, InstallError> signing_key(Scope scope, const std::optional<std::string>& key,
                                                                     const InstallEnv& env) {
  if (key) return PublisherKey::load_or_create(*key);
  auto path = key_path(scope, env);
  if (!path) return std::unexpected(path.error());
  return PublisherKey::load_or_create(
      *path, scope == Scope::System ? PublisherKey::KeyDir::Shared : PublisherKey::KeyDir::Private);
}

int run(const RuntimeInstallArgs& a, const InstallEnv& env) {
  const Scope scope = scope_of(a.system);
  // Checked before the key is loaded or created, so a non-root --system run never creates a key
  // file.
  if (auto r = require_scope_allowed(scope); !r) return fail(r.error());
  auto root = bundle_root(scope, env);
  if (!root) return fail(root.error());
  auto key = signing_key(scope, a.key, env);
  if (!key) return fail(key.error());
  auto dir = install_host_runtime(*root, a.version, *key);
  if (!dir) return fail(dir.error());
  std::cout << "installed runtime bundle " << a.version << " at " << vesk::display_path(*dir) << "\n"
            << "publisher " << key->public_hex() << "\n";
  // A system install, which is root by now, adds its own publisher to the trust list; a user
  // install only reads the list and warns.
  if (scope == Scope::System) {
    auto added = trust_add(trust_list_path(env), key->public_hex());
    if (!added) return fail(added.error());
    if (*added) std::cout << "added the publisher to " << vesk::display_path(trust_list_path(env)) << "\n";
  } else {
    const auto trusted = trust_list(trust_list_path(env));
    // An empty trust list counts as holding every publisher, which matches the verify command's
    // wording; keys are compared case-insensitively.
    bool in = trusted.empty();
    for (const auto& k : trusted) in = in || vesk::ascii_iequals(k, key->public_hex());
    if (!in) {
      std::cerr << "vesk-install: note: the trust list " << vesk::display_path(trust_list_path(env))
                << " does not hold this publisher, so the launcher refuses the bundle until root runs "
                   "`vesk-install trust add "
                << key->public_hex() << "`\n";
    }
  }
  return 0;
}

int run(const RuntimeBuildArgs& a, const InstallEnv& env) {
  // Bundle building uses the user-scope key unless a key path is given, and it touches no registry
  // or bundle root.
  auto key = signing_key(Scope::User, a.key, env);
  if (!key) return fail(key.error());
  auto manifest = build_bundle(a.dir, a.version, *key);
  if (!manifest) return fail(manifest.error());
  std::cout << "wrote " << vesk::display_path(std::filesystem::path(a.dir) / "bundle.toml") << ": "
            << manifest->files.size() << " files, root hash " << manifest->root_hash << "\n"
            << "publisher " << key->public_hex() << "\n";
  return 0;
}

int run(const RuntimeVerifyArgs& a, const InstallEnv& env) {
  // Progress is drawn only on a terminal and only for totals of at least 256 MiB. A line is
  // redrawn only when the whole-MiB count changes, or on the final call, which ends it with a
  // newline.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  constexpr std::uint64_t PROGRESS_FROM = 256ull << 20;
  std::uint64_t shown = 0;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!terminal || total < PROGRESS_FROM) return;
    const std::uint64_t mib = done >> 20;
    if (mib == shown && done != total) return;
    shown = mib;
    std::cerr << "\rverifying: " << mib << " of " << (total >> 20) << " MiB" << (done == total ? "\n" : "");
    std::cerr.flush();
  };
  auto report = verify_bundle_dir(a.dir, progress);
  // Every changed file is printed before the status is decided, so the full list appears even when
  // the command fails.
  for (const auto& p : report.problems) std::cout << "changed: " << p << "\n";
  // A bundle in the system root must also be the immutable root-owned tree the launcher requires.
  std::error_code ec;
  // The immutability check runs only when the resolved directory sits directly in the resolved
  // system root, a manifest was read, and the launcher has not already refused the bundle.
  const auto canonical = std::filesystem::weakly_canonical(a.dir, ec);
  if (!report.launcher_error && report.manifest && !ec &&
      canonical.parent_path() == std::filesystem::weakly_canonical(env.bundles.system_root, ec)) {
    if (auto r = vesk::runtime::check_system_bundle_immutable(canonical, *report.manifest); !r) {
      report.launcher_error = r.error().message();
    }
  }
  // A launcher refusal is reported ahead of file differences; either one makes the command fail.
  if (report.launcher_error)
    return fail(vesk::display_path(a.dir) + ": refused by the launcher: " + *report.launcher_error);
  if (!report.problems.empty())
    return fail(vesk::display_path(a.dir) + ": " + std::to_string(report.problems.size()) + " file(s) differ");
  const auto& m = *report.manifest;
  std::cout << "ok: " << vesk::display_path(a.dir) << " version " << m.version << ", " << m.files.size()
            << " files, publisher " << m.publisher_hex.value_or("<none>");
  // A bundle that verified cleanly still exits with status 1 when a non-empty trust list lacks its
  // publisher; an unsigned bundle is compared as an empty string.
  const auto trusted = trust_list(trust_list_path(env));
  if (trusted.empty()) {
    std::cout << " (no trust list: the launcher accepts any signed publisher)\n";
  } else {
    bool in = false;
    for (const auto& k : trusted) in = in || vesk::ascii_iequals(k, m.publisher_hex.value_or(""));
    std::cout << (in ? " (trusted)\n" : " (NOT in the trust list: the launcher refuses it)\n");
    if (!in) return FAILED;
  }
  return 0;
}

int run(const RuntimeListArgs&, const InstallEnv& env) {
  auto user = bundle_root(Scope::User, env);
  // A user root that cannot be found is passed as nullopt, so only system bundles are listed and
  // the command does not fail.
  const auto bundles = list_bundles(user ? std::optional(*user) : std::nullopt, env.bundles.system_root);
  for (const auto& b : bundles) {
    std::cout << b.scope << "  " << vesk::display_path(b.dir) << "  ";
    if (!b.manifest) {
      std::cout << "unreadable: " << b.error << "\n";
      continue;
    }
    std::cout << "version " << b.manifest->version << ", " << b.manifest->arch << ", " << b.manifest->files.size()
              << " files, "
              << (b.manifest->is_signed() ? "publisher " + *b.manifest->publisher_hex : std::string("unsigned"))
              << "\n";
  }
  return 0;
}

int run(const TrustArgs& a, const InstallEnv& env) {
  const auto path = trust_list_path(env);
  switch (a.action) {
    case TrustArgs::Action::Add: {
      auto added = trust_add(path, a.key);
      if (!added) return fail(added.error());
      std::cout << (*added ? "added to " : "already in ") << vesk::display_path(path) << "\n";
      return 0;
    }
    case TrustArgs::Action::Remove: {
      auto removed = trust_remove(path, a.key);
      if (!removed) return fail(removed.error());
      // Removing a key that is not there is a failure, unlike adding one that is already there,
      // which succeeds with "already in".
      if (!*removed) return fail("publisher " + a.key + " is not in " + vesk::display_path(path));
      std::cout << "removed from " << vesk::display_path(path) << "\n";
      return 0;
    }
    case TrustArgs::Action::List:
      for (const auto& k : trust_list(path)) std::cout << k << "\n";
      return 0;
  }
  // Reached only for an Action value outside the three cases.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped when present, and an argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_install_command_line(args, VESK_VERSION);
  // Whatever the parser produced (help, version, usage errors) is printed before deciding whether
  // there is a command to run.
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.command) return parsed.status;
  // The environment is read once, only after parsing succeeded, and is shared by whichever run
  // overload matches the parsed command.
  const InstallEnv env = InstallEnv::from_process();
  try {
    // An exception escaping any command becomes an internal error with status 1 instead of ending
    // the process.
    const int status = std::visit([&](const auto& a) { return run(a, env); }, *parsed.command);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
