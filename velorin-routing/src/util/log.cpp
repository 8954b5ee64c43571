/*
 * Holds the process logger: a level filter parsed from comma-separated directives, plus whether
 * lines carry ANSI colours. install publishes one Logger through an atomic pointer, at most once;
 * until then enabled answers false and emit drops every message. Filter::enabled takes the level
 * of the longest directive target that prefixes the call's target, and emit formats one line with
 * a UTC timestamp and writes it to standard output.
 */
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "util/standard_streams.h"
#include "util/text.h"

namespace velorin_routing::log {

namespace {

struct Logger {
  Filter filter;
  bool colour = true;
};

// Written once at start-up, read by every thread afterwards.
std::atomic<const Logger*> g_logger{nullptr};

// A lower-cased copy must equal one of the six names exactly, so INFO passes but " info" with a
// space does not.
bool parse_level(std::string_view text, Level& out) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kLevels) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// Only counts are checked: each kind must never go below zero and must end at zero, so "a]x["
// fails at the first ']' while "[{]}" passes.
bool balanced_brackets(std::string_view text) {
  int square = 0, curly = 0;
  for (char c : text) {
    if (c == '[') ++square;
    if (c == ']' && --square < 0) return false;
    if (c == '{') ++curly;
    if (c == '}' && --curly < 0) return false;
  }
  return square == 0 && curly == 0;
}

constexpr std::string_view kLevelExpectation =
    "expected one of off, error, warn, info, debug, trace (any case)";

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // A directive applies when its target is a byte prefix of the call's target, so "route" also
    // covers "router"; span or field directives never apply.
    if (d.matches_nothing || target.substr(0, d.target.size()) != d.target) continue;
    // Later directives win among targets of equal length.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  const Level limit = best ? best->level : default_level;
  // A message at level Off is never enabled, whatever the limit.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

Filter parse_filter(std::string_view spec, std::vector<InvalidDirective>& invalid) {
  Filter filter;
  filter.default_level = Level::Off;
  bool any_valid = false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view text = spec.substr(start, comma - start);
    start = comma + 1;
    // Empty pieces, as in "a,,b" or a trailing comma, are skipped silently; the loop runs once
    // more after the last comma so the final piece is read.
    if (text.empty()) continue;
    // A target is a module path; bytes that are not text can name none and must not silence
    // the default.
    if (!util::is_valid_utf8(text)) {
      invalid.push_back({std::string(text), "not valid UTF-8"});
      continue;
    }

    // The level follows the last '=' outside span/field brackets.
    const std::size_t close = text.rfind(']');
    // Searching from the last ']' keeps an '=' inside a field filter from being taken: in
    // "r[s{x=1}]=debug" the target is "r[s{x=1}]" and the level debug.
    const std::size_t eq = text.find('=', close == std::string_view::npos ? 0 : close);
    std::string_view target = text.substr(0, eq);
    // A target without '=' is enabled at Trace, unless the whole text is a level name, which sets
    // the default instead.
    Level level = Level::Trace;
    if (eq != std::string_view::npos) {
      if (!parse_level(text.substr(eq + 1), level)) {
        invalid.push_back({std::string(text), std::string(kLevelExpectation)});
        continue;
      }
    } else if (parse_level(text, level)) {
      filter.default_level = level;
      any_valid = true;
      continue;
    }
    Directive d;
    d.level = level;
    const std::size_t open = target.find('[');
    if (open != std::string_view::npos) {
      if (!balanced_brackets(target) || target.back() != ']') {
        invalid.push_back({std::string(text), "invalid span or field filter"});
        continue;
      }
      // Span and field directives are kept but never match; they still count as valid, so the
      // default stays Off.
      d.matches_nothing = true;
      target = target.substr(0, open);
    } else if (target.empty()) {
      invalid.push_back({std::string(text), "empty target"});
      continue;
    } else if (std::any_of(target.begin(), target.end(),
                           [](unsigned char c) { return std::isspace(c) || c == '{' || c == '}'; })) {
      invalid.push_back({std::string(text), "invalid target"});
      continue;
    }
    d.target = std::string(target);
    filter.directives.push_back(std::move(d));
    any_valid = true;
  }
  // An empty or wholly invalid spec, as when the variable is unset, leaves no directive and logs
  // errors only.
  if (!any_valid) {
    filter = Filter{};
    filter.default_level = Level::Error;
  }
  return filter;
}

std::string now_rfc3339() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return "<unknown time>";
  std::tm tm{};
  if (gmtime_r(&ts.tv_sec, &tm) == nullptr) return "<unknown time>";
  // Microseconds come from the nanoseconds by truncation: 123456789 ns gives .123456.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::string_view timestamp, bool colour) {
  // Names are padded to five characters so columns line up; TRACE and magenta serve any level not
  // listed below.
  std::string_view name = "TRACE";
  std::string_view sgr = "35";
  switch (level) {
    case Level::Error: name = "ERROR"; sgr = "31"; break;
    case Level::Warn: name = " WARN"; sgr = "33"; break;
    case Level::Info: name = " INFO"; sgr = "32"; break;
    case Level::Debug: name = "DEBUG"; sgr = "34"; break;
    default: break;
  }
  // Messages carry texts from the database and the configuration: one event stays one line, and
  // no text can drive the terminal.
  const std::string text = util::printable_text(message);
  if (!colour) return fmt::format("{} {} {}: {}\n", timestamp, name, target, text);
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n",
                     timestamp, sgr, name, target, text);
}

bool install(Filter filter, bool colour) {
  auto logger = std::make_unique<Logger>(Logger{std::move(filter), colour});
  const Logger* expected = nullptr;
  // Only the first install succeeds; a later one returns false and its unique_ptr frees the unused
  // logger.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  // Readers keep raw pointers to it, so it is never freed.
  logger.release();  // lives for the whole process
  return true;
}

bool install_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Colours stay on when NO_COLOR is unset, empty, or not valid text.
  const bool colour = no_colour == nullptr || *no_colour == '\0' ||
                      !util::is_valid_utf8(no_colour);
  const char* spec = std::getenv("PATHORN_LOG");
  std::vector<InvalidDirective> invalid;
  Filter filter = parse_filter(spec ? spec : "", invalid);
  for (const auto& bad : invalid) {
    // The directive is the environment's text: shown printable, and cut when very long.
    std::fputs(fmt::format("ignoring `{}`: {}\n", util::message_text(bad.text), bad.reason).c_str(),
               stderr);
  }
  return install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
  // The acquire load pairs with the installing exchange, so a thread that sees the pointer also
  // sees the filled Logger.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const std::string line = format_line(level, target, message, now_rfc3339(), logger->colour);
  // One write per line: stdio locks the stream per call, so lines from threads never mix.
  // A failed write does not stop the run.
  util::write_standard_output(line);
}

}  // namespace velorin_routing::log
