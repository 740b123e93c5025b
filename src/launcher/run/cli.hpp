// The command line of vesk-launcher: the five subcommands, their options and
// help texts, parsed into plain argument structs. The parser never prints and
// never exits: it returns what to print and the status to exit with.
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
};

struct RunInstalledArgs {
  std::string package;
  std::string command;
  bool no_services = false;
  bool minimal_libs = false;
  std::vector<std::string> rest;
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
};

struct AdmitShareArgs {
  std::optional<std::string> wayland_socket;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
};

// The run-host arguments are the host launch's own input.
using RunHostArgs = host::RunHostArgs;

using Command = std::variant<RunArgs, RunInstalledArgs, ExecArgs, AdmitShareArgs, RunHostArgs>;

// What parsing decided: a command to dispatch, or text to print and a status.
struct ParseResult {
  std::optional<Command> command;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error (usage errors)
  int status = 0;
};

// Parses `args` (without the program name).
ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace vesk::run
