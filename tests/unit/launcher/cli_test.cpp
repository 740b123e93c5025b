/*
 * Tests the launcher's command-line parser. parse_command_line turns an argument vector into a
 * ParseResult, which holds an exit status, the out and err text and an optional command variant
 * (RunArgs, RunInstalledArgs, ExecArgs, RunHostArgs, DoctorArgs). The tests pin down where the
 * trailing REST arguments begin, which arguments are refused with status 2 and a prefixed error,
 * and what the help texts contain. They also check that describe_command_line matches that help,
 * and that defining only the named subcommand parses exactly as the whole definition does. One
 * test covers parse_descriptor_number from the startup header.
 */
#include "launcher/run/cli.hpp"

#include <gtest/gtest.h>

#include "launcher/run/startup.hpp"

using namespace vesk::run;

namespace {

// Parses args and expects a command of alternative T; on a missing command the failure message
// shows both err and out.
template <typename T>
T parse_as(std::vector<std::string> args) {
  auto r = parse_command_line(args);
  EXPECT_TRUE(r.command.has_value()) << r.err << r.out;
  // Returning a default T when the command is absent or of another alternative keeps std::get from
  // throwing bad_variant_access, so the caller's field checks fail instead of aborting the test.
  if (!r.command || !std::holds_alternative<T>(*r.command)) return T{};
  return std::get<T>(*r.command);
}

}  // namespace

// The first positional after the options starts REST, and everything from there on is kept
// verbatim, even words that look like options.
TEST(Cli, RestTakesEverythingAfterTheFirstPositional) {
  // In the second case "--" ends the options and is itself dropped, so the later "--service" lands
  // in rest as {"--service", "x"} and not as a flag. The third case leaves open unset because
  // "--open" comes after "x".
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool service;
  } cases[] = {
      {{"run", "--manifest", "m", "--payload-root", "p", "--service", "a", "--b", "-c"}, {"a", "--b", "-c"}, true},
      {{"run", "--manifest=m", "--payload-root=p", "--service", "--", "--service", "x"}, {"--service", "x"}, true},
      {{"run", "--manifest", "m", "--payload-root", "p", "--service", "x", "--open", "y"}, {"x", "--open", "y"}, true},
      {{"run", "--manifest", "m", "--payload-root", "p"}, {}, false},
  };
  for (const auto& c : cases) {
    RunArgs a = parse_as<RunArgs>(c.args);
    EXPECT_EQ(a.manifest, "m");
    EXPECT_EQ(a.payload_root, "p");
    EXPECT_EQ(a.rest, c.rest);
    EXPECT_EQ(a.service, c.service);
    EXPECT_FALSE(a.open.has_value());
  }
}

// Trailing arguments are refused unless --service is given, and --require-runtime-publisher needs
// exactly 64 hex digits, upper or lower case: 63 or 65 digits, a non-hex "g" and an empty value
// are all refused.
TEST(Cli, RunRefusesWhatNothingWouldUse) {
  const std::string key(64, 'a');
  struct Case {
    std::vector<std::string> extra;
    const char* names;  // what the message must name; empty: accepted
  } cases[] = {
      {{"--", "x"}, "--service"},
      {{"x", "y"}, "--service"},
      {{"--service", "--", "x"}, ""},
      {{"--require-runtime-publisher", key}, ""},
      {{"--require-runtime-publisher", std::string(32, 'A') + std::string(32, '0')}, ""},
      {{"--require-runtime-publisher", std::string(63, 'a')}, "64 hexadecimal digits"},
      {{"--require-runtime-publisher", std::string(65, 'a')}, "64 hexadecimal digits"},
      {{"--require-runtime-publisher", std::string(63, 'a') + "g"}, "64 hexadecimal digits"},
      {{"--require-runtime-publisher", ""}, "64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--manifest", "m", "--payload-root", "p"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = parse_command_line(args);
    // An empty names string marks an accepted case, so only the presence of a command is checked.
    if (std::string(c.names).empty()) {
      EXPECT_TRUE(r.command.has_value()) << r.err;
      continue;
    }
    // Every refusal gives status 2, no command, and an error naming the offending option or rule.
    EXPECT_EQ(r.status, 2) << c.extra.back();
    EXPECT_FALSE(r.command.has_value());
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    // rfind with position 0 can only match at the start, so it returns 0 exactly when err begins
    // with the program's error prefix.
    EXPECT_EQ(r.err.rfind("vesk-launcher: error: ", 0), 0u) << r.err;
  }
}

// --pkg is accepted as an alias of --package, in both the spaced and the "=" form, with or without
// "--" before REST.
TEST(Cli, RunInstalledAliasAndRest) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"run-installed", "--pkg", "org.p", "--command", "c", "--", "-x", "y"},
                                             {"run-installed", "--package=org.p", "--command=c", "y", "-x"},
                                             {"run-installed", "--pkg=org.p", "--command", "c", "--", "-x", "y"}}) {
    auto a = parse_as<RunInstalledArgs>(args);
    EXPECT_EQ(a.package, "org.p");
    EXPECT_EQ(a.command, "c");
  }
  // "-x" is not an option the subcommand knows, and it comes before REST.
  auto r = parse_command_line({"run-installed", "--pkg=org.p", "--command", "c", "-x", "y"});
  EXPECT_EQ(r.status, 2);
  // After "--", "-x" is REST rather than an unknown option, so the same words that were refused
  // above are accepted here.
  auto a = parse_as<RunInstalledArgs>({"run-installed", "--pkg", "org.p", "--command", "c", "--", "-x", "y"});
  EXPECT_EQ(a.rest, (std::vector<std::string>{"-x", "y"}));
  // Once the first positional "y" is seen, even a known option such as --pkg goes into rest
  // unparsed, and package stays "org.p".
  a = parse_as<RunInstalledArgs>({"run-installed", "--pkg", "org.p", "--command", "c", "y", "--pkg", "z"});
  EXPECT_EQ(a.rest, (std::vector<std::string>{"y", "--pkg", "z"}));
}

// An option that takes a value consumes the next word even when it begins with a hyphen.
TEST(Cli, OptionValuesMayStartWithHyphen) {
  auto a = parse_as<RunArgs>({"run", "--manifest", "m", "--payload-root", "p", "--workspace-id", "-room"});
  EXPECT_EQ(a.workspace_id, "-room");
}

// The key is "ab" followed by 62 zeros: 64 hex digits, so it passes the publisher-key check.
TEST(Cli, EveryOptionLands) {
  const std::string key = "ab" + std::string(62, '0');
  auto a = parse_as<RunArgs>({"run",
                              "--manifest",
                              "m",
                              "--payload-root",
                              "p",
                              "--runtime",
                              "r",
                              "--no-services",
                              "--minimal-libs",
                              "--allow-missing-runtime",
                              "--allow-unsigned-runtime",
                              "--require-runtime-publisher",
                              key,
                              "--wayland-socket",
                              "w",
                              "--workspace-id",
                              "ws",
                              "--capabilities",
                              "c",
                              "--trusted-identities",
                              "t",
                              "--app-id",
                              "id",
                              "--identity",
                              "i",
                              "--render-node",
                              "rn",
                              "--open-uri",
                              "u"});
  EXPECT_EQ(a.runtime, "r");
  EXPECT_TRUE(a.no_services && a.minimal_libs && a.allow_missing_runtime && a.allow_unsigned_runtime);
  EXPECT_EQ(a.require_runtime_publisher, key);
  EXPECT_EQ(a.wayland_socket, "w");
  EXPECT_EQ(a.capabilities, "c");
  EXPECT_EQ(a.trusted_identities, "t");
  EXPECT_EQ(a.app_id, "id");
  EXPECT_EQ(a.identity, "i");
  EXPECT_EQ(a.render_node, "rn");
  EXPECT_EQ(a.open_uri, "u");

  // --open-url is given only to show that it parses alongside --dry-run; its value is not checked.
  auto h = parse_as<RunHostArgs>({"run-host", "--desktop-id", "org.d", "--x11-display", ":1", "--x11-authority", "/xa",
                                  "--open-url", "https://x", "--dry-run"});
  EXPECT_EQ(h.desktop_id, "org.d");
  EXPECT_EQ(h.x11_display, ":1");
  EXPECT_TRUE(h.dry_run);
}

// For run-installed the value "-g.json" belongs to --capabilities, while REST, starting at "x",
// still swallows a second "--capabilities".
TEST(Cli, InstalledPackagesTakeACapabilityFile) {
  auto e = parse_as<ExecArgs>({"exec", "--package", "org.p", "--capabilities", "/g.json"});
  EXPECT_EQ(e.capabilities, "/g.json");
  // The value of --capabilities is not the start of REST, and REST after it still is.
  auto r = parse_as<RunInstalledArgs>(
      {"run-installed", "--pkg", "org.p", "--capabilities", "-g.json", "--command", "c", "x", "--capabilities", "y"});
  EXPECT_EQ(r.capabilities, "-g.json");
  EXPECT_EQ(r.command, "c");
  EXPECT_EQ(r.rest, (std::vector<std::string>{"x", "--capabilities", "y"}));
  // Without --capabilities the field stays empty rather than holding a default path.
  EXPECT_FALSE(parse_as<ExecArgs>({"exec", "--package", "org.p"}).capabilities.has_value());
}

// With no arguments the top-level help, including the about line, goes to err with status 2. An
// explicit --help prints to out with status 0 and empty err.
TEST(Cli, HelpAndErrors) {
  auto none = parse_command_line({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Launch a Vesk application package in a sandbox."), std::string::npos);

  auto help = parse_command_line({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("run-installed"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto host_help = parse_command_line({"run-host", "--help"});
  EXPECT_NE(host_help.out.find("UNCONFINED"), std::string::npos);
  EXPECT_NE(host_help.out.find("`org.mozilla.firefox`, `org.gnome.TextEditor`"), std::string::npos);

  // A subcommand missing its required --package is a usage error that names the option.
  auto missing = parse_command_line({"exec"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--package"), std::string::npos);
}

// Accepted: an optional sign, then decimal digits within int range. Refused: surrounding spaces,
// an empty string, a lone sign, trailing letters and any overflow.
TEST(Startup, DescriptorNumbers) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"7", 7},
               {"+7", 7},
               {"-1", -1},
               {"0", 0},
               {" 7", {}},
               {"7 ", {}},
               {"", {}},
               {"+", {}},
               {"7a", {}},
               {"2147483647", 2147483647},
               {"2147483648", {}},
               {"-2147483648", -2147483647 - 1},
               {"-2147483649", {}},
               {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_descriptor_number(c.text), c.value) << c.text;
}

// The helper's own expectation checks that a bare "doctor" yields a command; any option after it
// is a usage error.
TEST(Cli, DoctorTakesNoOptions) {
  parse_as<DoctorArgs>({"doctor"});
  EXPECT_EQ(parse_command_line({"doctor", "--fix"}).status, 2);
  EXPECT_NE(parse_command_line({"--help"}).out.find("doctor"), std::string::npos);
}

// The plain-data description (what the man pages and completions are written
// from) holds exactly what the help shows: every subcommand, and each option
// with its help text, in the subcommand's own help.
TEST(Cli, DescriptionMatchesTheHelp) {
  // The subcommands must appear in this order. For each, its help must contain its about text and
  // every option's name and help. --help must be the first option, and the --pkg alias is never
  // listed.
  const CommandReference cli = describe_command_line();
  EXPECT_EQ(cli.name, "vesk-launcher");
  EXPECT_EQ(cli.about, "Launch a Vesk application package in a sandbox.");
  std::vector<std::string> names;
  for (const auto& sub : cli.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"run", "run-installed", "exec", "admit-share", "run-host", "doctor"}));
  const std::string top_help = parse_command_line({"--help"}).out;
  for (const auto& sub : cli.subcommands) {
    SCOPED_TRACE(sub.name);
    EXPECT_NE(top_help.find(sub.name), std::string::npos);
    const std::string help = parse_command_line({sub.name, "--help"}).out;
    EXPECT_NE(help.find(sub.about), std::string::npos);
    ASSERT_FALSE(sub.options.empty());
    EXPECT_EQ(sub.options.front().name, "--help");
    for (const auto& o : sub.options) {
      EXPECT_NE(help.find(o.name), std::string::npos) << o.name;
      EXPECT_NE(help.find(o.help), std::string::npos) << o.name;
      EXPECT_NE(o.name, "--pkg");
    }
  }
  // Looks up an option by subcommand and name. A miss records a failure and returns a default
  // OptionReference, so the field checks below still run and report.
  auto option = [&](const std::string& sub, const std::string& name) {
    for (const auto& s : cli.subcommands)
      for (const auto& o : s.options)
        if (s.name == sub && o.name == name) return o;
    ADD_FAILURE() << sub << " " << name;
    return OptionReference{};
  };
  // value_name is empty for flags and positionals. excludes and needs hold the option names that
  // conflict with or are required by this one, e.g. --x11-display needs --x11-authority.
  struct Case {
    std::string sub, name, value_name;
    bool required, positional;
    std::vector<std::string> excludes, needs;
  } cases[] = {
      {"run", "--manifest", "MANIFEST", true, false, {}, {}},
      {"run", "--no-services", "", false, false, {}, {}},
      {"run", "--open-uri", "OPEN_URI", false, false, {"--open", "--service"}, {}},
      {"run", "REST", "", false, true, {}, {}},
      {"run-installed", "--package", "PACKAGE", true, false, {}, {}},
      {"run-host", "--x11-display", "X11_DISPLAY", false, false, {}, {"--x11-authority"}},
  };
  for (const auto& c : cases) {
    const auto o = option(c.sub, c.name);
    EXPECT_EQ(o.value_name, c.value_name) << c.name;
    EXPECT_EQ(o.required, c.required) << c.name;
    EXPECT_EQ(o.positional, c.positional) << c.name;
    EXPECT_EQ(o.excludes, c.excludes) << c.name;
    EXPECT_EQ(o.needs, c.needs) << c.name;
  }
}

// A launch defines only the options of the subcommand it names; every help
// text, usage error, status and parsed command must be what the whole
// definition gives.
TEST(Cli, DefiningOnlyTheSubcommandInUseChangesNothing) {
  // The cases cover help in several positions, missing or conflicting options, unknown options, a
  // subcommand named after other words, a wrong-case or empty name, and a lone high byte.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--help"},
      {"--help", "run"},
      {"run", "--help"},
      {"run-installed", "--help"},
      {"exec", "--help"},
      {"admit-share", "--help"},
      {"run-host", "--help"},
      {"doctor", "--help"},
      {"run-host", "--help", "--bogus"},
      {"run"},
      {"run", "--manifest", "m"},
      {"run", "--manifest", "m", "--payload-root", "p", "--", "a", "--b"},
      {"run", "--open", "a", "--open-uri", "b", "--manifest", "m", "--payload-root", "p"},
      {"run", "--service", "--wayland-socket", "s", "--manifest", "m", "--payload-root", "p"},
      {"run", "--json", "--manifest", "m", "--payload-root", "p"},
      {"run", "--manifest", "m", "--payload-root", "p", "--package", "x"},
      {"run-installed", "--pkg", "p", "--command", "c", "--", "x"},
      {"run-installed", "--package", "p"},
      {"exec", "--package", "p", "--bogus"},
      {"exec", "--package", "p", "run"},
      {"exec", "run"},
      {"exec", "--manifest", "m"},
      {"admit-share", "--wayland-socket"},
      {"run-host", "--desktop-id", "d", "--x11-display", ":1"},
      {"run-host", "--desktop-id", "d", "--open-url", "u", "--dry-run"},
      {"doctor"},
      {"doctor", "--x"},
      {"doctor", "run"},
      {"bogus"},
      {"Run"},
      {"--bogus", "run"},
      {"-", "run"},
      {"", "run"},
      {"--", "run"},
      {"--manifest", "m", "run"},
      {"run", "\xff"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // Brackets around each argument make empty strings and spaces visible in the trace.
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // Both definitions must produce byte-identical status, out and err, and the same command
    // alternative.
    const ParseResult lean = parse_command_line(args, Definition::InUse);
    const ParseResult whole = parse_command_line(args, Definition::Whole);
    EXPECT_EQ(lean.status, whole.status);
    EXPECT_EQ(lean.out, whole.out);
    EXPECT_EQ(lean.err, whole.err);
    ASSERT_EQ(lean.command.has_value(), whole.command.has_value());
    if (lean.command) {
      // index() compares only which alternative was parsed, not the parsed fields.
      EXPECT_EQ(lean.command->index(), whole.command->index());
    }
  }
}
