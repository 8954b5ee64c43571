// The command-line parser and the target choice, in-process.
#include "cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "commands.h"
#include "util/error.h"

namespace cli = pathorn::cli;
using velorin_routing::config::DatabaseConfig;
using velorin_routing::config::DatabaseConnection;

namespace {

// Prepends a program path as the first word, because cli::parse reads its first word as the
// program name rather than as an argument. The result is either a parsed Cli or a Stop that
// carries the text to print, an exit status and the stream it goes to.
std::variant<cli::Cli, cli::Stop> run(std::vector<std::string> words, cli::Colours colours = {}) {
  // Only the file name of this path shows in usage lines (see UsageLineShowsTheInvokedFileName),
  // so every usage expected below reads "pathorn".
  words.insert(words.begin(), "/opt/bin/pathorn");
  return cli::parse(words, colours);
}

// Unwraps a parse that should succeed and yields command alternative T. On a Stop it records a
// non-fatal failure with the stop text and returns a default T, so the calling test keeps running.
// If the command holds a different alternative, std::get throws std::bad_variant_access.
template <typename T>
T parsed(const std::vector<std::string>& words) {
  auto r = run(words);
  if (auto* stop = std::get_if<cli::Stop>(&r)) {
    ADD_FAILURE() << "stopped: " << stop->text;
    // A default T makes later field checks fail on their own instead of dereferencing nothing.
    return T{};
  }
  return std::get<T>(std::get<cli::Cli>(r).command);
}

// The mirror of parsed: it expects the parse to stop. If the words parse cleanly, it records a
// failure and returns a default Stop whose empty text makes the caller's checks fail.
cli::Stop stopped(const std::vector<std::string>& words, cli::Colours colours = {}) {
  auto r = run(words, colours);
  if (auto* stop = std::get_if<cli::Stop>(&r)) return *stop;
  ADD_FAILURE() << "parsed, expected a stop";
  return {};
}

// Each value given as `--<option>=<value>` to `command` stops with status 2 and names the value.
void expect_rejected(const std::string& command, const std::string& option,
                     const std::string& placeholder, std::initializer_list<std::string> values) {
  // The attached `--option=value` form is used so that values starting with '-' (such as "-5")
  // reach the value check. Written as a separate word, such a value is reported as a missing value
  // instead, as RejectedCommandLines shows.
  for (const std::string& bad : values) {
    const auto s = stopped({command, "--" + option + "=" + bad});
    EXPECT_EQ(s.status, 2) << bad;
    // The match is a substring, so the surrounding usage and tip lines are not checked here. For
    // example, option start-lon, placeholder START_LON and value "abc" must produce "invalid value
    // 'abc' for '--start-lon <START_LON>'".
    EXPECT_NE(
        s.text.find("invalid value '" + bad + "' for '--" + option + " <" + placeholder + ">'"),
        std::string::npos)
        << s.text;
  }
}

// Optional fields are folded with ||, each turning into true when set, so one EXPECT_FALSE proves
// that none of them holds a value.
TEST(Cli, DefaultsOfEachCommand) {
  const auto c = parsed<cli::Calculate>({"calculate"});
  // calculate and analyse share the config directory and target defaults, but their margin
  // differs: calculate's has a value, while analyse's stays unset.
  EXPECT_EQ(c.config_dir, "config");
  EXPECT_EQ(c.target, "master");
  EXPECT_EQ(c.bbox_margin, 0.1);
  EXPECT_FALSE(c.start_lat || c.start_lon || c.end_lat || c.end_lon || c.start_address ||
               c.end_address || c.profile || c.avoid_tolls || c.allow_tolls || c.initial_charge ||
               c.min_charge || c.output);
  // allow_all_tolls is a plain flag rather than an optional, so its default is simply false.
  EXPECT_FALSE(c.allow_all_tolls);

  const auto f = parsed<cli::CalculateFast>({"calculate-fast"});
  EXPECT_EQ(f.graph_file, "routing_graph.bin");
  EXPECT_EQ(f.config_dir, "config");
  EXPECT_EQ(f.target, "master");
  EXPECT_EQ(f.profile, "car-fast");
  // This default must agree with the "[default: 50000000]" text that
  // CommandHelpListsOptionsWithDefaults expects in the help.
  EXPECT_EQ(f.max_steps, 50'000'000u);
  EXPECT_FALSE(f.start_lat || f.start_lon || f.end_lat || f.end_lon || f.start_address ||
               f.end_address || f.avoid_tolls || f.initial_charge || f.min_charge || f.output);
  EXPECT_FALSE(f.allow_all_tolls);

  const auto a = parsed<cli::Analyse>({"analyse"});
  EXPECT_EQ(a.config_dir, "config");
  EXPECT_EQ(a.target, "master");
  // analyse's margin is optional and stays empty when not given, unlike calculate's set default of
  // 0.1.
  EXPECT_FALSE(a.bbox_margin);
  EXPECT_FALSE(a.output);
}

// Every option lands in its own field, through long, short, attached and separate forms.
TEST(Cli, EveryOptionReachesItsField) {
  // Covers a separate value (`--config-dir cfg`), a short option with a separate value (`-t
  // local`) and attached `=` values. "Main St 1" is one word and keeps its spaces. The negative
  // longitude is attached because a separate "-3.7" would be refused.
  const auto c = parsed<cli::Calculate>({"calculate",
                                         "--config-dir",
                                         "cfg",
                                         "-t",
                                         "local",
                                         "--start-lat=1.5",
                                         "--start-lon=-3.7",
                                         "--end-lat",
                                         "2.5",
                                         "--end-lon",
                                         "4",
                                         "--start-address",
                                         "Main St 1",
                                         "--end-address=Zoo",
                                         "--bbox-margin=0.25",
                                         "--profile",
                                         "car-short",
                                         "--avoid-tolls",
                                         "at",
                                         "--allow-tolls=ch",
                                         "--allow-all-tolls",
                                         "--initial-charge=50",
                                         "--min-charge",
                                         "7.5",
                                         "-o",
                                         "out.json"});
  EXPECT_EQ(c.config_dir, "cfg");
  EXPECT_EQ(c.target, "local");
  EXPECT_EQ(c.start_lat, 1.5);
  EXPECT_EQ(c.start_lon, -3.7);
  EXPECT_EQ(c.end_lat, 2.5);
  EXPECT_EQ(c.end_lon, 4.0);
  EXPECT_EQ(c.start_address, "Main St 1");
  EXPECT_EQ(c.end_address, "Zoo");
  EXPECT_EQ(c.bbox_margin, 0.25);
  EXPECT_EQ(c.profile, "car-short");
  // Even a single toll code arrives as a one-element list.
  EXPECT_EQ(c.avoid_tolls, std::vector<std::string>{"at"});
  EXPECT_EQ(c.allow_tolls, std::vector<std::string>{"ch"});
  EXPECT_TRUE(c.allow_all_tolls);
  EXPECT_EQ(c.initial_charge, 50.0);
  EXPECT_EQ(c.min_charge, 7.5);
  EXPECT_EQ(c.output, "out.json");

  // Adds a short option glued to its value (`-tproduction`) and a short option with `=`. In the
  // `=` case the sign is stripped, so the output is "route.geojson" and not "=route.geojson".
  const auto f = parsed<cli::CalculateFast>({"calculate-fast",
                                             "-g",
                                             "g.bin",
                                             "--config-dir=cfg",
                                             "-tproduction",
                                             "--start-lat",
                                             "1",
                                             "--start-lon",
                                             "2",
                                             "--end-lat",
                                             "3",
                                             "--end-lon",
                                             "4",
                                             "--start-address=A",
                                             "--end-address",
                                             "B",
                                             "--profile",
                                             "ev-default",
                                             "--avoid-tolls=de",
                                             "--allow-all-tolls",
                                             "--initial-charge",
                                             "60",
                                             "--min-charge=5",
                                             "-o=route.geojson",
                                             "--max-steps",
                                             "123"});
  EXPECT_EQ(f.graph_file, "g.bin");
  EXPECT_EQ(f.config_dir, "cfg");
  EXPECT_EQ(f.target, "production");
  EXPECT_EQ(f.start_lat, 1.0);
  EXPECT_EQ(f.start_lon, 2.0);
  EXPECT_EQ(f.end_lat, 3.0);
  EXPECT_EQ(f.end_lon, 4.0);
  EXPECT_EQ(f.start_address, "A");
  EXPECT_EQ(f.end_address, "B");
  EXPECT_EQ(f.profile, "ev-default");
  EXPECT_EQ(f.avoid_tolls, std::vector<std::string>{"de"});
  EXPECT_TRUE(f.allow_all_tolls);
  EXPECT_EQ(f.initial_charge, 60.0);
  EXPECT_EQ(f.min_charge, 5.0);
  EXPECT_EQ(f.output, "route.geojson");
  EXPECT_EQ(f.max_steps, 123u);

  // An empty separate word is still a value: output ends up set to "", which differs from an unset
  // output.
  const auto a = parsed<cli::Analyse>(
      {"analyse", "--config-dir", "c", "--target=local", "--bbox-margin", "0.5", "--output", ""});
  EXPECT_EQ(a.config_dir, "c");
  EXPECT_EQ(a.target, "local");
  EXPECT_EQ(a.bbox_margin, 0.5);
  EXPECT_EQ(a.output, "");
}

// Accepted spellings include a sign (including '+'), a bare leading or trailing dot, exponents in
// either case, infinity in mixed case, overflow to infinity ("1e400" gives inf) and leading zeros
// ("007.50" gives 7.5).
TEST(Cli, FloatValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double value;
  };
  const Case accepted[] = {
      {"1", 1.0},      {"-3.7", -3.7},  {"+2.5", 2.5},       {".5", 0.5},  {"5.", 5.0},
      {"1e3", 1000.0}, {"1E-3", 0.001}, {"-1.5e+2", -150.0}, {"inf", inf}, {"-Infinity", -inf},
      {"1e400", inf},  {"-0", -0.0},    {"007.50", 7.5},
  };
  // All values go through the attached form so that the negative ones are not taken for options.
  for (const auto& c : accepted) {
    const auto p = parsed<cli::Calculate>({"calculate", "--start-lon=" + c.text});
    EXPECT_EQ(p.start_lon, c.value) << c.text;
  }
  // NaN never compares equal to itself, so presence and std::isnan are checked instead of
  // EXPECT_EQ.
  for (const std::string nan : {"nan", "NaN", "-NAN"}) {
    const auto p = parsed<cli::Calculate>({"calculate", "--start-lon=" + nan});
    // ASSERT_TRUE ends this test before the dereference below if no value was stored.
    ASSERT_TRUE(p.start_lon) << nan;
    EXPECT_TRUE(std::isnan(*p.start_lon)) << nan;
  }
  // Rejects surrounding or inner spaces, a comma decimal, hex, a lone sign or dot, an exponent
  // without digits or without a mantissa, nan with a payload, a partial "infin", repeated dots, a
  // double sign and digit separators.
  expect_rejected("calculate", "start-lon", "START_LON",
                  {"", "abc", "1,5", "0x10", "1e", "e5", ".", "+", "- 1", " 1", "1 ", "nan(1)",
                   "infin", "1.2.3", "--1", "1e+", "1_000"});
}

// Step counts span the full unsigned 64-bit range. The maximum 18446744073709551615 is accepted,
// and one more overflows and is rejected. Leading zeros are allowed ("0042" gives 42).
TEST(Cli, StepCountValues) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  for (const Case& c : {Case{"0", 0}, Case{"50000000", 50'000'000},
                        Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                        Case{"0042", 42}}) {
    EXPECT_EQ(parsed<cli::CalculateFast>({"calculate-fast", "--max-steps=" + c.text}).max_steps,
              c.value)
        << c.text;
  }
  // Unlike floats, any sign (even "+5"), exponent, decimal point, hex form, blank or surrounding
  // space is refused.
  expect_rejected("calculate-fast", "max-steps", "MAX_STEPS",
                  {"-5", "1e6", "1.0", "18446744073709551616", "99999999999999999999999", "", "+5",
                   " 5", "0x10", "5 "});
}

// Each occurrence is split on commas and appended in command-line order, and empty pieces are
// kept. Tracing avoid: "at,ch", then "de", then "" gives at, ch, de, "". Tracing allow: "fr", then
// "it,," gives fr, it, "", "".
TEST(Cli, TollListsCollectEveryPieceInOrder) {
  const auto c =
      parsed<cli::Calculate>({"calculate", "--avoid-tolls", "at,ch", "--allow-tolls=fr",
                              "--avoid-tolls=de", "--allow-tolls", "it,,", "--avoid-tolls", ""});
  EXPECT_EQ(c.avoid_tolls, (std::vector<std::string>{"at", "ch", "de", ""}));
  EXPECT_EQ(c.allow_tolls, (std::vector<std::string>{"fr", "it", "", ""}));
  // An unrelated option between two occurrences does not reset or reorder the list.
  const auto f = parsed<cli::CalculateFast>(
      {"calculate-fast", "--avoid-tolls=ch,at", "-o", "x", "--avoid-tolls", "de"});
  EXPECT_EQ(f.avoid_tolls, (std::vector<std::string>{"ch", "at", "de"}));
}

// Every help request, whether by flag, short flag, the help command or help on a command, stops
// with status 0 on standard output. Only the first line is compared.
TEST(Cli, HelpRequests) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  const std::string top =
      "Calculate routes with the PostgreSQL master database and the in-memory graph store";
  const Case cases[] = {
      {{"--help"}, top},
      {{"-h"}, top},
      {{"help"}, top},
      {{"help", "calculate"}, "Calculate route from config file"},
      {{"help", "help"}, "Print this message or the help of the given command"},
      {{"help", "--help"}, "Print this message or the help of the given command"},
      {{"calculate-fast", "-h"},
       "Calculate route using the binary graph file (fast, no database needed)"},
      // Help is answered where it is met, even when a later word would be rejected.
      {{"analyse", "--target", "x", "--help", "--bogus"},
       "Analyze the routing graph to diagnose connectivity issues"},
  };
  // Each case reports its first word so that a failing case can be found.
  for (const auto& c : cases) {
    const auto s = stopped(c.words);
    EXPECT_EQ(s.status, 0) << c.words.front();
    EXPECT_EQ(s.stream, cli::Stream::Out);
    // If the text has no newline, find returns npos and substr takes the whole text.
    EXPECT_EQ(s.text.substr(0, s.text.find('\n')), c.first_line);
  }
  // Without any word the help goes to standard error and the run counts as failed.
  const auto none = cli::parse(std::vector<std::string>{"pathorn"}, {});
  const auto& s = std::get<cli::Stop>(none);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.stream, cli::Stream::Err);
  // Both texts use default colours, so this proves the no-word text is exactly the top-level help.
  EXPECT_EQ(s.text, stopped({"--help"}).text);
}

// Each expected line begins with "\n", so it must match from the start of a line. This pins the
// two-space indent, the short-option column, the padding before descriptions and the trailing
// "[default: ...]".
TEST(Cli, CommandHelpListsOptionsWithDefaults) {
  const std::string text = stopped({"calculate-fast", "--help"}).text;
  for (const char* line :
       {"Usage: pathorn calculate-fast [OPTIONS]\n",
        "\n  -g, --graph-file <GRAPH_FILE>          Path to the binary graph file [default: "
        "routing_graph.bin]\n",
        "\n      --allow-all-tolls                  Allow tolls everywhere\n",
        "\n      --max-steps <MAX_STEPS>            Maximum search steps (default: 50 million) "
        "[default: 50000000]\n",
        "\n  -h, --help                             Print help\n"}) {
    // The whole help text is printed under the missing line to make layout differences visible.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // Options appear in their declared order.
  EXPECT_LT(text.find("--graph-file"), text.find("--config-dir"));
  EXPECT_LT(text.find("--output"), text.find("--max-steps"));
}

// Every rejection stops with status 2 on standard error, with one exact layout: message, blank
// line, an optional tip and blank line, the usage line, a blank line, then the --help hint. The
// cases cover unknown or misspelled commands and options, options placed before the command,
// options of another command, missing values, repeats and values given to flags.
TEST(Cli, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    std::string message;  // the first line of the text
    std::string tip;      // empty: no tip line
    std::string usage;
  };
  const Case cases[] = {
      {{"route"}, "error: unrecognized subcommand 'route'", "", "pathorn <COMMAND>"},
      {{"calc"},
       "error: unrecognized subcommand 'calc'",
       "a similar subcommand exists: 'calculate'",
       "pathorn <COMMAND>"},
      {{"analyze"},
       "error: unrecognized subcommand 'analyze'",
       "a similar subcommand exists: 'analyse'",
       "pathorn <COMMAND>"},
      {{"--target", "local", "calculate"},
       "error: unexpected argument '--target' found",
       "",
       "pathorn <COMMAND>"},
      {{"--hlep"},
       "error: unexpected argument '--hlep' found",
       "a similar argument exists: '--help'",
       "pathorn <COMMAND>"},
      {{"calculate", "--tagret", "x"},
       "error: unexpected argument '--tagret' found",
       "a similar argument exists: '--target'",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "--conf=x"},
       "error: unexpected argument '--conf' found",
       "a similar argument exists: '--config-dir'",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "--start"},
       "error: unexpected argument '--start' found",
       "some similar arguments exist: '--start-lat', '--start-lon'",
       "pathorn calculate [OPTIONS]"},
      {{"calculate-fast", "--allow-tolls", "de"},
       "error: unexpected argument '--allow-tolls' found",
       "a similar argument exists: '--allow-all-tolls'",
       "pathorn calculate-fast [OPTIONS]"},
      {{"calculate-fast", "--bbox-margin=1"},
       "error: unexpected argument '--bbox-margin' found",
       "",
       "pathorn calculate-fast [OPTIONS]"},
      {{"analyse", "-x"}, "error: unexpected argument '-x' found", "", "pathorn analyse [OPTIONS]"},
      {{"analyse", "extra"},
       "error: unexpected argument 'extra' found",
       "",
       "pathorn analyse [OPTIONS]"},
      {{"analyse", "-"}, "error: unexpected argument '-' found", "", "pathorn analyse [OPTIONS]"},
      {{"calculate", "--target"},
       "error: a value is required for '--target <TARGET>' but none was supplied",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "-t"},
       "error: a value is required for '--target <TARGET>' but none was supplied",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "--start-lon", "-3.7"},
       "error: a value is required for '--start-lon <START_LON>' but none was supplied",
       "to pass '-3.7' as a value, use '--start-lon=-3.7'",
       "pathorn calculate [OPTIONS]"},
      {{"calculate-fast", "--max-steps", "-5"},
       "error: a value is required for '--max-steps <MAX_STEPS>' but none was supplied",
       "to pass '-5' as a value, use '--max-steps=-5'",
       "pathorn calculate-fast [OPTIONS]"},
      {{"calculate", "--end-lat", "1", "--end-lat=1"},
       "error: the argument '--end-lat <END_LAT>' cannot be used multiple times",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "-t", "a", "--target", "a"},
       "error: the argument '--target <TARGET>' cannot be used multiple times",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "--allow-all-tolls", "--allow-all-tolls"},
       "error: the argument '--allow-all-tolls' cannot be used multiple times",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"calculate", "--allow-all-tolls=true"},
       "error: unexpected value 'true' for '--allow-all-tolls' found; no more were expected",
       "",
       "pathorn calculate [OPTIONS]"},
      {{"help", "route"}, "error: unrecognized subcommand 'route'", "", "pathorn help [COMMAND]"},
      {{"help", "calculate", "analyse"},
       "error: unexpected argument 'analyse' found",
       "",
       "pathorn help [COMMAND]"},
  };
  for (const auto& c : cases) {
    const auto s = stopped(c.words);
    // Builds the full expected text from the case's parts, so the spacing of every line is checked
    // and not just the message.
    std::string expected = c.message + "\n\n";
    if (!c.tip.empty()) expected += "  tip: " + c.tip + "\n\n";
    expected += "Usage: " + c.usage + "\n\nFor more information, try '--help'.\n";
    EXPECT_EQ(s.text, expected) << c.words.front();
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.stream, cli::Stream::Err);
  }
}

// The usage line shows only the last path component of the first word. An empty first word falls
// back to "pathorn".
TEST(Cli, UsageLineShowsTheInvokedFileName) {
  for (const auto& [argv0, name] :
       std::vector<std::pair<std::string, std::string>>{{"/usr/local/bin/route-tool", "route-tool"},
                                                        {"./pathorn", "pathorn"},
                                                        {"pathorn-dev", "pathorn-dev"},
                                                        {"", "pathorn"}}) {
    // cli::parse is called directly here because run always supplies its own program path.
    const auto r = cli::parse(std::vector<std::string>{argv0, "bogus"}, {});
    EXPECT_NE(std::get<cli::Stop>(r).text.find("\nUsage: " + name + " <COMMAND>\n"),
              std::string::npos)
        << argv0;
  }
}

// Per the cases here: without a terminal, only a non-empty CLICOLOR_FORCE other than "0" enables
// colour, and a non-empty NO_COLOR overrides even that. On a terminal, colour needs TERM other
// than "dumb", a CI variable (even an empty one) or CLICOLOR "1". CLICOLOR "0" and TERM "dumb"
// turn it off, and "dumb" wins over CI.
TEST(Cli, ColourRule) {
  struct Case {
    bool terminal;
    cli::ColourEnv env;
    bool colour;
  };
  const Case cases[] = {
      {false, {}, false},
      {true, {}, false},  // a terminal of unknown kind
      {true, {.term = "xterm-256color"}, true},
      {true, {.term = "dumb"}, false},
      {true, {.ci = ""}, true},
      {true, {.term = "dumb", .ci = "true"}, false},
      {true, {.no_color = "1", .term = "xterm"}, false},
      {true, {.no_color = "", .term = "xterm"}, true},
      {true, {.clicolor = "0", .term = "xterm"}, false},
      {true, {.clicolor = "1", .term = "xterm"}, true},
      {false, {.clicolor = "1", .term = "xterm"}, false},
      {false, {.clicolor_force = "1"}, true},
      {false, {.no_color = "1", .clicolor_force = "1"}, false},
      {true, {.clicolor = "1"}, true},  // CLICOLOR vouches for a terminal without TERM
      {true, {.clicolor_force = "0", .term = "dumb"}, false},
      {false, {.clicolor_force = ""}, false},
  };
  // An index loop lets each failure report its case number, which is easier than printing the
  // environment.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cli::colour_enabled(cases[i].terminal, cases[i].env), cases[i].colour)
        << "case " << i;
  }
}

// Colour follows the stream a text is written to: help goes to standard output and errors to
// standard error, so each is coloured only when its own stream allows it.
TEST(Cli, ColourFollowsTheStreamOfTheText) {
  const auto has_escape = [](const cli::Stop& s) {
    return s.text.find('\x1b') != std::string::npos;
  };
  EXPECT_TRUE(has_escape(stopped({"--help"}, {.out = true, .err = false})));
  EXPECT_FALSE(has_escape(stopped({"--help"}, {.out = false, .err = true})));
  EXPECT_TRUE(has_escape(stopped({"bogus"}, {.out = false, .err = true})));
  EXPECT_FALSE(has_escape(stopped({"bogus"}, {.out = true, .err = false})));
  // Escapes do not disturb the column layout: stripped, the coloured help equals the plain one.
  std::string coloured = stopped({"calculate", "--help"}, {.out = true}).text;
  std::string stripped;
  // Each run from an escape byte through the next 'm' is dropped, and everything else is copied as
  // it is.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, stopped({"calculate", "--help"}).text);
}

// Identical strings score 1, and an empty string or strings with no shared characters score 0. The
// two name pairs are checked to four decimals, and "output" against "target" must fall below 0.7.
TEST(Cli, Similarity) {
  EXPECT_DOUBLE_EQ(cli::similarity("target", "target"), 1.0);
  EXPECT_DOUBLE_EQ(cli::similarity("", "target"), 0.0);
  EXPECT_DOUBLE_EQ(cli::similarity("abc", "xyz"), 0.0);
  EXPECT_NEAR(cli::similarity("MARTHA", "MARHTA"), 0.9611, 1e-4);
  EXPECT_NEAR(cli::similarity("DIXON", "DICKSONX"), 0.8133, 1e-4);
  EXPECT_LT(cli::similarity("output", "target"), 0.7);
}

// Targets match by exact, case-sensitive name. A known name whose connection is absent
// ("production" here) gets "not configured", while case variants, the empty string and names with
// a trailing space get the invalid-target message.
TEST(GetDatabaseConnection, ChoosesByExactName) {
  DatabaseConfig db;
  db.master =
      DatabaseConnection{.host = "m", .port = 1, .user = "u", .password = "p", .database = "d"};
  db.local =
      DatabaseConnection{.host = "l", .port = 2, .user = "u", .password = "p", .database = "d"};
  EXPECT_EQ(pathorn::get_database_connection(db, "master").host, "m");
  EXPECT_EQ(pathorn::get_database_connection(db, "local").host, "l");
  struct Case {
    std::string target;
    std::string message;
  };
  const Case failures[] = {
      {"production", "'production' database not configured"},
      {"Master", "Invalid target 'Master'. Use 'master', 'production', or 'local'"},
      {"", "Invalid target ''. Use 'master', 'production', or 'local'"},
      {"local ", "Invalid target 'local '. Use 'master', 'production', or 'local'"},
  };
  for (const auto& f : failures) {
    // Reaching ADD_FAILURE means no exception was thrown for a target that should fail.
    try {
      (void)pathorn::get_database_connection(db, f.target);
      ADD_FAILURE() << f.target;
    } catch (const velorin_routing::util::Error& e) {
      // The error's chain must hold exactly this one message, with no wrapping context.
      EXPECT_EQ(e.chain(), std::vector<std::string>{f.message});
    }
  }
  // The choice reads the config at call time: once production is added it resolves, and once
  // master is reset it throws.
  db.production =
      DatabaseConnection{.host = "p", .port = 3, .user = "u", .password = "p", .database = "d"};
  EXPECT_EQ(pathorn::get_database_connection(db, "production").host, "p");
  db.master.reset();
  EXPECT_THROW((void)pathorn::get_database_connection(db, "master"), velorin_routing::util::Error);
}

}  // namespace
