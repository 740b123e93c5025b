// The only translation unit that includes spdlog and fmt: both are compiled in
// header-only form here, so the static launcher needs no shared library of them.
#define SPDLOG_HEADER_ONLY
#define FMT_HEADER_ONLY
#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"

namespace vesk::log {

namespace {

// Holds everything the functions below share. The mutex guards all four other members. The logger
// stays null until the first event is written with no sink set.
struct State {
  std::mutex mutex;
  Filter filter;
  std::function<void(std::string_view)> sink;
  std::function<void(std::string_view)> warning_tap;
  std::shared_ptr<spdlog::logger> logger;
};

// A function-local static is built on first call, so every caller shares one State whatever order
// the translation units are initialized in.
State& state() {
  static State s;
  return s;
}

// Matching ignores ASCII case. "critical" maps to Error, the most severe level there is. An
// unknown word gives nothing, and that makes Filter::parse refuse the whole directive string.
std::optional<Level> parse_level(std::string_view s) {
  const std::string l = ascii_lower(s);
  if (l == "off") return Level::Off;
  if (l == "error" || l == "err" || l == "critical") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// An empty value is quoted so that "key=" still shows a value. Bytes of 0x80 and above are left
// bare because they compare as unsigned.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(),
                     [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f; });
}

void append_value(std::string& out, std::string_view v) {
  if (needs_quotes(v)) {
    out += quote_escaped(v);
  } else {
    out += v;
  }
}

// For example, Info, target "launcher", message "started" and the field pid=42 give "INFO
// launcher: started pid=42".
template <typename Fields>
std::string format_impl(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  std::string line = level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

template <typename Fields>
void event_impl(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  // The tap is copied under the lock and called after it is released, so a tap that logs does not
  // deadlock on the non-recursive mutex. It runs before the filter check, so it sees warnings the
  // filter drops.
  if (level == Level::Warn) {
    std::function<void(std::string_view)> tap;
    {
      std::lock_guard lock(state().mutex);
      tap = state().warning_tap;
    }
    if (tap) tap(format_impl(level, target, message, fields));
  }
  // enabled() takes the mutex itself, so it must be called before the lock below is held.
  if (!enabled(level, target)) return;
  std::string line = format_impl(level, target, message, fields);
  State& s = state();
  // The lock stays held through the write, so lines from different threads do not interleave.
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(line);
    return;
  }
  // The pattern "%v" writes the line as formatted. The trace level and flushing on trace leave all
  // filtering to enabled() and flush every line at once.
  if (!s.logger) {
    try {
      s.logger = std::make_shared<spdlog::logger>("vesk", std::make_shared<spdlog::sinks::stdout_sink_mt>());
      s.logger->set_pattern("%v");
      s.logger->set_level(spdlog::level::trace);
      s.logger->flush_on(spdlog::level::trace);
    } catch (...) {
      return;  // a logger that cannot be installed is ignored
    }
  }
  // A failed write is dropped, never thrown to the caller.
  try {
    s.logger->info(line);
  } catch (...) {
  }
}

}  // namespace

// For example, "info, launcher=debug" gives fallback Info and one target ("launcher", Debug).
// Empty pieces such as those in "debug,," are skipped, but a string with nothing else yields
// nothing. A later bare level replaces an earlier one.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    if (!d.empty()) {
      std::size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(d);
        if (!l) return std::nullopt;
        f.fallback = *l;
      } else {
        std::string_view t = trim(d.substr(0, eq));
        auto l = parse_level(trim(d.substr(eq + 1)));
        if (t.empty() || !l) return std::nullopt;
        f.targets.emplace_back(std::string(t), *l);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

// With "launcher=debug" and "launcher::run=trace", the target "launcher::run::x" is covered by
// both and gets Trace. "launcherx" is covered by neither, because a match needs "::" after the
// prefix. Because of >=, the later of two equal-length matches wins.
Level Filter::level_for(std::string_view target) const {
  Level best = fallback;
  std::size_t best_len = 0;
  for (const auto& [t, l] : targets) {
    bool covers = target == t ||
                  (target.size() > t.size() && target.substr(0, t.size()) == t && target.substr(t.size(), 2) == "::");
    if (covers && t.size() >= best_len) {
      best = l;
      best_len = t.size();
    }
  }
  return best;
}

void set_filter(Filter filter) {
  std::lock_guard lock(state().mutex);
  state().filter = std::move(filter);
}

void init_from_env() {
  Filter f;
  if (auto v = env::utf8(FILTER_VARIABLE)) {
    if (auto parsed = Filter::parse(*v)) f = std::move(*parsed);
  }
  set_filter(std::move(f));
}

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}

void set_warning_tap(std::function<void(std::string_view)> tap) {
  std::lock_guard lock(state().mutex);
  state().warning_tap = std::move(tap);
}

// Levels compare by number. Under an Info filter (3), a Debug event (4) is refused. Under an Off
// filter (0), every event is refused.
bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  std::lock_guard lock(state().mutex);
  return static_cast<int>(level) <= static_cast<int>(state().filter.level_for(target));
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  return format_impl(level, target, message, fields);
}
std::string format_event(Level level, std::string_view target, std::string_view message,
                         const std::vector<Field>& fields) {
  return format_impl(level, target, message, fields);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  event_impl(level, target, message, fields);
}
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  event_impl(level, target, message, fields);
}

}  // namespace vesk::log
