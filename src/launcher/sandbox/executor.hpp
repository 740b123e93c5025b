// The in-sandbox executor: the launcher's own executable started by bwrap as
// "/vesk-launcher __sandbox-exec ARGS -- PROGRAM [APP ARGS...]". It applies
// the Landlock plan to itself, refuses to go on unless the plan is fully
// enforced (or Landlock is off for the launch), closes every inherited
// descriptor but 0-2 and the kept ones, and executes the program.
//
// Everything it says goes to standard error, one line each, prefixed
// "vesk-sandbox-exec: ". It has no logging and never returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sandbox {

// The parsed arguments (everything after "__sandbox-exec").
struct ExecutorArgs {
  std::vector<std::string> ro_paths;           // --ro PATH, repeatable
  std::vector<std::string> rw_paths;           // --rw PATH, repeatable
  std::vector<int> keep_fds;                   // --keep-fd N (3..1024), repeatable
  std::optional<std::string> net_gate;         // --net-gate PATH, last one wins
  std::optional<std::uint16_t> net_gate_port;  // --net-gate-port PORT, last one wins
  bool no_landlock = false;                    // --no-landlock
  bool net_restricted = false;                 // --net-restricted
  std::vector<std::string> command;            // after "--": program, then its arguments

  // Gated: both the gate socket and the relay port were given.
  bool gated() const { return net_gate.has_value() && net_gate_port.has_value(); }
};

class ExecutorArgError {
 public:
  enum class Kind { MissingValue, UnknownFlag, MissingSeparator, NoCommand };

  static ExecutorArgError missing_value(std::string flag) { return {Kind::MissingValue, std::move(flag)}; }
  static ExecutorArgError unknown_flag(std::string flag) { return {Kind::UnknownFlag, std::move(flag)}; }
  static ExecutorArgError missing_separator() { return {Kind::MissingSeparator, {}}; }
  static ExecutorArgError no_command() { return {Kind::NoCommand, {}}; }

  Kind kind() const { return kind_; }
  // The flag as written (MissingValue, UnknownFlag); empty otherwise.
  const std::string& flag() const { return flag_; }
  std::string message() const;

 private:
  ExecutorArgError(Kind kind, std::string flag) : kind_(kind), flag_(std::move(flag)) {}
  Kind kind_;
  std::string flag_;
};

// Parses the arguments after "__sandbox-exec", comparing them byte-wise.
std::expected<ExecutorArgs, ExecutorArgError> parse_executor_args(const std::vector<std::string>& args);

enum class LandlockOutcome { FullyEnforced, PartiallyEnforced, NotEnforced, RulesetFailed };

// "landlock: fully enforced" and its siblings.
std::string_view landlock_outcome_text(LandlockOutcome outcome);

// Applies the Landlock plan of `args` to the calling process: nothing with
// --no-landlock; otherwise every ABI 5 filesystem right handled, the TCP
// rights too when gated or --net-restricted, read rights beneath each --ro
// path, all rights beneath each --rw path, and connect to the gate port when
// gated. Prints the skipped paths, the status or the failure.
LandlockOutcome apply_landlock(const ExecutorArgs& args);

// The line printed after Landlock, without the prefix:
// "<outcome text> (N ro, N rw, net_restricted=B, gate_port=None|Some(P))".
std::string executor_report(LandlockOutcome outcome, const ExecutorArgs& args);

// An inclusive range of descriptor numbers.
struct FdRange {
  unsigned first;
  unsigned last;
  friend bool operator==(const FdRange&, const FdRange&) = default;
};

// A failure to close the ambient descriptors.
struct DescriptorError {
  std::string text;
  std::string message() const { return text; }
};

// The ranges that leave 0-2 and `kept` open and close every other
// descriptor (up to 2^32 - 1); a negative kept number is an error.
std::expected<std::vector<FdRange>, DescriptorError> ambient_fd_ranges(std::vector<int> kept);

// Closes every descriptor but 0-2 and `kept`, one close_range call per range.
std::expected<void, DescriptorError> close_ambient_descriptors(const std::vector<int>& kept);

// Replaces the process with `command` (program, then its arguments) through
// execvp, environment unchanged; on failure prints why and exits with 2.
[[noreturn]] void exec_command(const std::vector<std::string>& command);

// The executor's entry: `args` are the arguments after "__sandbox-exec".
// Exits 2 for argument and exec errors and 126 when it refuses to run the program.
[[noreturn]] void run_executor(const std::vector<std::string>& args);

}  // namespace vesk::sandbox
