#pragma once
// Levelled logging with a process-wide filter. Lines go to standard output through stdio, so they
// stay in order with the console reports. A message is formatted only when its event passes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velorin_routing::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // events whose target begins with this text; empty only for the default
  Level level = Level::Off;
  bool matches_nothing = false;  // span and field forms: accepted, but select no event
};

struct Filter {
  Level default_level = Level::Error;
  std::vector<Directive> directives;  // targeted directives; the longest matching target decides

  bool enabled(Level level, std::string_view target) const;
};

struct InvalidDirective {
  std::string text;
  std::string reason;
};

// Parses comma-separated directives (LEVEL, TARGET, TARGET=LEVEL). Invalid ones are left out and
// listed in `invalid`; with no valid directive the filter is "error".
Filter parse_filter(std::string_view spec, std::vector<InvalidDirective>& invalid);

// One log line including its line feed. `colour` adds ANSI escapes around timestamp, level and
// target. `timestamp` is an RFC 3339 UTC time or "<unknown time>".
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::string_view timestamp, bool colour);

// The current UTC time with six fractional digits, e.g. 2026-03-01T08:15:42.250183Z.
std::string now_rfc3339();

// Installs the process-wide logger. Returns false when one is installed already.
bool install(Filter filter, bool colour);

// Reads the filter from the variable PATHORN_LOG and NO_COLOR, reports invalid directives on
// standard error as "ignoring `{}`: {}", and installs. Returns false when a logger exists already.
bool install_from_env();

// Without an installed logger no event passes.
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace velorin_routing::log
