// The command line of vesk-install, parsed into plain argument structs. As
// for the launcher, the parser never prints and never exits: it returns what
// to print and the status. The definition is also handed out as plain data,
// from which the build writes the man pages.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/run/cli.hpp"

namespace vesk::install {

struct InstallArgs {
  std::string manifest;
  std::string payload;
  bool user = false;
  bool system = false;
};
struct ListArgs {
  bool user = false;
  bool system = false;
  bool json = false;
};
struct InfoArgs {
  std::string id;
  bool json = false;
};
struct RemoveArgs {
  std::string id;
  bool user = false;
  bool system = false;
  bool delete_data = false;
};
struct RuntimeInstallArgs {
  std::string version;
  bool from_host = false;
  bool user = false;
  bool system = false;
  std::optional<std::string> key;
};
struct RuntimeBuildArgs {
  std::string dir;
  std::string version;
  std::optional<std::string> key;
};
struct RuntimeVerifyArgs {
  std::string dir;
};
struct RuntimeListArgs {};
struct TrustArgs {
  enum class Action { Add, List, Remove };
  Action action = Action::List;
  std::string key;
};

using InstallCommand = std::variant<InstallArgs, ListArgs, InfoArgs, RemoveArgs, RuntimeInstallArgs, RuntimeBuildArgs,
                                    RuntimeVerifyArgs, RuntimeListArgs, TrustArgs>;

struct InstallParseResult {
  std::optional<InstallCommand> command;
  std::string out;  // standard output (help, version)
  std::string err;  // standard error (usage errors)
  int status = 0;
};

// Parses `args` (without the program name); `version` is printed by --version.
InstallParseResult parse_install_command_line(const std::vector<std::string>& args, const std::string& version);

// The command line as plain data. The two-word commands ("runtime install",
// "trust add", ...) appear as subcommands of the program named with both words.
run::CommandReference describe_install_command_line();

}  // namespace vesk::install
