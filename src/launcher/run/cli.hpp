// The command line of vesk-launcher: the subcommands, their options and help
// texts, parsed into plain argument structs. The parser never prints and never
// exits: it returns what to print and the status to exit with. The same
// definition is also handed out as plain data, from which the build writes
// the man pages and the shell completions.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/host/host_launch.hpp"

namespace vesk::run {

struct RunArgs {
  std::string manifest;
  std::string payload_root;
  std::optional<std::string> runtime;
  bool no_services = false;
  bool minimal_libs = false;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
  std::optional<std::string> require_runtime_publisher;
  std::optional<std::string> wayland_socket;
  std::optional<std::string> workspace_id;
  std::optional<std::string> capabilities;
  std::optional<std::string> trusted_identities;
  std::optional<std::string> app_id;
  std::optional<std::string> identity;
  std::optional<std::string> render_node;
  std::optional<std::string> open;
  std::optional<std::string> open_uri;
  bool service = false;
  std::vector<std::string> rest;
  bool dry_run = false;  // --dry-run: print the plan, start nothing
  bool json = false;     // --json: the plan as one JSON object
};

struct RunInstalledArgs {
  std::string package;
  std::string command;
  bool no_services = false;
  bool minimal_libs = false;
  std::optional<std::string> capabilities;
  std::vector<std::string> rest;
  bool dry_run = false;  // --dry-run: print the plan, start nothing
  bool json = false;     // --json: the plan as one JSON object
};

struct ExecArgs {
  std::string package;
  bool no_services = false;
  std::optional<std::string> wayland_socket;
  std::optional<std::string> workspace_id;
  std::optional<std::string> open;
  std::optional<std::string> open_uri;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
  std::optional<std::string> capabilities;
  bool dry_run = false;  // --dry-run: print the plan, start nothing
  bool json = false;     // --json: the plan as one JSON object
};

struct AdmitShareArgs {
  std::optional<std::string> wayland_socket;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
};

// The run-host arguments are the host launch's own input.
using RunHostArgs = host::RunHostArgs;

// `doctor` takes no options.
struct DoctorArgs {};

using Command = std::variant<RunArgs, RunInstalledArgs, ExecArgs, AdmitShareArgs, RunHostArgs, DoctorArgs>;

// What parsing decided: a command to dispatch, or text to print and a status.
struct ParseResult {
  std::optional<Command> command;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error (usage errors)
  int status = 0;
};

// Which subcommands' options the parser defines: only those of the
// subcommand the arguments name (the quick start of a launch), or every
// subcommand's. Both give the same result for every command line.
enum class Definition { InUse, Whole };

// Parses `args` (without the program name).
ParseResult parse_command_line(const std::vector<std::string>& args, Definition definition = Definition::InUse);

// One option or positional of a command, as the parser defines it.
struct OptionReference {
  std::string name;        // "--manifest"; a positional's name ("REST")
  std::string value_name;  // "MANIFEST"; empty for a flag
  std::string help;        // the help text, possibly empty
  bool required = false;
  bool positional = false;            // zero or more trailing values
  std::vector<std::string> excludes;  // names of the options it conflicts with
  std::vector<std::string> needs;     // names of the options it requires
};

// A command: the program itself or one of its visible subcommands.
struct CommandReference {
  std::string name;                           // "vesk-launcher", "run", ...
  std::string about;                          // the about text
  std::string footer;                         // text after the options in the help; may be empty
  std::vector<OptionReference> options;       // in definition order, --help included
  std::vector<CommandReference> subcommands;  // in definition order
};

// The whole command line as plain data, walked from the parser's own
// definition (hidden spellings such as `--pkg` are not part of it).
CommandReference describe_command_line();

}  // namespace vesk::run
