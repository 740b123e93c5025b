// The in-sandbox executor. It runs single-threaded inside bwrap's namespaces
// and seccomp filter: parse, Landlock, report, enforcement check, descriptor
// sweep, execvp. Each message is written with write(2) as one whole line, so
// nothing is buffered when the process execs or exits with _Exit.
#include "launcher/sandbox/executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/parse_decimal.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/sandbox/egress_relay.hpp"
#include "launcher/sandbox/landlock.hpp"

namespace vesk::sandbox {
namespace {

// Exit codes: EXIT_USAGE ends the process on bad arguments, an empty command, an interior NUL or a
// failed execvp; EXIT_REFUSED ends it when the Landlock policy is not fully enforced, when
// descriptors cannot be closed, or when say() cannot write.
constexpr int EXIT_USAGE = exit_status::EXECUTOR_USAGE;
constexpr int EXIT_REFUSED = exit_status::EXECUTOR_REFUSED;

// Writes "vesk-sandbox-exec: <text>\n" to standard error. A process that
// cannot report what it is doing does not go on: a failed write ends it.
void say(std::string_view text) {
  // The whole line is built first, so one write usually carries it entire and no stdio buffer is
  // left behind at exec or _Exit.
  std::string line = "vesk-sandbox-exec: ";
  line += text;
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    // An interrupted write is retried with the same pointer and length, since nothing was written.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write returning 0 is treated like an error too, because retrying it would loop without
    // progress.
    if (n <= 0) {
      std::_Exit(EXIT_REFUSED);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Descriptors 0-2 always stay open, so a --keep-fd must name 3 through 1024.
constexpr int MIN_KEEP_FD = 3;
constexpr int MAX_KEEP_FD = 1024;

std::optional<int> parse_keep_fd(std::string_view text) {
  // A sign is accepted, but anything below 3, negatives included, gives nullopt, which the parser
  // reports as a missing value; for example "+7" gives 7 and "2" gives nothing.
  auto value = parse_signed_decimal(text, DecimalSign::PlusOrMinus, MAX_KEEP_FD);
  if (!value || *value < MIN_KEEP_FD) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only a plus sign is allowed and the value is capped at 65535, so it fits the uint16_t cast
  // below.
  auto value = parse_signed_decimal(text, DecimalSign::Plus, UINT16_MAX);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

// Digits are produced least significant first and inserted at the front; the do-while makes 0 come
// out as "0", and 27 comes out as "1b".
std::string hex(unsigned value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// `text` between double quotes with quotes, backslashes and control
// characters escaped and bytes that are not UTF-8 written as \xNN.
std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte's high bits (0xxxxxxx 1, 110xxxxx 2, 1110xxxx
    // 3, 11110xxx 4); a continuation byte or invalid lead gives 0 and is handled one byte at a
    // time.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A multi-byte sequence is copied only when it is complete and valid; otherwise a single byte
    // is consumed and escaped, so a lone 0xC3 at the end becomes \xC3.
    if (len > 1 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Bytes of 0x80 and up that were not part of valid UTF-8 are written as \x with uppercase
        // digits, for example \xFF.
        if (c >= 0x80) {
          out += "\\x" + std::string(c < 0x10 ? "0" : "") + hex(c, true);
        } else if (c < 0x20 || c == 0x7f) {
          out += "\\u{" + hex(c, false) + "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

struct LandlockResult {
  LandlockOutcome outcome;
  std::string status;
};

// Adds one path-beneath rule; a path that cannot be opened is skipped.
std::expected<void, LandlockError> add_path_rule(LandlockRuleset& ruleset, const std::string& path,
                                                 std::uint64_t access) {
  // O_PATH needs no read permission on the object; the descriptor only names it for the rule. A
  // path that cannot be opened is reported and skipped rather than failing the whole policy.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    say("skipping rule for " + utf8_lossy(path) + " (open failed: " + sys_error_text(err) + ")");
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(LandlockError{"could not inspect an opened policy object: " + sys_error_text(errno)});
  }
  // A rule on a non-directory keeps only the file rights, since the kernel rejects directory-only
  // rights on a file.
  if (!S_ISDIR(st.st_mode)) {
    access &= LANDLOCK_FILE_RIGHTS;
  }
  if (auto added = ruleset.allow_beneath(fd.get(), access); !added) {
    return std::unexpected(LandlockError{"rule for " + utf8_lossy(path) + ": " + added.error().message()});
  }
  return {};
}

std::expected<LandlockResult, LandlockError> build_and_restrict(const ExecutorArgs& args) {
  auto abi = landlock_abi_version();
  if (!abi) {
    return std::unexpected(abi.error());
  }
  // TCP rights are asked for only when the launch is gated or network-restricted; otherwise no
  // network access is handled at all.
  LandlockAccess wanted{LANDLOCK_FS_ALL_V5, (args.gated() || args.net_restricted) ? LANDLOCK_NET_TCP : 0};
  // ABI 0 means the kernel has no Landlock: no_new_privs is still set and the result is
  // NotEnforced, which is a success here, not an error.
  if (*abi == 0) {
    if (auto nnp = set_no_new_privs(); !nnp) {
      return std::unexpected(nnp.error());
    }
    return LandlockResult{LandlockOutcome::NotEnforced,
                          "ruleset not enforced, no_new_privs set (kernel without Landlock)"};
  }
  // The wanted rights are narrowed to what this kernel ABI supports, and every rule below is
  // masked by that set.
  LandlockAccess handled = landlock_supported_access(wanted, *abi);
  auto ruleset = LandlockRuleset::create(handled);
  if (!ruleset) {
    return std::unexpected(ruleset.error());
  }
  for (const auto& path : args.ro_paths) {
    if (auto added = add_path_rule(*ruleset, path, LANDLOCK_READ_SET & handled.fs); !added) {
      return std::unexpected(added.error());
    }
  }
  for (const auto& path : args.rw_paths) {
    if (auto added = add_path_rule(*ruleset, path, LANDLOCK_FS_ALL_V5 & handled.fs); !added) {
      return std::unexpected(added.error());
    }
  }
  // With TCP connect handled, the gate port is the only port a connect may reach; a restricted but
  // ungated launch gets no port rule and so can connect nowhere.
  if (args.gated() && (handled.net & LANDLOCK_NET_CONNECT_TCP) != 0) {
    if (auto added = ruleset->allow_port(*args.net_gate_port, LANDLOCK_NET_CONNECT_TCP); !added) {
      return std::unexpected(added.error());
    }
  }
  if (auto restricted = ruleset->restrict_self(); !restricted) {
    return std::unexpected(restricted.error());
  }
  // Enforcement is complete only when the kernel handled every wanted right; anything less is
  // PartiallyEnforced, which run_executor refuses.
  bool complete = handled == wanted;
  return LandlockResult{complete ? LandlockOutcome::FullyEnforced : LandlockOutcome::PartiallyEnforced,
                        std::string(complete ? "ruleset fully enforced" : "ruleset partially enforced") +
                            ", no_new_privs set (kernel Landlock ABI " + std::to_string(*abi) + ")"};
}

}  // namespace

std::string ExecutorArgError::message() const {
  switch (kind_) {
    case Kind::MissingValue:
      return "flag `" + utf8_lossy(flag_) + "` expects a path argument";
    case Kind::UnknownFlag:
      return "unknown sandbox flag `" + utf8_lossy(flag_) + "`";
    case Kind::MissingSeparator:
      return "missing `--` separator";
    case Kind::NoCommand:
      return "no command after `--`";
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return {};
}

// Flags are read until "--"; everything after it is the command verbatim, even words that look
// like flags. --ro, --rw and --keep-fd accumulate, a repeated --net-gate or --net-gate-port keeps
// the last value, and an unparsable fd or port is reported as a missing value.
std::expected<ExecutorArgs, ExecutorArgError> parse_executor_args(const std::vector<std::string>& args) {
  ExecutorArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--") {
      if (i + 1 == args.size()) {
        return std::unexpected(ExecutorArgError::no_command());
      }
      parsed.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return parsed;
    }
    if (flag == "--no-landlock") {
      parsed.no_landlock = true;
      continue;
    }
    if (flag == "--net-restricted") {
      parsed.net_restricted = true;
      continue;
    }
    bool takes_value =
        flag == "--ro" || flag == "--rw" || flag == "--keep-fd" || flag == "--net-gate" || flag == "--net-gate-port";
    if (!takes_value) {
      return std::unexpected(ExecutorArgError::unknown_flag(flag));
    }
    if (i + 1 == args.size()) {
      return std::unexpected(ExecutorArgError::missing_value(flag));
    }
    const std::string& value = args[++i];
    if (flag == "--ro") {
      parsed.ro_paths.push_back(value);
    } else if (flag == "--rw") {
      parsed.rw_paths.push_back(value);
    } else if (flag == "--net-gate") {
      parsed.net_gate = value;
    } else if (flag == "--keep-fd") {
      auto fd = parse_keep_fd(value);
      if (!fd) {
        return std::unexpected(ExecutorArgError::missing_value(flag));
      }
      parsed.keep_fds.push_back(*fd);
    } else {
      auto port = parse_port(value);
      if (!port) {
        return std::unexpected(ExecutorArgError::missing_value(flag));
      }
      parsed.net_gate_port = *port;
    }
  }
  return std::unexpected(ExecutorArgError::missing_separator());
}

std::string_view landlock_outcome_text(LandlockOutcome outcome) {
  switch (outcome) {
    case LandlockOutcome::FullyEnforced:
      return "landlock: fully enforced";
    case LandlockOutcome::PartiallyEnforced:
      return "landlock: partially enforced (kernel ABI dropped some rights)";
    case LandlockOutcome::NotEnforced:
      return "landlock: NOT enforced (kernel lacks Landlock)";
    case LandlockOutcome::RulesetFailed:
      return "landlock: ruleset construction failed";
  }
  return {};
}

// With --no-landlock no ruleset is built and no_new_privs is not set here.
LandlockOutcome apply_landlock(const ExecutorArgs& args) {
  if (args.no_landlock) {
    return LandlockOutcome::NotEnforced;
  }
  auto result = build_and_restrict(args);
  // A failed build is not fatal in this function; it comes back as RulesetFailed and run_executor
  // refuses the launch.
  if (!result) {
    say("failed to build/apply ruleset: " + result.error().message());
    return LandlockOutcome::RulesetFailed;
  }
  say("Landlock restriction status: " + result->status);
  return result->outcome;
}

// For example "landlock: fully enforced (2 ro, 1 rw, net_restricted=false, gate_port=Some(8080))".
std::string executor_report(LandlockOutcome outcome, const ExecutorArgs& args) {
  std::string port = args.net_gate_port ? "Some(" + std::to_string(*args.net_gate_port) + ")" : "None";
  return std::string(landlock_outcome_text(outcome)) + " (" + std::to_string(args.ro_paths.size()) + " ro, " +
         std::to_string(args.rw_paths.size()) + " rw, net_restricted=" + (args.net_restricted ? "true" : "false") +
         ", gate_port=" + port + ")";
}

std::expected<std::vector<FdRange>, DescriptorError> ambient_fd_ranges(std::vector<int> kept) {
  // Negatives are rejected before the unsigned cast below, where they would wrap to huge numbers.
  if (std::any_of(kept.begin(), kept.end(), [](int fd) { return fd < 0; })) {
    return std::unexpected(DescriptorError{"negative kept fd"});
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<FdRange> ranges;
  // The gaps between sorted kept descriptors become ranges to close: kept {5,3,5} dedupes to
  // {3,5}, 3 only moves start to 4, 5 adds {4,4}, and the tail {6,UINT_MAX} closes the rest; an
  // empty list gives just {3,UINT_MAX}.
  unsigned start = 3;
  for (int fd : kept) {
    auto k = static_cast<unsigned>(fd);
    if (k < start) {
      continue;  // 0-2 stay open anyway
    }
    if (k > start) {
      ranges.push_back({start, k - 1});
    }
    start = k + 1;
  }
  ranges.push_back({start, UINT_MAX});
  return ranges;
}

std::expected<void, DescriptorError> close_ambient_descriptors(const std::vector<int>& kept) {
  auto ranges = ambient_fd_ranges(kept);
  if (!ranges) {
    return std::unexpected(ranges.error());
  }
  // Ranges are closed in order and the first failure stops the sweep, leaving earlier ranges
  // already closed.
  for (const FdRange& range : *ranges) {
    if (::close_range(range.first, range.last, 0) != 0) {
      return std::unexpected(DescriptorError{sys_error_text(errno)});
    }
  }
  return {};
}

void exec_command(const std::vector<std::string>& command) {
  if (command.empty()) {
    say("empty command");
    std::_Exit(EXIT_USAGE);
  }
  const std::string& program = command.front();
  // An interior NUL would silently cut the string at c_str(), so such a program or argument is
  // refused instead.
  if (program.find('\0') != std::string::npos) {
    say("program path contains an interior NUL");
    std::_Exit(EXIT_USAGE);
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) {
    if (arg.find('\0') != std::string::npos) {
      say("argument contains an interior NUL");
      std::_Exit(EXIT_USAGE);
    }
    // execvp takes char* const*, but the strings are not modified; argv ends with the nullptr
    // pushed below.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  // errno is saved before building the message, which could change it. execvp returns only on
  // failure.
  int err = errno;
  say("execvp " + quoted_form(program) + " failed: " + sys_error_text(err));
  std::_Exit(EXIT_USAGE);
}

void run_executor(const std::vector<std::string>& args) {
  auto parsed = parse_executor_args(args);
  if (!parsed) {
    say(parsed.error().message());
    std::_Exit(EXIT_USAGE);
  }
  const ExecutorArgs& exec_args = *parsed;

  // Forked before Landlock, so that its rules do not bind the relay. The
  // relay stays a child of this process, and so of the app after the exec:
  // nothing here waits for it.
  if (exec_args.gated()) {
    // The relay's result is not used: a relay that could not start has already said so, and the
    // launch goes on.
    [[maybe_unused]] const auto relay = start_egress_relay(*exec_args.net_gate, *exec_args.net_gate_port, say);
  }

  LandlockOutcome outcome = apply_landlock(exec_args);
  say(executor_report(outcome, exec_args));
  // Only full enforcement passes, unless --no-landlock asked for none; a partial or failed ruleset
  // ends the launch here.
  if (outcome != LandlockOutcome::FullyEnforced && !exec_args.no_landlock) {
    say("refusing vpkg launch because the complete Landlock v5 policy is not enforced");
    std::_Exit(EXIT_REFUSED);
  }

  // The sweep runs after the relay fork and Landlock, so only 0-2 and the --keep-fd descriptors
  // reach the app.
  if (auto closed = close_ambient_descriptors(exec_args.keep_fds); !closed) {
    say("refusing vpkg launch: could not close ambient descriptors: " + closed.error().message());
    std::_Exit(EXIT_REFUSED);
  }

  // The launcher starts the sandbox with SIGINT and SIGQUIT ignored, so that
  // bwrap survives a terminal's Ctrl-C; the app gets them back (the relay,
  // forked above, keeps ignoring them).
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  // On success this never returns; the app replaces the executor.
  exec_command(exec_args.command);
}

}  // namespace vesk::sandbox
