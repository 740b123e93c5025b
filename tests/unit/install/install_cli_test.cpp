/*
 * Drives the vesk-install argument parser. It checks which command variant and values each command
 * line yields, the exit status and the output and error text of usage failures, help and version,
 * and the full list of subcommands.
 */
#include <gtest/gtest.h>

#include "install/cli.hpp"

using namespace vesk::install;

namespace {

// Parses with version "9.9" and returns the command as type T. If parsing fails or yields another
// variant, it records a failure and returns a default T.
template <typename T>
T parse_as(std::vector<std::string> args) {
  auto r = parse_install_command_line(args, "9.9");
  EXPECT_TRUE(r.command.has_value()) << r.err << r.out;
  if (!r.command || !std::holds_alternative<T>(*r.command)) {
    ADD_FAILURE() << "another command";
    return T{};
  }
  return std::get<T>(*r.command);
}

}  // namespace

TEST(InstallCli, CommandsAndTheirValues) {
  // Both the "--payload=p" form and the separate "--manifest m.toml" form are accepted.
  auto i = parse_as<InstallArgs>({"install", "--manifest", "m.toml", "--payload=p", "--system"});
  EXPECT_EQ(i.manifest, "m.toml");
  EXPECT_EQ(i.payload, "p");
  EXPECT_TRUE(i.system);
  auto r = parse_as<RuntimeInstallArgs>({"runtime", "install", "--version", "2", "--from-host", "--key", "k"});
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(r.key, "k");
  EXPECT_EQ(parse_as<RuntimeBuildArgs>({"runtime", "build", "d", "--version", "3"}).dir, "d");
  EXPECT_EQ(parse_as<RemoveArgs>({"remove", "org.a.B", "--delete-data"}).delete_data, true);
  EXPECT_EQ(parse_as<TrustArgs>({"trust", "remove", "ab"}).action, TrustArgs::Action::Remove);
  EXPECT_EQ(parse_as<TrustArgs>({"trust", "list"}).action, TrustArgs::Action::List);
}

// None of these command lines yields a command. The expected text only has to appear somewhere in
// the output, so an empty string matches anything.
TEST(InstallCli, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } cases[] = {
      {{}, 2, "", "Usage: vesk-install"},
      {{"--version"}, 0, "vesk-install 9.9\n", ""},
      {{"--help"}, 0, "runtime", ""},
      {{"runtime", "--help"}, 0, "verify", ""},
      {{"runtime", "install", "--help"}, 0, "--from-host", ""},
      {{"install", "--manifest", "m", "--payload", "p", "--user", "--system"}, 2, "", "vesk-install: error: "},
      {{"install", "--manifest", "m"}, 2, "", "--payload is required"},
      {{"runtime", "install", "--version", "1"}, 2, "", "--from-host is required"},
      {{"runtime"}, 2, "", "vesk-install: error: "},
      {{"trust", "add"}, 2, "", "KEYHEX is required"},
      {{"list", "\xff"}, 2, "", "invalid UTF-8"},
  };
  // Streaming r.err on a status mismatch shows what the parser complained about.
  for (const auto& c : cases) {
    auto r = parse_install_command_line(c.args, "9.9");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.command.has_value());
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Subcommand names include their parent word, as in "runtime install", and are listed in a fixed
// order.
TEST(InstallCli, DescriptionNamesEveryCommandWithItsWords) {
  auto d = describe_install_command_line();
  EXPECT_EQ(d.name, "vesk-install");
  std::vector<std::string> names;
  for (const auto& s : d.subcommands) names.push_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"install", "list", "info", "remove", "runtime install", "runtime build",
                                      "runtime verify", "runtime list", "trust add", "trust list", "trust remove"}));
}
