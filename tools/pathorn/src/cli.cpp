/*
 * Parses pathorn's command line by hand from static tables. Each command has an array of option
 * specs, and the same arrays drive both parsing and the generated help. parse strips the program
 * name, and Parser::top dispatches to top-level help, to help_command or to command_words.
 * command_words collects values by long name into a Matches map, fills in defaults for options not
 * given, and hands the map to build for the typed command struct. Help requests and usage errors
 * become a Stop carrying the text, the stream and the exit code (0 for help, 2 for errors). Colour
 * is decided per stream from the environment and terminal state, and tips for unknown names rank
 * candidates by Jaro-Winkler similarity.
 */
#include "cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include "util/text.h"

namespace pathorn::cli {

namespace {

// Text and List values are kept as strings, Float becomes double, Count becomes uint64, and a Flag
// records one empty string.
enum class Kind { Text, Float, Count, List, Flag };

struct OptionSpec {
  char short_name;  // '\0': long form only
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag
  Kind kind;
  const char* default_value;  // nullptr: none; converted like a given value
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
};

constexpr std::string_view kAbout =
    "Calculate routes with the PostgreSQL master database and the in-memory graph store";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given command";

constexpr std::string_view kEvInitialCharge =
    "Initial battery charge in kWh (EV profiles only, default: battery capacity)";
constexpr std::string_view kEvMinCharge =
    "Minimum battery reserve in kWh -- never route below this (EV profiles only, default: 10% "
    "capacity)";

// build reads config-dir, target and bbox-margin with .value(), so each must keep a default here;
// profile has none, so Calculate.profile stays optional.
constexpr OptionSpec kCalculateOptions[] = {
    {0, "config-dir", "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory"},
    {'t', "target", "TARGET", Kind::Text, "master", "Target database: master or local"},
    {0, "start-lat", "START_LAT", Kind::Float, nullptr, "Override start latitude"},
    {0, "start-lon", "START_LON", Kind::Float, nullptr, "Override start longitude"},
    {0, "end-lat", "END_LAT", Kind::Float, nullptr, "Override end latitude"},
    {0, "end-lon", "END_LON", Kind::Float, nullptr, "Override end longitude"},
    {0, "start-address", "START_ADDRESS", Kind::Text, nullptr,
     "Override start point with an address / POI / station search (resolved via `addresses` "
     "view)"},
    {0, "end-address", "END_ADDRESS", Kind::Text, nullptr,
     "Override end point with an address / POI / station search (resolved via `addresses` view)"},
    {0, "bbox-margin", "BBOX_MARGIN", Kind::Float, "0.1",
     "Use bounding box around route (degrees) to limit data loading"},
    {0, "profile", "PROFILE", Kind::Text, nullptr, "Routing profile: car-fast, car-short"},
    {0, "avoid-tolls", "AVOID_TOLLS", Kind::List, nullptr,
     "Countries where tolls should be avoided (comma-separated ISO codes, overrides config)"},
    {0, "allow-tolls", "ALLOW_TOLLS", Kind::List, nullptr,
     "Countries where tolls should be allowed (comma-separated ISO codes, overrides config)"},
    {0, "allow-all-tolls", "", Kind::Flag, nullptr,
     "Allow tolls everywhere (ignore config defaults)"},
    {0, "initial-charge", "INITIAL_CHARGE", Kind::Float, nullptr, kEvInitialCharge},
    {0, "min-charge", "MIN_CHARGE", Kind::Float, nullptr, kEvMinCharge},
    {'o', "output", "OUTPUT", Kind::Text, nullptr,
     "Output file path for route (GeoJSON format). Includes geometry, elevation profile, and "
     "route metadata"},
};

// build calls .value() on graph-file, config-dir, target, profile and max-steps, so all five need
// the defaults given here.
constexpr OptionSpec kCalculateFastOptions[] = {
    {'g', "graph-file", "GRAPH_FILE", Kind::Text, "routing_graph.bin",
     "Path to the binary graph file"},
    {0, "config-dir", "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory"},
    {'t', "target", "TARGET", Kind::Text, "master",
     "Target database (only used for address resolution)"},
    {0, "start-lat", "START_LAT", Kind::Float, nullptr, "Start latitude"},
    {0, "start-lon", "START_LON", Kind::Float, nullptr, "Start longitude"},
    {0, "end-lat", "END_LAT", Kind::Float, nullptr, "End latitude"},
    {0, "end-lon", "END_LON", Kind::Float, nullptr, "End longitude"},
    {0, "start-address", "START_ADDRESS", Kind::Text, nullptr,
     "Override start point with an address search"},
    {0, "end-address", "END_ADDRESS", Kind::Text, nullptr,
     "Override end point with an address search"},
    {0, "profile", "PROFILE", Kind::Text, "car-fast",
     "Routing profile: car-fast, car-short, ev-default, ev-efficient"},
    {0, "avoid-tolls", "AVOID_TOLLS", Kind::List, nullptr,
     "Countries where tolls should be avoided (comma-separated ISO codes)"},
    {0, "allow-all-tolls", "", Kind::Flag, nullptr, "Allow tolls everywhere"},
    {0, "initial-charge", "INITIAL_CHARGE", Kind::Float, nullptr, kEvInitialCharge},
    {0, "min-charge", "MIN_CHARGE", Kind::Float, nullptr, kEvMinCharge},
    {'o', "output", "OUTPUT", Kind::Text, nullptr, "Output file path for route (GeoJSON format)"},
    {0, "max-steps", "MAX_STEPS", Kind::Count, "50000000",
     "Maximum search steps (default: 50 million)"},
};

// bbox-margin has no default, so Analyse receives it as an optional value.
constexpr OptionSpec kAnalyseOptions[] = {
    {0, "config-dir", "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory"},
    {'t', "target", "TARGET", Kind::Text, "master", "Target database: master or local"},
    {0, "bbox-margin", "BBOX_MARGIN", Kind::Float, nullptr,
     "Use bounding box around route (degrees) to limit data loading. If not specified, analyzes "
     "entire database"},
    {'o', "output", "OUTPUT", Kind::Text, nullptr,
     "Optional output file path for detailed results (JSON format)"},
};

// Table order is both the help listing order and the order of tied suggestions. "help" has no
// option table; it is handled by help_command.
constexpr CommandSpec kCommands[] = {
    {"calculate", "Calculate route from config file", kCalculateOptions},
    {"calculate-fast", "Calculate route using the binary graph file (fast, no database needed)",
     kCalculateFastOptions},
    {"analyse", "Analyze the routing graph to diagnose connectivity issues", kAnalyseOptions},
    {"help", kHelpAbout, {}},
};

// ---- Text styles ----------------------------------------------------------------------------

struct Style {
  // When off, every style returns its text unchanged, so output piped to a file carries no escape
  // codes.
  bool on = false;
  std::string wrap(std::string_view text, std::string_view sgr) const {
    if (!on) return std::string(text);
    // For example, heading("Usage:") gives "\x1b[1;4mUsage:\x1b[0m", which is bold and underlined,
    // followed by a reset.
    return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
  }
  std::string heading(std::string_view t) const { return wrap(t, "1;4"); }
  std::string literal(std::string_view t) const { return wrap(t, "1"); }
  std::string error(std::string_view t) const { return wrap(t, "1;31"); }
  std::string tip(std::string_view t) const { return wrap(t, "32"); }
  // Quoted words are mostly the user's own: shown printable, and cut when very long.
  std::string quoted(std::string_view t) const {
    return wrap(fmt::format("'{}'", velorin_routing::util::message_text(t)), "33");
  }
};

// ---- Help texts -------------------------------------------------------------------------------

struct Row {
  std::string left;  // plain text; its width sets the column
  std::string right;
};

// Names (commands, option forms) are bold; value names, commas and brackets stay plain.
std::string styled_left(std::string_view left, const Style& style) {
  if (!style.on) return std::string(left);
  std::string out;
  std::size_t start = 0;
  while (start < left.size()) {
    // Tokens are split at ',' and ' '. "-t, --target <TARGET>" gives "-t" (bold), ",", an empty
    // token, " ", "--target" (bold), " " and "<TARGET>" (plain).
    std::size_t end = left.find_first_of(", ", start);
    if (end == std::string_view::npos) end = left.size();
    const std::string_view token = left.substr(start, end - start);
    const bool name = !token.empty() && token[0] != '<' && token[0] != '[';
    out += name ? style.literal(token) : std::string(token);
    // The separator is copied as it is, and only when one was found, so the plain and styled texts
    // have the same visible characters.
    if (end < left.size()) out += left[end];
    start = end + 1;
  }
  return out;
}

// Width is measured on the plain text, because escape bytes added by styling would break the
// column alignment.
std::string rows_text(const std::vector<Row>& rows, const Style& style) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) {
    // Padding uses the plain length, so styled and plain runs line up the same way.
    out += fmt::format("  {}{}  {}\n", styled_left(r.left, style),
                       std::string(width - r.left.size(), ' '), r.right);
  }
  return out;
}

std::string option_display(const OptionSpec& o) {
  if (o.kind == Kind::Flag) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

std::string usage_of(std::string_view bin, const CommandSpec* command) {
  if (command == nullptr) return fmt::format("{} <COMMAND>", bin);
  if (command->name == "help") return fmt::format("{} help [COMMAND]", bin);
  return fmt::format("{} {} [OPTIONS]", bin, command->name);
}

std::string top_help(std::string_view bin, const Style& style) {
  std::vector<Row> commands;
  for (const auto& c : kCommands) commands.push_back({std::string(c.name), std::string(c.about)});
  return fmt::format("{}\n\n{} {}\n\n{}\n{}\n{}\n{}", kAbout, style.heading("Usage:"),
                     usage_of(bin, nullptr), style.heading("Commands:"), rows_text(commands, style),
                     style.heading("Options:"), rows_text({{"-h, --help", "Print help"}}, style));
}

// Options without a short form are indented four spaces, so their long names line up after "-t, ".
// The help option is listed last.
std::string command_help(std::string_view bin, const CommandSpec& command, const Style& style) {
  std::string out = fmt::format("{}\n\n{} {}\n\n", command.about, style.heading("Usage:"),
                                usage_of(bin, &command));
  if (command.name == "help") {
    out += fmt::format("{}\n{}\n", style.heading("Arguments:"),
                       rows_text({{"[COMMAND]", "The command whose help to print"}}, style));
  }
  std::vector<Row> rows;
  for (const auto& o : command.options) {
    std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string(4, ' ');
    left += option_display(o);
    std::string right(o.help);
    if (o.default_value != nullptr) right += fmt::format(" [default: {}]", o.default_value);
    rows.push_back({std::move(left), std::move(right)});
  }
  rows.push_back({"-h, --help", "Print help"});
  return out + fmt::format("{}\n{}", style.heading("Options:"), rows_text(rows, style));
}

// ---- Usage errors -----------------------------------------------------------------------------

struct UsageError {
  std::string message;  // may hold styled pieces
  std::vector<std::string> tips;
  const CommandSpec* command = nullptr;  // whose usage line to show; nullptr: the top level
};

std::string error_text(std::string_view bin, const UsageError& e, const Style& style) {
  std::string out = fmt::format("{} {}\n\n", style.error("error:"), e.message);
  for (const auto& tip : e.tips) out += fmt::format("  {} {}\n", style.tip("tip:"), tip);
  // The blank line after tips appears only when there are tips, so an error with no tips goes
  // straight to the usage line.
  if (!e.tips.empty()) out += '\n';
  out += fmt::format("{} {}\n\nFor more information, try '{}'.\n", style.heading("Usage:"),
                     usage_of(bin, e.command), style.literal("--help"));
  return out;
}

// Candidates more similar to `word` than 0.7; the best ones (equal scores) in declaration order.
std::vector<std::string_view> near_misses(std::string_view word,
                                          const std::vector<std::string_view>& candidates) {
  // A candidate must score strictly above 0.7 to be suggested at all.
  double best = 0.7;
  std::vector<std::string_view> out;
  for (auto c : candidates) {
    const double s = similarity(word, c);
    // The 1e-12 tolerance treats nearly equal scores as ties. A clearly better score replaces
    // every earlier candidate.
    if (s > best + 1e-12) {
      best = s;
      out.assign(1, c);
    } else if (s > 0.7 && s >= best - 1e-12) {
      out.push_back(c);
    }
  }
  return out;
}

std::string suggestion_tip(std::string_view noun, std::string_view prefix,
                           const std::vector<std::string_view>& names, const Style& style) {
  std::string list;
  for (auto n : names) {
    if (!list.empty()) list += ", ";
    list += style.quoted(fmt::format("{}{}", prefix, n));
  }
  // Singular wording for one suggestion, plural for several.
  if (names.size() == 1) return fmt::format("a similar {} exists: {}", noun, list);
  return fmt::format("some similar {}s exist: {}", noun, list);
}

// `usage` chooses the usage line shown: nullptr for the top level, or the help command when the
// word came after "help".
UsageError unknown_command(std::string_view word, const CommandSpec* usage, const Style& style) {
  UsageError e{fmt::format("unrecognized subcommand {}", style.quoted(word)), {}, usage};
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  const auto similar = near_misses(word, names);
  if (!similar.empty()) e.tips.push_back(suggestion_tip("subcommand", "", similar, style));
  return e;
}

// ---- Values -----------------------------------------------------------------------------------

using Value = std::variant<std::string, double, std::uint64_t>;

// ASCII case folding on unsigned char, so "INF" and "NaN" are accepted.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Decimal notation with optional sign, fraction and exponent, or inf / infinity / nan.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") ||
      equals_ignore_case(body, "nan")) {
    return true;
  }
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  // A digit run before and after the optional point is summed, so "5.", ".5" and "5" pass but "."
  // alone gives 0 and fails.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Checked before the exponent, so "e5" and ".e5" are rejected.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs at least one digit, so "1e" and "1e+" are rejected.
    if (digits() == 0) return false;
  }
  // Trailing text rejects the value, for example "1.5km", or "0x10", whose scan stops at 'x'.
  return i == s.size();
}

// The reason a value does not convert, or nothing when `out` holds the converted value.
std::optional<std::string> convert(Kind kind, std::string_view text, Value& out) {
  switch (kind) {
    case Kind::Float: {
      if (!is_float_text(text)) return "not a decimal number";
      // The grammar above is a subset of strtod's; the process never changes the C locale, and
      // out-of-range magnitudes become infinity or zero as in any decimal reading.
      out = std::strtod(std::string(text).c_str(), nullptr);
      return std::nullopt;
    }
    case Kind::Count: {
      std::uint64_t v = 0;
      // Signs and empty text fail here, so "-1" and "+5" get the whole-number reason, not the
      // overflow one.
      const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits_only) return "not an unsigned whole number";
      // With digits already checked, from_chars can fail only on overflow; "18446744073709551616"
      // gives the too-large reason.
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return "number too large (at most 18446744073709551615)";
      }
      out = v;
      return std::nullopt;
    }
    // Text is kept as given. List and Flag never reach convert from the parser, because they are
    // handled before it.
    default:
      out = std::string(text);
      return std::nullopt;
  }
}

// Everything given for one command, by long option name. Lists hold one entry per piece; a flag
// holds one empty text.
using Matches = std::map<std::string_view, std::vector<Value>>;

template <typename T>
std::optional<T> get(const Matches& m, std::string_view name) {
  const auto it = m.find(name);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  // The requested type must match the option's kind, or std::get throws std::bad_variant_access;
  // only the first value is read.
  return std::get<T>(it->second.front());
}

std::optional<std::vector<std::string>> get_list(const Matches& m, std::string_view name) {
  const auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  std::vector<std::string> out;
  // Every piece is returned, including empty ones, so "--avoid-tolls de,,at" yields "de", "",
  // "at".
  for (const auto& v : it->second) out.push_back(std::get<std::string>(v));
  return out;
}

bool get_flag(const Matches& m, std::string_view name) { return m.contains(name); }

// Any name other than the two calculate commands becomes Analyse. "help" never gets here, because
// top sends it to help_command.
Commands build(std::string_view command, const Matches& m) {
  if (command == "calculate") {
    return Calculate{
        .config_dir = get<std::string>(m, "config-dir").value(),
        .target = get<std::string>(m, "target").value(),
        .start_lat = get<double>(m, "start-lat"),
        .start_lon = get<double>(m, "start-lon"),
        .end_lat = get<double>(m, "end-lat"),
        .end_lon = get<double>(m, "end-lon"),
        .start_address = get<std::string>(m, "start-address"),
        .end_address = get<std::string>(m, "end-address"),
        .bbox_margin = get<double>(m, "bbox-margin").value(),
        .profile = get<std::string>(m, "profile"),
        .avoid_tolls = get_list(m, "avoid-tolls"),
        .allow_tolls = get_list(m, "allow-tolls"),
        .allow_all_tolls = get_flag(m, "allow-all-tolls"),
        .initial_charge = get<double>(m, "initial-charge"),
        .min_charge = get<double>(m, "min-charge"),
        .output = get<std::string>(m, "output"),
    };
  }
  if (command == "calculate-fast") {
    return CalculateFast{
        .graph_file = get<std::string>(m, "graph-file").value(),
        .config_dir = get<std::string>(m, "config-dir").value(),
        .target = get<std::string>(m, "target").value(),
        .start_lat = get<double>(m, "start-lat"),
        .start_lon = get<double>(m, "start-lon"),
        .end_lat = get<double>(m, "end-lat"),
        .end_lon = get<double>(m, "end-lon"),
        .start_address = get<std::string>(m, "start-address"),
        .end_address = get<std::string>(m, "end-address"),
        .profile = get<std::string>(m, "profile").value(),
        .avoid_tolls = get_list(m, "avoid-tolls"),
        .allow_all_tolls = get_flag(m, "allow-all-tolls"),
        .initial_charge = get<double>(m, "initial-charge"),
        .min_charge = get<double>(m, "min-charge"),
        .output = get<std::string>(m, "output"),
        .max_steps = get<std::uint64_t>(m, "max-steps").value(),
    };
  }
  return Analyse{
      .config_dir = get<std::string>(m, "config-dir").value(),
      .target = get<std::string>(m, "target").value(),
      .bbox_margin = get<double>(m, "bbox-margin"),
      .output = get<std::string>(m, "output"),
  };
}

// ---- Parsing ----------------------------------------------------------------------------------

struct Parser {
  std::string_view bin;
  Colours colours;

  // Help text goes to standard output with its colour setting; errors go to standard error with
  // its own.
  Style out_style() const { return Style{colours.out}; }
  Style err_style() const { return Style{colours.err}; }

  Stop fail(const UsageError& e) const {
    // Every usage error goes to standard error with exit code 2.
    return Stop{error_text(bin, e, err_style()), Stream::Err, 2};
  }

  std::variant<Cli, Stop> top(std::span<const std::string> words) const {
    const Style es = err_style();
    // top is called only with at least one word, because parse stops earlier when there are no
    // arguments.
    const std::string& word = words.front();
    if (word == "-h" || word == "--help") return Stop{top_help(bin, out_style()), Stream::Out, 0};
    if (!word.empty() && word[0] == '-') {
      UsageError e{fmt::format("unexpected argument {} found", es.quoted(word)), {}, nullptr};
      // A misspelt "--hlep" gets a tip for --help; single-dash words get no tip.
      if (word.starts_with("--") && !near_misses(word.substr(2), {"help"}).empty()) {
        e.tips.push_back(suggestion_tip("argument", "--", {"help"}, es));
      }
      return fail(e);
    }
    const CommandSpec* command = find_command(word);
    if (command == nullptr) return fail(unknown_command(word, nullptr, es));
    // help_command takes all remaining words, so no options are parsed after "help".
    if (command->name == "help") return help_command(*command, words.subspan(1));
    return command_words(*command, words.subspan(1));
  }

  static const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  Stop help_command(const CommandSpec& help, std::span<const std::string> words) const {
    const Style es = err_style();
    // "help" alone prints the top help to standard output with code 0, unlike a run with no
    // arguments, which exits 2.
    if (words.empty()) return Stop{top_help(bin, out_style()), Stream::Out, 0};
    const std::string& word = words.front();
    if (word == "-h" || word == "--help") {
      return Stop{command_help(bin, help, out_style()), Stream::Out, 0};
    }
    if (!word.empty() && word[0] == '-') {
      return fail({fmt::format("unexpected argument {} found", es.quoted(word)), {}, &help});
    }
    const CommandSpec* named = find_command(word);
    if (named == nullptr) return fail(unknown_command(word, &help, es));
    // Only one command name may follow "help"; "help calculate x" is an error.
    if (words.size() > 1) {
      return fail({fmt::format("unexpected argument {} found", es.quoted(words[1])), {}, &help});
    }
    return Stop{command_help(bin, *named, out_style()), Stream::Out, 0};
  }

  std::variant<Cli, Stop> command_words(const CommandSpec& command,
                                        std::span<const std::string> words) const {
    const Style es = err_style();
    Matches matches;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string_view word = words[i];
      // Help is found only when its word is reached, so an invalid word before it is reported
      // instead.
      if (word == "-h" || word == "--help") {
        return Stop{command_help(bin, command, out_style()), Stream::Out, 0};
      }
      const OptionSpec* option = nullptr;
      std::optional<std::string_view> attached;
      if (word.starts_with("--")) {
        const std::size_t eq = word.find('=');
        // For "--target=local" the name is "target" and the attached text is "local"; "--target="
        // attaches empty text.
        const std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
        if (eq != std::string_view::npos) attached = word.substr(eq + 1);
        for (const auto& o : command.options) {
          if (o.long_name == name) option = &o;
        }
        if (option == nullptr) {
          UsageError e{fmt::format("unexpected argument {} found", es.quoted(word.substr(0, eq))),
                       {},
                       &command};
          std::vector<std::string_view> names;
          for (const auto& o : command.options) names.push_back(o.long_name);
          // "help" is also offered as a candidate, so "--hepl" suggests --help.
          names.push_back("help");
          const auto similar = near_misses(name, names);
          if (!similar.empty()) e.tips.push_back(suggestion_tip("argument", "--", similar, es));
          return fail(e);
        }
        // Flags take no value, so "--allow-all-tolls=yes" is rejected.
        if (option->kind == Kind::Flag && attached) {
          return fail({fmt::format("unexpected value {} for {} found; no more were expected",
                                   es.quoted(*attached), es.quoted(option_display(*option))),
                       {},
                       &command});
        }
      } else if (word.size() >= 2 && word[0] == '-') {
        // Only word[1] picks the option, so "-xyz" with no -x reports just "-x".
        for (const auto& o : command.options) {
          if (o.short_name != 0 && o.short_name == word[1]) option = &o;
        }
        if (option == nullptr) {
          return fail({fmt::format("unexpected argument {} found", es.quoted(word.substr(0, 2))),
                       {},
                       &command});
        }
        // Short forms all take values: -tlocal, -t=local or -t local.
        if (word.size() > 2) attached = word.substr(word[2] == '=' ? 3 : 2);
      } else {
        // Bare words are not accepted as positional arguments.
        return fail({fmt::format("unexpected argument {} found", es.quoted(word)), {}, &command});
      }

      const std::string display = option_display(*option);
      // operator[] creates the entry, and for a flag that empty-string entry is what get_flag
      // finds.
      auto& values = matches[option->long_name];
      // Repeats are allowed only for lists, whose pieces accumulate: "--avoid-tolls de
      // --avoid-tolls at,ch" gives de, at, ch.
      if (!values.empty() && option->kind != Kind::List) {
        return fail(
            {fmt::format("the argument {} cannot be used multiple times", es.quoted(display)),
             {},
             &command});
      }
      if (option->kind == Kind::Flag) {
        values.emplace_back(std::string());
        continue;
      }
      std::string_view text;
      if (attached) {
        text = *attached;
      } else if (i + 1 < words.size() && !words[i + 1].starts_with("-")) {
        text = words[++i];
      } else {
        // A word beginning with "-" is always read as an option, so a negative number has to be
        // attached with "=".
        UsageError e{
            fmt::format("a value is required for {} but none was supplied", es.quoted(display)),
            {},
            &command};
        // The tip appears only when a next word exists to be quoted.
        if (i + 1 < words.size()) {
          e.tips.push_back(
              fmt::format("to pass {} as a value, use {}", es.quoted(words[i + 1]),
                          es.quoted(fmt::format("--{}={}", option->long_name, words[i + 1]))));
        }
        return fail(e);
      }
      if (option->kind == Kind::List) {
        std::size_t start = 0;
        while (true) {
          const std::size_t comma = text.find(',', start);
          // On the last piece comma is npos, and the length wraps to cover the rest. Empty text
          // still adds one empty piece.
          values.emplace_back(std::string(text.substr(start, comma - start)));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        continue;
      }
      Value value;
      if (auto reason = convert(option->kind, text, value)) {
        return fail({fmt::format("invalid value {} for {}: {}", es.quoted(text), es.quoted(display),
                                 *reason),
                     {},
                     &command});
      }
      values.push_back(std::move(value));
    }
    for (const auto& o : command.options) {
      if (o.default_value == nullptr || matches.contains(o.long_name)) continue;
      // The result of converting a default is discarded, so each table default must be valid text
      // for its kind, such as "50000000" for Count.
      Value value;
      (void)convert(o.kind, o.default_value, value);
      matches[o.long_name].push_back(std::move(value));
    }
    return Cli{build(command.name, matches)};
  }
};

// Unset and empty variables count alike as not set.
bool is_set(const char* v) { return v != nullptr && *v != '\0'; }

}  // namespace

std::variant<Cli, Stop> parse(std::span<const std::string> args, Colours colours) {
  std::string_view name = "pathorn";
  if (!args.empty() && !args.front().empty()) {
    name = args.front();
    const std::size_t slash = name.rfind('/');
    // "/usr/bin/pathorn" becomes "pathorn"; a name ending in '/' is kept whole, so it never
    // becomes empty.
    if (slash != std::string_view::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  }
  // The name as invoked is outside text too (a link may be named anything).
  const std::string bin = velorin_routing::util::message_text(name);
  const Parser parser{bin, colours};
  // With no arguments, the top help goes to standard error with code 2 and the standard-error
  // colour setting.
  if (args.size() <= 1) return Stop{top_help(bin, Style{colours.err}), Stream::Err, 2};
  return parser.top(args.subspan(1));
}

bool colour_enabled(bool is_terminal, const ColourEnv& env) {
  // A user who asks for no colour gets none, whatever else is set.
  if (is_set(env.no_color)) return false;
  // CLICOLOR_FORCE set to anything but "0" turns colour on even when the stream is not a terminal.
  if (is_set(env.clicolor_force) && std::string_view(env.clicolor_force) != "0") return true;
  // CLICOLOR="0" turns colour off even on a terminal, but only when no force is set.
  if (env.clicolor != nullptr && std::string_view(env.clicolor) == "0") return false;
  if (!is_terminal) return false;
  // CLICOLOR (not "0") says the terminal takes colour even when TERM does not tell.
  if (is_set(env.clicolor)) return true;
  if (is_set(env.term)) return std::string_view(env.term) != "dumb";
  // On a terminal with neither CLICOLOR nor TERM, colour is on only when CI exists, even if CI is
  // empty.
  return env.ci != nullptr;
}

// Each stream is decided on its own, so piped output stays plain while a terminal on standard
// error is coloured.
Colours colours_from_env() {
  const ColourEnv env{std::getenv("NO_COLOR"), std::getenv("CLICOLOR"),
                      std::getenv("CLICOLOR_FORCE"), std::getenv("TERM"), std::getenv("CI")};
  return Colours{colour_enabled(isatty(STDOUT_FILENO) == 1, env),
                 colour_enabled(isatty(STDERR_FILENO) == 1, env)};
}

// Jaro-Winkler similarity from 0 to 1. For "tagret" and "target", all 6 characters match with 2
// transpositions, so Jaro is (1 + 1 + 5/6) / 3 ≈ 0.944. The shared prefix "ta" lifts it to about
// 0.956.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window is half the longer length minus one, at least 0: lengths 6 give 2, and length
  // 1 gives 0 (same position only).
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is matched at most once, to the first free equal character in the
      // window.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Matched characters are compared in order on both sides; each mismatch counts as one
  // transposition, and half the count enters the score.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions) / 2.0) / m) /
                      3.0;
  // The common prefix counts up to four characters, each adding a tenth of the remaining gap to 1.
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

}  // namespace pathorn::cli
