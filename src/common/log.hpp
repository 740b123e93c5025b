// The logging facade: every log event of the launcher goes through here.
//
// Events are text lines on standard output:
//   LEVEL target: message key=value key="value with blanks"
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each either a
// level ("debug") or target=level ("launcher::run=trace"); a target directive
// covers the target and every target below it ("launcher" covers
// "launcher::run"); the longest matching target wins. Unset or unparsable
// means "info" for everything.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string key;
  std::string value;
};

// The variable that carries the filter directives (forwarded into sandboxes).
inline constexpr const char* FILTER_VARIABLE = "SPDLOG_LEVEL";

// A parsed filter: a default level plus per-target levels.
struct Filter {
  Level fallback = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;

  // Parses `directives`; nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  Level level_for(std::string_view target) const;
};

// Installs the logger with the filter from SPDLOG_LEVEL (info when unset or
// unparsable). Failures to install are ignored.
void init_from_env();

// Replaces the filter (tests, and init_from_env).
void set_filter(Filter filter);

// Sends every formatted line to `sink` instead of standard output; an empty
// function restores standard output.
void set_sink(std::function<void(std::string_view line)> sink);

// While set, every WARN event is also handed to `tap` as its formatted line,
// whatever the filter lets through (how the dry run lists the warnings a
// launch logs); an empty function removes it.
void set_warning_tap(std::function<void(std::string_view line)> tap);

bool enabled(Level level, std::string_view target);

// Formats one event line without writing it.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);
std::string format_event(Level level, std::string_view target, std::string_view message,
                         const std::vector<Field>& fields);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace vesk::log
