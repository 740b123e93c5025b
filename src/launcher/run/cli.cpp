// CLI11 carries the grammar and the help output. Two rules it cannot express
// are handled around it:
//  - REST takes every argument from the first positional value on, even ones
//    that begin with a hyphen: the arguments are split before CLI11 sees them,
//    and only the part before REST is parsed as options;
//  - `--pkg` is a hidden spelling of `run-installed --package`: it is renamed
//    before parsing, so the help shows only `--package`.
#include "launcher/run/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk::run {

namespace {

// Prefix of every error line and the name shown in help.
constexpr const char* PROGRAM = "vesk-launcher";

// Long options that take a value, per subcommand with a REST positional.
// Constant tables, not sets: nothing to build when the process starts.
constexpr std::array<std::string_view, 13> RUN_VALUE_OPTIONS = {
    "--manifest",       "--payload-root", "--runtime",      "--require-runtime-publisher",
    "--wayland-socket", "--workspace-id", "--capabilities", "--trusted-identities",
    "--app-id",         "--identity",     "--render-node",  "--open",
    "--open-uri"};
// "--pkg" is listed so that `split_rest`, which runs before `rename_pkg`, takes its following
// argument as the value and not as the start of REST.
constexpr std::array<std::string_view, 4> RUN_INSTALLED_VALUE_OPTIONS = {"--package", "--pkg", "--command",
                                                                         "--capabilities"};

// The help of --capabilities on the subcommands of installed packages.
constexpr const char* INSTALLED_CAPABILITIES_HELP =
    "JSON file holding the capabilities (`[CapOverride]`) the user granted, read as for `run --capabilities`. "
    "Omitted, missing or malformed all mean the same: exactly the manifest's sandbox, nothing widened";

// An argument counts as naming a subcommand only if it is in this list. Anything else leaves
// `in_use` unset, so every subcommand gets its options.
constexpr std::array<std::string_view, 6> SUBCOMMANDS = {"run",         "run-installed", "exec",
                                                         "admit-share", "run-host",      "doctor"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The option tokens go on to CLI11; `rest` is handed to the command untouched.
struct Split {
  std::vector<std::string> options;
  std::vector<std::string> rest;
};

// Splits the arguments after a subcommand at the start of REST: "--", or the
// first argument that is neither an option nor an option's value.
template <std::size_t N>
Split split_rest(const std::vector<std::string>& args, const std::array<std::string_view, N>& value_options) {
  // For example ["--manifest","m","--dry-run","x","-y"] gives options [--manifest,m,--dry-run] and
  // rest [x,-y]. A listed value option takes the next argument even if it starts with "-". The
  // "--name=value" form and short options never take the next argument. A lone "-" counts as the
  // start of REST, and "--" itself is dropped.
  Split s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      s.rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return s;
    }
    if (a.size() > 1 && a[0] == '-') {
      s.options.push_back(a);
      // A value option given last has no value to take, so it is passed alone and CLI11 reports
      // the missing value.
      if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && is_one_of(a, value_options) &&
          i + 1 < args.size()) {
        s.options.push_back(args[++i]);
      }
      continue;
    }
    s.rest.assign(args.begin() + static_cast<long>(i), args.end());
    return s;
  }
  return s;
}

// Renames the hidden `--pkg` spelling to `--package`.
void rename_pkg(std::vector<std::string>& options) {
  // Walks in step with the value positions, so a value that happens to read "--pkg" (as in
  // "--command --pkg") is left alone.
  for (std::size_t i = 0; i < options.size(); ++i) {
    std::string& a = options[i];
    if (a == "--pkg") {
      a = "--package";
      ++i;  // skip its value
    } else if (a.rfind("--pkg=", 0) == 0) {
      // 6 is the length of "--pkg=", so "--pkg=a.b" becomes "--package=a.b".
      a = "--package=" + a.substr(6);
    } else if (is_one_of(a, RUN_INSTALLED_VALUE_OPTIONS)) {
      ++i;
    }
  }
}

// Help formatter shared by the root and every subcommand.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(34); }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    // Remembers the command being rendered so `in_definition_order` can rank options by its
    // definition list. The member is mutable because CLI11 calls this method as const.
    shown_ = app;
    return CLI::Formatter::make_help(app, std::move(name), mode);
  }

  // CLI11's own text for an option's value, REQUIRED, "Needs:" and
  // "Excludes:", except that the options named after "Needs:" and
  // "Excludes:" come in the order the command defines them. CLI11 keeps
  // them in a set ordered by address, so its order would depend on what the
  // heap held before the options were made.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    // A custom option text replaces everything else, including the REQUIRED, Needs and Excludes
    // parts.
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
      // An option that takes an unbounded list shows " ..."; one that takes a fixed count above
      // one shows " x N".
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) {
        out += " ...";
      } else if (opt->get_expected_min() > 1) {
        out += " x " + std::to_string(opt->get_expected());
      }
      if (opt->get_required()) out += " " + get_label("REQUIRED");
    }
    if (!opt->get_envname().empty()) out += " (" + get_label("Env") + ":" + opt->get_envname() + ")";
    if (!opt->get_needs().empty()) out += " " + get_label("Needs") + ":" + in_definition_order(opt->get_needs());
    if (!opt->get_excludes().empty()) {
      out += " " + get_label("Excludes") + ":" + in_definition_order(opt->get_excludes());
    }
    return out;
  }

 private:
  // " --a --b": the names of `options`, in the order the shown command defines them.
  std::string in_definition_order(const std::set<CLI::Option*>& options) const {
    // Starts in the set's address order, then sorts stably by position in the shown command.
    // Options the command does not define rank past its end and keep their address order. Without
    // a shown command, the address order stays.
    std::vector<const CLI::Option*> ordered(options.begin(), options.end());
    if (shown_ != nullptr) {
      const auto defined = shown_->get_options();
      const auto rank = [&](const CLI::Option* o) {
        return std::find(defined.begin(), defined.end(), o) - defined.begin();
      };
      std::stable_sort(ordered.begin(), ordered.end(),
                       [&](const CLI::Option* a, const CLI::Option* b) { return rank(a) < rank(b); });
    }
    std::string out;
    for (const CLI::Option* o : ordered) out += " " + o->get_name();
    return out;
  }

  mutable const CLI::App* shown_ = nullptr;
};

// Optional value option; `value_name` is the placeholder the help prints.
CLI::Option* opt(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                 const std::string& value_name, const std::string& help) {
  return app->add_option(name, target, help)->type_name(value_name);
}

// Like `opt`, but the value is required, so parsing fails when it is absent.
CLI::Option* req(CLI::App* app, const std::string& name, std::string& target, const std::string& value_name,
                 const std::string& help) {
  return app->add_option(name, target, help)->type_name(value_name)->required();
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
  // A repeated flag is accepted, and the last occurrence decides the value.
  return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Owns the CLI11 app together with the argument structs its options write into. After parsing, the
// `*_cmd` pointers show which subcommand matched. The REST positionals of run and run-installed
// share `rest_placeholder`; the real REST is split off before parsing and passed separately.
struct Parser {
  CLI::App app{"Launch a Vesk application package in a sandbox.", PROGRAM};
  RunArgs run;
  RunInstalledArgs run_installed;
  ExecArgs exec;
  AdmitShareArgs admit;
  RunHostArgs host;
  DoctorArgs doctor;
  std::vector<std::string> rest_placeholder;
  CLI::App* run_cmd = nullptr;
  CLI::App* run_installed_cmd = nullptr;
  CLI::App* exec_cmd = nullptr;
  CLI::App* admit_cmd = nullptr;
  CLI::App* host_cmd = nullptr;
  CLI::App* doctor_cmd = nullptr;

  // Every subcommand is listed (name, about text, group), but only the one
  // in use gets its options: defining an option is most of what CLI11 costs
  // at start-up. Without `in_use` (no subcommand named, or for the man pages
  // and completions) every subcommand gets its options.
  explicit Parser(std::optional<std::string_view> in_use = std::nullopt) {
    app.formatter(std::make_shared<Formatter>());
    app.set_help_flag("--help", "Print help");
    // Exactly one subcommand must be given, otherwise CLI11 raises a parse error.
    app.require_subcommand(1);
    app.allow_extras(false);

    // With `in_use` set, only the matching subcommand gets its options. The others stay bare and
    // would reject any option given to them.
    const auto with_options = [&](std::string_view name) { return !in_use || *in_use == name; };
    add_run(with_options("run"));
    add_run_installed(with_options("run-installed"));
    add_exec(with_options("exec"));
    add_admit_share(with_options("admit-share"));
    add_run_host(with_options("run-host"));
    add_doctor(with_options("doctor"));

    // Each `add_*` sets its pointer before its early return, so all six are non-null here.
    // Subcommands get the root's formatter so their help uses the same layout.
    for (CLI::App* sub : {run_cmd, run_installed_cmd, exec_cmd, admit_cmd, host_cmd, doctor_cmd}) {
      sub->allow_extras(false);
      sub->formatter(app.get_formatter());
    }
  }

  void add_run(bool with_options) {
    run_cmd = app.add_subcommand("run", "Run a package directly from an unpacked payload + manifest");
    run_cmd->group("Run");
    // Without options the subcommand is still listed with its description and group, which is all
    // the top-level help needs.
    if (!with_options) return;
    run_cmd->set_help_flag("--help", "Print help");
    req(run_cmd, "--manifest", run.manifest, "MANIFEST", "Path to the package manifest (TOML)");
    req(run_cmd, "--payload-root", run.payload_root, "PAYLOAD_ROOT",
        "Directory containing the unpacked package payload");
    opt(run_cmd, "--runtime", run.runtime, "RUNTIME",
        "Explicit runtime bundle path. Wins over the manifest's `runtime = \"...\"` lookup; mostly for debugging");
    flag(run_cmd, "--no-services", run.no_services,
         "Skip well-known service-socket resolution; required services warn instead of failing");
    flag(run_cmd, "--minimal-libs", run.minimal_libs,
         "Bind the minimum host libs a dynamically-linked ELF needs. Deprecated — prefer a manifest `runtime = "
         "\"vesk-runtime/<v>\"` declaration; silently overridden when a runtime bundle is mounted");
    flag(run_cmd, "--allow-missing-runtime", run.allow_missing_runtime,
         "Escape hatch: fall back to `--minimal-libs` when the manifest declares a runtime but no bundle is "
         "installed");
    flag(run_cmd, "--allow-unsigned-runtime", run.allow_unsigned_runtime,
         "Accept an unsigned runtime bundle. Default refuses unsigned bundles (the OS ships signed ones, "
         "`vesk-install` signs on install) — only needed for local bring-up / debugging");
    opt(run_cmd, "--require-runtime-publisher", run.require_runtime_publisher, "REQUIRE_RUNTIME_PUBLISHER",
        "Require the runtime bundle's publisher to equal this Ed25519 pubkey (hex); by default any signed "
        "publisher is accepted");
    auto* run_wayland = opt(run_cmd, "--wayland-socket", run.wayland_socket, "WAYLAND_SOCKET",
                            "Host Wayland socket path the app should connect to. Bound into the sandbox with "
                            "`WAYLAND_DISPLAY` set to match; omit for apps with no display");
    opt(run_cmd, "--workspace-id", run.workspace_id, "WORKSPACE_ID",
        "Workspace (collaboration room) this launch belongs to, forwarded as `VESK_WORKSPACE_ID` — the cluster "
        "id CRDT deltas are addressed to, so two apps with the same value can collaborate. Omit for launches "
        "with no session");
    opt(run_cmd, "--capabilities", run.capabilities, "CAPABILITIES",
        "JSON file holding the capabilities (`[CapOverride]`) the user granted, written by the compositor "
        "before spawning. Omitted, missing or malformed all mean the same: exactly the manifest's sandbox, "
        "nothing widened");
    opt(run_cmd, "--trusted-identities", run.trusted_identities, "TRUSTED_IDENTITIES",
        "Host-staged governance identity projection. Honoured only for Files and mounted read-only at its fixed "
        "projection path");
    opt(run_cmd, "--app-id", run.app_id, "APP_ID",
        "App id the capabilities are addressed to; defaults to the manifest's package id. Capabilities naming "
        "another app are ignored");
    opt(run_cmd, "--identity", run.identity, "IDENTITY",
        "Exact host identity record selected for this workspace. The shell resolves this from its private "
        "identity registry");
    opt(run_cmd, "--render-node", run.render_node, "RENDER_NODE",
        "The DRM render node the compositor renders on. The app is pinned to the same GPU — only that node and "
        "its matching loaders are visible. Omit when no compositor is involved");
    auto* run_open = opt(run_cmd, "--open", run.open, "OPEN",
                         "A document for the app to open on start, as `argv[1]`. An argument only — the path "
                         "isn't bound by naming it here; readability is decided by the manifest plus "
                         "`--capabilities`");
    auto* run_open_uri = opt(run_cmd, "--open-uri", run.open_uri, "OPEN_URI",
                             "A validated URI for the app to handle. Forwarded as one opaque argv value; it is "
                             "never parsed as a command line");
    run_open_uri->excludes(run_open);
    auto* run_service =
        flag(run_cmd, "--service", run.service,
             "Launch this package's headless entrypoint as a desktop-managed service. Valid only for `kind = "
             "\"service\"`; no display or open resource is handed into the sandbox");
    // A service launch has no display and no document or URI to open, so combining --service with
    // these options is a parse error.
    run_service->excludes(run_wayland)->excludes(run_open)->excludes(run_open_uri);
    auto* run_dry = flag(
        run_cmd, "--dry-run", run.dry_run,
        "Decide everything a launch decides and print the plan (sandbox, grants, network, services, the full bwrap "
        "argv) without creating, connecting or starting anything. A launch that would be refused is refused");
    // --json only changes how the --dry-run plan is printed, so it is refused without --dry-run.
    flag(run_cmd, "--json", run.json, "With --dry-run: print the plan as one JSON object instead of aligned lines")
        ->needs(run_dry);
    // Defined so help and `describe` show REST. Parsing never fills it, because
    // `parse_command_line` strips REST from the tokens first.
    run_cmd->add_option("REST", rest_placeholder, "Trusted service argv, forwarded verbatim after the entrypoint");
  }

  void add_run_installed(bool with_options) {
    run_installed_cmd = app.add_subcommand("run-installed",
                                           "Launch a CLI command from an already-installed package. Used by the "
                                           "PATH shim (`vesk-cli-shim`)");
    run_installed_cmd->group("RunInstalled");
    if (!with_options) return;
    run_installed_cmd->set_help_flag("--help", "Print help");
    req(run_installed_cmd, "--package", run_installed.package, "PACKAGE",
        "Reverse-DNS package id, as printed by `vesk-install list`");
    req(run_installed_cmd, "--command", run_installed.command, "COMMAND",
        "Which command from `[cli].commands` was invoked, forwarded as `VESK_CLI_COMMAND`");
    flag(run_installed_cmd, "--no-services", run_installed.no_services, "Skip well-known service-socket resolution");
    flag(run_installed_cmd, "--minimal-libs", run_installed.minimal_libs,
         "Bind minimal loader libs (see `run --minimal-libs`)");
    opt(run_installed_cmd, "--capabilities", run_installed.capabilities, "CAPABILITIES", INSTALLED_CAPABILITIES_HELP);
    auto* run_installed_dry = flag(
        run_installed_cmd, "--dry-run", run_installed.dry_run,
        "Decide everything a launch decides and print the plan (sandbox, grants, network, services, the full bwrap "
        "argv) without creating, connecting or starting anything. A launch that would be refused is refused");
    flag(run_installed_cmd, "--json", run_installed.json,
         "With --dry-run: print the plan as one JSON object instead of aligned lines")
        ->needs(run_installed_dry);
    run_installed_cmd->add_option("REST", rest_placeholder,
                                  "Everything after `--` is forwarded verbatim to the entrypoint's argv[1..]");
  }

  void add_exec(bool with_options) {
    exec_cmd = app.add_subcommand("exec",
                                  "Resolve an installed package by id and launch its GUI entrypoint. Counterpart "
                                  "to `run`: takes the reverse-DNS id and looks it up in the registry "
                                  "`vesk-install` writes");
    exec_cmd->group("Exec");
    if (!with_options) return;
    exec_cmd->set_help_flag("--help", "Print help");
    req(exec_cmd, "--package", exec.package, "PACKAGE", "Reverse-DNS package identifier");
    flag(exec_cmd, "--no-services", exec.no_services, "");
    opt(exec_cmd, "--wayland-socket", exec.wayland_socket, "WAYLAND_SOCKET",
        "Host Wayland socket path. Omit for a package with no GUI entrypoint");
    opt(exec_cmd, "--workspace-id", exec.workspace_id, "WORKSPACE_ID",
        "Collaboration room to launch into. See `run --workspace-id`");
    auto* exec_open = opt(exec_cmd, "--open", exec.open, "OPEN",
                          "A document for the app to open, as an absolute host path. An argument, not a "
                          "permission — see `run --open`");
    opt(exec_cmd, "--open-uri", exec.open_uri, "OPEN_URI", "")->excludes(exec_open);
    flag(exec_cmd, "--allow-missing-runtime", exec.allow_missing_runtime,
         "Fall back to `--minimal-libs` when the manifest declares a runtime bundle that is not installed");
    auto* exec_dry = flag(
        exec_cmd, "--dry-run", exec.dry_run,
        "Decide everything a launch decides and print the plan (sandbox, grants, network, services, the full bwrap "
        "argv) without creating, connecting or starting anything. A launch that would be refused is refused");
    flag(exec_cmd, "--json", exec.json, "With --dry-run: print the plan as one JSON object instead of aligned lines")
        ->needs(exec_dry);
    flag(exec_cmd, "--allow-unsigned-runtime", exec.allow_unsigned_runtime,
         "Accept an unsigned runtime bundle. Bring-up / debugging only");
    opt(exec_cmd, "--capabilities", exec.capabilities, "CAPABILITIES", INSTALLED_CAPABILITIES_HELP);
  }

  void add_admit_share(bool with_options) {
    admit_cmd = app.add_subcommand("admit-share",
                                   "Admit a `vesk-file` bearer from stdin through the per-user filesystem "
                                   "service, then open Files at the resulting non-secret mount path");
    admit_cmd->group("AdmitShare");
    if (!with_options) return;
    admit_cmd->set_help_flag("--help", "Print help");
    opt(admit_cmd, "--wayland-socket", admit.wayland_socket, "WAYLAND_SOCKET", "Host Wayland socket passed to Files");
    flag(admit_cmd, "--allow-missing-runtime", admit.allow_missing_runtime,
         "Allow a missing runtime bundle for local bring-up");
    flag(admit_cmd, "--allow-unsigned-runtime", admit.allow_unsigned_runtime,
         "Accept an unsigned runtime bundle for local bring-up");
  }

  void add_run_host(bool with_options) {
    // This is the only subcommand given no group. It is therefore hidden from the help and skipped
    // by `describe`, though it still parses.
    host_cmd = app.add_subcommand("run-host",
                                  "Launch an application Vesk did **not** package: a `.desktop` entry already "
                                  "installed on the host, Flatpak or otherwise");
    if (!with_options) return;
    host_cmd->set_help_flag("--help", "Print help");
    host_cmd->footer(
        "Runs the entry's own command line UNCONFINED — no Vesk sandbox, no room. A Flatpak brings its own "
        "sandbox; a distribution binary has no manifest to build one from. See the `launcher::host` module docs.");
    req(host_cmd, "--desktop-id", host.desktop_id, "DESKTOP_ID",
        "Desktop-file id, as printed by `vesk-desktop-scan` (`org.mozilla.firefox`, `org.gnome.TextEditor`)");
    opt(host_cmd, "--wayland-socket", host.wayland_socket, "WAYLAND_SOCKET",
        "Host path of the compositor's Wayland socket. `WAYLAND_DISPLAY` and `XDG_RUNTIME_DIR` are both derived "
        "from it");
    auto* x11_display = opt(host_cmd, "--x11-display", host.x11_display, "X11_DISPLAY",
                            "Rootless Xwayland display supplied by the compositor for legacy X11 applications");
    auto* x11_authority = opt(host_cmd, "--x11-authority", host.x11_authority, "X11_AUTHORITY",
                              "Xauthority file paired with `--x11-display`");
    // The X11 display and its authority file are only usable together, so each needs the other.
    x11_display->needs(x11_authority);
    x11_authority->needs(x11_display);
    opt(host_cmd, "--open", host.open, "OPEN",
        "A file to open. Expands the entry's `%f`/`%F` field codes (and `%u`/`%U` as a `file://` URL)");
    opt(host_cmd, "--open-url", host.open_url, "OPEN_URL", "A URL for the application to open. Expands `%u`/`%U`");
    flag(host_cmd, "--dry-run", host.dry_run,
         "Print the resolved argv and environment and exit without running anything");
  }

  void add_doctor(bool with_options) {
    doctor_cmd = app.add_subcommand("doctor",
                                    "Check that this host can run Vesk sandboxes: bubblewrap, user namespaces, "
                                    "Landlock, seccomp, the helper programs and the platform directories. One line "
                                    "per check (ok, warn or fail, with a hint); exits 1 when a check fails");
    doctor_cmd->group("Doctor");
    if (!with_options) return;
    doctor_cmd->set_help_flag("--help", "Print help");
  }
};

// Sorted by name so the reference does not depend on the address order of CLI11's set, unlike the
// help, which uses definition order.
std::vector<std::string> option_names(const std::set<CLI::Option*>& options) {
  std::vector<std::string> names;
  for (const CLI::Option* o : options) names.push_back(o->get_name());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the reference recursively. A named option is listed under its first long name with "--".
// A value name is recorded only for options that take a value, so flags get none.
CommandReference describe(const CLI::App& app) {
  CommandReference c;
  c.name = app.get_name();
  c.about = app.get_description();
  c.footer = app.get_footer();
  for (const CLI::Option* o : app.get_options()) {
    OptionReference r;
    r.positional = o->get_positional();
    r.name = r.positional ? o->get_name() : "--" + o->get_lnames().front();
    if (!r.positional && o->get_type_size() != 0) r.value_name = o->get_type_name();
    r.help = o->get_description();
    r.required = o->get_required();
    r.excludes = option_names(o->get_excludes());
    r.needs = option_names(o->get_needs());
    c.options.push_back(std::move(r));
  }
  // A subcommand without a group is hidden from the help, and so from here.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    c.subcommands.push_back(describe(*sub));
  }
  return c;
}

}  // namespace

// A Parser with no `in_use` defines the options of every subcommand, so the reference is complete.
CommandReference describe_command_line() {
  Parser p;
  return describe(p.app);
}

namespace {

// What `run` refuses beyond the parser's own rules: REST without --service
// (nothing would receive it) and a publisher key that is not 64 hexadecimal
// digits (no bundle could ever match it).
std::optional<std::string> check_run_args(const RunArgs& run, const std::vector<std::string>& rest) {
  // For rest ["a","b"] without --service, the message quotes "a" followed by " ..."; a single
  // argument is quoted with no ellipsis.
  if (!rest.empty() && !run.service) {
    return "the arguments after the options (" + quote_escaped(rest.front()) + (rest.size() > 1 ? " ..." : "") +
           ") are forwarded only to a --service launch; add --service or drop them";
  }
  if (const auto& key = run.require_runtime_publisher) {
    // Accepts exactly 64 characters of 0-9, a-f or A-F in any mix; any other length or character
    // is refused.
    const bool hex = key->size() == 64 && std::all_of(key->begin(), key->end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) {
      return "--require-runtime-publisher: expected an Ed25519 public key as 64 hexadecimal digits, got " +
             quote_escaped(*key);
    }
  }
  return std::nullopt;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args, Definition definition) {
  ParseResult result;
  // The subcommand in use: the first argument that is not an option, when it
  // names one (the program itself takes no option with a value).
  std::optional<std::string_view> in_use;
  // The first token that is empty or does not start with "-". Only `Definition::InUse` narrows the
  // options, and only when that token is a known subcommand.
  auto named = std::find_if(args.begin(), args.end(), [](const std::string& t) { return t.empty() || t[0] != '-'; });
  if (definition == Definition::InUse && named != args.end() && is_one_of(*named, SUBCOMMANDS)) in_use = *named;
  Parser p(in_use);

  // With no arguments at all, the help goes to the error stream with status 2, as for a usage
  // error.
  if (args.empty()) {
    result.err = p.app.help();
    result.status = 2;
    return result;
  }
  // Any argument that is not valid UTF-8 rejects the whole command line before CLI11 sees it.
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) {
      result.err = std::string(PROGRAM) + ": error: invalid UTF-8 was detected in one or more arguments\n";
      result.status = 2;
      return result;
    }
  }

  // Split off REST for the subcommands that take it.
  std::vector<std::string> tokens = args;
  std::vector<std::string> rest;
  // Same search as `named`. REST is split only for run and run-installed; other subcommands parse
  // every token, so stray positionals are errors.
  auto sub_at =
      std::find_if(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty() || t[0] != '-'; });
  if (sub_at != tokens.end() && (*sub_at == "run" || *sub_at == "run-installed")) {
    const bool installed = *sub_at == "run-installed";
    std::vector<std::string> after(sub_at + 1, tokens.end());
    Split split = installed ? split_rest(after, RUN_INSTALLED_VALUE_OPTIONS) : split_rest(after, RUN_VALUE_OPTIONS);
    if (installed) rename_pkg(split.options);
    // Keeps everything up to the subcommand, then appends only the option part of what followed.
    // REST never reaches CLI11.
    tokens.erase(sub_at + 1, tokens.end());
    tokens.insert(tokens.end(), split.options.begin(), split.options.end());
    rest = std::move(split.rest);
  }

  // CLI11's vector overload reads arguments from the back, so they are handed over in reverse
  // order.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.out = p.app.help();
    result.status = 0;
    return result;
  } catch (const CLI::CallForAllHelp&) {
    result.out = p.app.help("", CLI::AppFormatMode::All);
    result.status = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    result.err =
        std::string(PROGRAM) + ": error: " + e.what() + "\n" + PROGRAM + ": run with --help for more information.\n";
    result.status = 2;
    return result;
  }

  // Exactly one subcommand has parsed here. Only `run` gets the extra checks, and the separated
  // REST is attached to run or run-installed only after they pass.
  if (p.run_cmd->parsed()) {
    if (auto refused = check_run_args(p.run, rest)) {
      result.err =
          std::string(PROGRAM) + ": error: " + *refused + "\n" + PROGRAM + ": run with --help for more information.\n";
      result.status = 2;
      return result;
    }
    p.run.rest = std::move(rest);
    result.command = std::move(p.run);
  } else if (p.run_installed_cmd->parsed()) {
    p.run_installed.rest = std::move(rest);
    result.command = std::move(p.run_installed);
  } else if (p.exec_cmd->parsed()) {
    result.command = std::move(p.exec);
  } else if (p.admit_cmd->parsed()) {
    result.command = std::move(p.admit);
  } else if (p.host_cmd->parsed()) {
    result.command = std::move(p.host);
  } else if (p.doctor_cmd->parsed()) {
    result.command = p.doctor;
  } else {
    // No known subcommand parsed, so the help goes to the error stream with status 2.
    result.err = p.app.help();
    result.status = 2;
  }
  return result;
}

}  // namespace vesk::run
