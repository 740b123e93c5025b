// CLI11 carries the grammar and the help output of vesk-install.
#include "install/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

#include "common/utf8.hpp"
#include "install/bundles.hpp"

namespace vesk::install {

namespace {

// The program name, used in the usage line, the --version output and the prefix of every usage
// error.
constexpr const char* PROGRAM = "vesk-install";

// Help formatter whose option-name column is 30 characters wide; sub() hands the same formatter to
// every subcommand.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(30); }
};

// TakeLast lets a flag be repeated without a usage error; its last occurrence decides the value of
// target.
CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
  return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The shared --user/--system pair; CLI11's excludes makes giving both a usage error, while giving
// neither leaves both false.
void scope_flags(CLI::App* app, bool& user, bool& system, const std::string& what) {
  auto* u = flag(app, "--user", user, "The current user's " + what + " (the default)");
  auto* s = flag(app, "--system", system, "The system's " + what + "; needs root");
  u->excludes(s);
}

// The options bind to these members by reference, so a Parser must stay in place (not copied or
// moved) while app parses; the CLI::App pointers below are owned by app.
struct Parser {
  CLI::App app{"Install Vesk packages and runtime bundles and manage the runtime publisher trust list.", PROGRAM};
  InstallArgs install;
  ListArgs list;
  InfoArgs info;
  RemoveArgs remove;
  RuntimeInstallArgs rt_install;
  RuntimeBuildArgs rt_build;
  RuntimeVerifyArgs rt_verify;
  RuntimeListArgs rt_list;
  // One TrustArgs per trust subcommand, each preset with its own action, so the parsed one can be
  // copied out as is.
  TrustArgs trust_add, trust_list, trust_remove;
  CLI::App *install_cmd, *list_cmd, *info_cmd, *remove_cmd, *runtime_cmd, *rt_install_cmd, *rt_build_cmd,
      *rt_verify_cmd, *rt_list_cmd, *trust_cmd, *trust_add_cmd, *trust_list_cmd, *trust_remove_cmd;

  // Every subcommand gets the same --help wording, a help group, rejects unknown arguments and
  // reuses the top-level formatter.
  CLI::App* sub(CLI::App* parent, const std::string& name, const std::string& about, const std::string& group) {
    CLI::App* s = parent->add_subcommand(name, about);
    s->set_help_flag("--help", "Print help");
    s->group(group);
    s->allow_extras(false);
    s->formatter(app.get_formatter());
    return s;
  }

  explicit Parser(const std::string& version) {
    // Must run before any sub() call, since sub() copies whatever formatter app holds at that
    // moment.
    app.formatter(std::make_shared<Formatter>());
    app.set_help_flag("--help", "Print help");
    app.set_version_flag("--version", std::string(PROGRAM) + " " + version, "Print the version");
    // CLI11 reads 1 here as exactly one subcommand, so a bare option list or two commands is a
    // usage error.
    app.require_subcommand(1);
    app.allow_extras(false);
    app.footer(
        "Every place is found as the launcher finds it: the registries through VESK_APPS_SYSTEM_DIR, "
        "VESK_APPS_DATA_DIR, XDG_DATA_HOME and HOME; the bundles through VESK_RUNTIME_BUNDLE_DIR (else the data "
        "directory's vesk-runtime) and /usr/lib/vesk-runtime; the trust list through "
        "VESK_LAUNCHER_TRUSTED_PUBLISHERS_FILE (else /etc/vesk/runtime-bundle-trusted-publishers.txt). The "
        "publisher key is XDG_CONFIG_HOME/vesk/runtime-signing.key (else ~/.config/vesk/runtime-signing.key), or "
        "/etc/vesk/runtime-signing.key for --system. The formats are described in vesk-manifest(5), "
        "vesk-registry(5), vesk-runtime-bundle(5) and vesk-capabilities(5). Exit status: 0 on success, 1 when the "
        "command failed, 2 for usage errors.");

    install_cmd = sub(&app, "install",
                      "Install a package: check its manifest as the launcher does, copy the manifest and payload into "
                      "the registry's own tree and add or replace its registry entry",
                      "Packages");
    install_cmd->add_option("--manifest", install.manifest, "The package manifest (TOML), see vesk-manifest(5)")
        ->type_name("MANIFEST")
        ->required();
    install_cmd
        ->add_option("--payload", install.payload, "The unpacked payload directory the manifest's entrypoint is in")
        ->type_name("PAYLOAD")
        ->required();
    scope_flags(install_cmd, install.user, install.system, "registry");

    // Not scope_flags: the wording says "Only", but the two flags exclude each other in the same
    // way.
    list_cmd = sub(&app, "list", "List installed packages, system entries first; a user entry overrides a system one",
                   "Packages");
    auto* lu = flag(list_cmd, "--user", list.user, "Only the user registry");
    auto* ls = flag(list_cmd, "--system", list.system, "Only the system registry");
    lu->excludes(ls);
    flag(list_cmd, "--json", list.json, "Print one JSON array");

    info_cmd = sub(&app, "info",
                   "Describe the installed package the launcher would start for an id: entrypoint, CLI commands, "
                   "runtime, network, services, seccomp profile and where it is installed",
                   "Packages");
    info_cmd->add_option("ID", info.id, "Reverse-DNS package id")->required();
    flag(info_cmd, "--json", info.json, "Print one JSON object");

    remove_cmd = sub(&app, "remove",
                     "Remove a package's registry entry and its copied payload; its per-room state is kept unless "
                     "--delete-data is given",
                     "Packages");
    remove_cmd->add_option("ID", remove.id, "Reverse-DNS package id")->required();
    scope_flags(remove_cmd, remove.user, remove.system, "registry");
    flag(remove_cmd, "--delete-data", remove.delete_data,
         "Also delete the package's state directories in every room (under vesk-rooms in the data directory)");

    runtime_cmd = sub(&app, "runtime", "Build, install, verify and list runtime bundles", "Runtime bundles");
    // The group command needs exactly one of its own subcommands, so "runtime" alone is a usage
    // error.
    runtime_cmd->require_subcommand(1);
    rt_install_cmd = sub(runtime_cmd, "install",
                         "Build a runtime bundle from this host's dynamic loader, C library and core libraries, sign "
                         "it with the local publisher key and install it as version VERSION",
                         "Commands");
    // Built from HOST_RUNTIME_LIBS so the footer always names the same libraries the bundle takes,
    // e.g. "libc.so.6, libm.so.6, ..., libstdc++.so.6".
    std::string libs;
    for (auto l : HOST_RUNTIME_LIBS) libs += (libs.empty() ? "" : ", ") + std::string(l);
    rt_install_cmd->footer(
        "The bundle holds the host's dynamic loader and the loader's own dependency closure (ld.so --list) of " + libs +
        " (the C library is required, the others are taken when present). A file at one of the launcher's loader "
        "paths sits under lib/ at that path, so the launcher binds it over the host's; every other library sits "
        "directly in lib/, the sandbox's LD_LIBRARY_PATH. The bundle is signed with the publisher key (created on "
        "first use); with --system it goes to /usr/lib/vesk-runtime as a root-owned tree and the key is added to the "
        "trust list. SOURCE_DATE_EPOCH, when set, is the bundle's produced_at.");
    rt_install_cmd
        ->add_option("--version", rt_install.version,
                     "The bundle version, as in a manifest's runtime = \"vesk-runtime/VERSION\"")
        ->type_name("VERSION")
        ->required();
    // A required flag: without --from-host the command is rejected, as no other source is offered.
    flag(rt_install_cmd, "--from-host", rt_install.from_host, "Take the loader and libraries from this host")
        ->required();
    scope_flags(rt_install_cmd, rt_install.user, rt_install.system, "bundle root");
    rt_install_cmd
        ->add_option("--key", rt_install.key,
                     "Sign with the Ed25519 key in this file instead of the local publisher key")
        ->type_name("KEYFILE");

    rt_build_cmd = sub(runtime_cmd, "build",
                       "Write and sign bundle.toml for a packager's bundle directory (a lib/ payload)", "Commands");
    rt_build_cmd->add_option("DIR", rt_build.dir, "The bundle directory")->required();
    rt_build_cmd->add_option("--version", rt_build.version, "The bundle version")->type_name("VERSION")->required();
    rt_build_cmd
        ->add_option("--key", rt_build.key, "Sign with the Ed25519 key in this file instead of the local publisher key")
        ->type_name("KEYFILE");

    rt_verify_cmd =
        sub(runtime_cmd, "verify",
            "Verify a bundle as the launcher does and name every file whose size or content differs", "Commands");
    rt_verify_cmd->add_option("DIR", rt_verify.dir, "The bundle directory")->required();

    rt_list_cmd = sub(runtime_cmd, "list", "List the bundles in the user and system bundle roots", "Commands");

    trust_cmd = sub(&app, "trust", "Add, list and remove trusted runtime bundle publishers", "Trust");
    trust_cmd->require_subcommand(1);
    trust_add_cmd = sub(trust_cmd, "add", "Trust the runtime bundles of a publisher", "Commands");
    trust_add_cmd->add_option("KEYHEX", trust_add.key, "The publisher's Ed25519 public key, 64 hex digits")->required();
    trust_list_cmd = sub(trust_cmd, "list", "Print the trusted publisher keys", "Commands");
    trust_remove_cmd = sub(trust_cmd, "remove", "Stop trusting a publisher", "Commands");
    trust_remove_cmd->add_option("KEYHEX", trust_remove.key, "The publisher's Ed25519 public key, 64 hex digits")
        ->required();
    // Each trust subcommand fills a struct of the same type, so the action is fixed here rather
    // than parsed.
    trust_add.action = TrustArgs::Action::Add;
    trust_list.action = TrustArgs::Action::List;
    trust_remove.action = TrustArgs::Action::Remove;
  }
};

// The names are sorted because a std::set of pointers is ordered by address, which would make the
// described order change from run to run.
std::vector<std::string> option_names(const std::set<CLI::Option*>& options) {
  std::vector<std::string> names;
  for (const CLI::Option* o : options) names.push_back(o->get_name());
  std::sort(names.begin(), names.end());
  return names;
}

// Turns one CLI11 command into plain data: its description, footer and, for each option, name,
// value name, help, whether it is required and what it excludes or needs.
run::CommandReference describe(const CLI::App& app, const std::string& name) {
  run::CommandReference c;
  c.name = name;
  c.about = app.get_description();
  c.footer = app.get_footer();
  for (const CLI::Option* o : app.get_options()) {
    run::OptionReference r;
    r.positional = o->get_positional();
    // Positionals keep their own name; other options use their first long name, e.g. "--manifest".
    r.name = r.positional ? o->get_name() : "--" + o->get_lnames().front();
    // A type size of 0 marks a flag taking no value, so --manifest gets "MANIFEST" while --json
    // gets no value name.
    if (!r.positional && o->get_type_size() != 0) r.value_name = o->get_type_name();
    r.help = o->get_description();
    r.required = o->get_required();
    r.excludes = option_names(o->get_excludes());
    r.needs = option_names(o->get_needs());
    c.options.push_back(std::move(r));
  }
  return c;
}

}  // namespace

// The version text plays no part in the description, so the Parser is built with an empty one.
run::CommandReference describe_install_command_line() {
  Parser p("");
  run::CommandReference top = describe(p.app, PROGRAM);
  // A command with children ("runtime", "trust") is not listed itself; each child is listed under
  // both words, e.g. "runtime install".
  for (const CLI::App* s : p.app.get_subcommands({})) {
    const auto children = s->get_subcommands({});
    if (children.empty()) {
      top.subcommands.push_back(describe(*s, s->get_name()));
      continue;
    }
    for (const CLI::App* c : children) top.subcommands.push_back(describe(*c, s->get_name() + " " + c->get_name()));
  }
  return top;
}

InstallParseResult parse_install_command_line(const std::vector<std::string>& args, const std::string& version) {
  InstallParseResult result;
  Parser p(version);
  // Handled before CLI11 so an empty command line prints the full help to standard error with
  // status 2 instead of a missing-subcommand error.
  if (args.empty()) {
    result.err = p.app.help();
    result.status = 2;
    return result;
  }
  // Any argument that is not valid UTF-8 rejects the whole command line as a usage error before
  // parsing.
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) {
      result.err = std::string(PROGRAM) + ": error: invalid UTF-8 was detected in one or more arguments\n";
      result.status = 2;
      return result;
    }
  }
  // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
  // the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the (sub)command that was asked about.
    const CLI::App* asked = &p.app;
    // Walks down through the parsed subcommands to the deepest one, so ["runtime", "install",
    // "--help"] prints the help of "runtime install", not the program's.
    for (;;) {
      auto parsed = asked->get_subcommands([](const CLI::App* s) { return s->parsed(); });
      if (parsed.empty()) break;
      asked = parsed.front();
    }
    result.out = asked->help();
    return result;
  } catch (const CLI::CallForAllHelp&) {
    // The help of the program together with all its subcommands, on standard output with status 0.
    result.out = p.app.help("", CLI::AppFormatMode::All);
    return result;
  } catch (const CLI::CallForVersion&) {
    // Printed here rather than by CLI11, so the parser itself never writes anything.
    result.out = std::string(PROGRAM) + " " + version + "\n";
    return result;
  } catch (const CLI::ParseError& e) {
    // E.g. "vesk-install: error: <CLI11 message>" and a hint line, both on standard error, status
    // 2.
    result.err =
        std::string(PROGRAM) + ": error: " + e.what() + "\n" + PROGRAM + ": run with --help for more information.\n";
    result.status = 2;
    return result;
  }
  // At most one leaf can be parsed, since every level requires exactly one subcommand; its struct
  // is copied out because p is destroyed on return.
  if (p.install_cmd->parsed())
    result.command = p.install;
  else if (p.list_cmd->parsed())
    result.command = p.list;
  else if (p.info_cmd->parsed())
    result.command = p.info;
  else if (p.remove_cmd->parsed())
    result.command = p.remove;
  else if (p.rt_install_cmd->parsed())
    result.command = p.rt_install;
  else if (p.rt_build_cmd->parsed())
    result.command = p.rt_build;
  else if (p.rt_verify_cmd->parsed())
    result.command = p.rt_verify;
  else if (p.rt_list_cmd->parsed())
    result.command = p.rt_list;
  else if (p.trust_add_cmd->parsed())
    result.command = p.trust_add;
  else if (p.trust_list_cmd->parsed())
    result.command = p.trust_list;
  else if (p.trust_remove_cmd->parsed())
    result.command = p.trust_remove;
  else {
    // Reached only when no leaf command was parsed; treated like an empty command line.
    result.err = p.app.help();
    result.status = 2;
  }
  return result;
}

}  // namespace vesk::install
