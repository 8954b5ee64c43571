// The built `pathorn`: help, usage errors, log filter and colours, error reports, exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/graph_writer.h"
#include "support/process.h"

using test_support::ProcessResult;
using test_support::run_pathorn;
using test_support::RunOptions;
using test_support::TempDir;

namespace {

// Expected byte for byte: on standard output when help is asked for, and on standard error when no
// command is given.
const std::string kTopHelp =
    "Calculate routes with the PostgreSQL master database and the in-memory graph store\n"
    "\n"
    "Usage: pathorn <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  calculate       Calculate route from config file\n"
    "  calculate-fast  Calculate route using the binary graph file (fast, no database needed)\n"
    "  analyse         Analyze the routing graph to diagnose connectivity issues\n"
    "  help            Print this message or the help of the given command\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// A configuration directory "config" with the master and local targets, and a small graph file
// under the default name.
struct ConfigFixture {
  // Temporary directory used as the working directory of each run through options(), so the
  // default config directory "config" resolves inside it.
  TempDir dir;
  ConfigFixture() {
    dir.write("config/database.yaml",
              "master:\n  host: 127.0.0.1\n  port: 1\n  user: router\n  password: s3cret\n"
              "  database: osm\n"
              "local:\n  host: localhost\n  port: 5433\n  user: router\n  password: pw\n"
              "  database: osm\n");
    // This start point is what appears in "No routable node near start (47.37, 8.54)" when
    // calculate-fast searches the synthetic graph.
    dir.write("config/navigation.yaml",
              "route:\n  start:\n    latitude: 47.37\n    longitude: 8.54\n"
              "  end:\n    latitude: 46.95\n    longitude: 7.44\n");
    dir.write("config/vehicles/velor_in.yaml", "");
    // calculate-fast without -g opens this file and then finds no node near the configured start,
    // which is the error the tests expect.
    test_support::write_synthetic_graph(dir.path() / "routing_graph.bin", 30, 1);
  }
  // A nullopt value leaves the variable unset. LogFilter and LogColours rely on telling this apart
  // from an empty value.
  RunOptions options(std::map<std::string, std::optional<std::string>> env = {}) const {
    RunOptions o;
    o.cwd = dir.path();
    o.env = std::move(env);
    return o;
  }
};

// Log lines with their timestamps replaced by "<ts>", after checking the timestamp's form.
std::string without_timestamps(const std::string& out) {
  // Only stamps in this exact form (six fractional digits, Z suffix) are replaced, so a stamp in
  // any other form survives and fails the comparison.
  static const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  return std::regex_replace(out, ts, "<ts>");
}

TEST(CliE2e, HelpAndNoArguments) {
  // All three spellings print the top-level help on standard output and exit with status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const ProcessResult r = run_pathorn(args);
    EXPECT_EQ(r.status, 0) << args.front();
    EXPECT_EQ(r.out, kTopHelp);
    EXPECT_EQ(r.err, "");
  }
  // With no arguments the help is a usage error: status 2, with the help on standard error
  // instead.
  const ProcessResult none = run_pathorn({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, kTopHelp);

  const ProcessResult command = run_pathorn({"help", "analyse"});
  EXPECT_EQ(command.status, 0);
  // "help analyse" must produce the same text as "analyse --help".
  EXPECT_EQ(command.out, run_pathorn({"analyse", "--help"}).out);
  EXPECT_EQ(
      command.out,
      "Analyze the routing graph to diagnose connectivity issues\n"
      "\n"
      "Usage: pathorn analyse [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --config-dir <CONFIG_DIR>    Path to shared config directory [default: config]\n"
      "  -t, --target <TARGET>            Target database: master or local [default: master]\n"
      "      --bbox-margin <BBOX_MARGIN>  Use bounding box around route (degrees) to limit "
      "data loading. If not specified, analyzes entire database\n"
      "  -o, --output <OUTPUT>            Optional output file path for detailed results "
      "(JSON format)\n"
      "  -h, --help                       Print help\n");
}

TEST(CliE2e, UsageErrors) {
  // A misspelled option yields the full report: the error, a tip naming the near match, the
  // command's usage line and the hint.
  const ProcessResult r = run_pathorn({"calculate", "--tagret", "local"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: unexpected argument '--tagret' found\n"
            "\n"
            "  tip: a similar argument exists: '--target'\n"
            "\n"
            "Usage: pathorn calculate [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Only the first line and the closing hint are checked here. "-3.7" after --start-lon is taken
  // as an option, so the value counts as missing. The max-steps bound is one past the largest
  // value an unsigned 64-bit number holds.
  const Case cases[] = {
      {{"calcualte"}, "error: unrecognized subcommand 'calcualte'"},
      {{"calculate", "--start-lon", "-3.7"},
       "error: a value is required for '--start-lon <START_LON>' but none was supplied"},
      {{"calculate-fast", "--max-steps=-5"},
       "error: invalid value '-5' for '--max-steps <MAX_STEPS>': not an unsigned whole number"},
      {{"calculate-fast", "--max-steps", "1e6"},
       "error: invalid value '1e6' for '--max-steps <MAX_STEPS>': not an unsigned whole number"},
      {{"calculate-fast", "--max-steps", "1.0"},
       "error: invalid value '1.0' for '--max-steps <MAX_STEPS>': not an unsigned whole number"},
      {{"calculate-fast", "--max-steps", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--max-steps <MAX_STEPS>': number too "
       "large (at most 18446744073709551615)"},
      {{"calculate-fast", "--allow-tolls", "de"},
       "error: unexpected argument '--allow-tolls' found"},
      {{"analyse", "--output", "a.json", "-o", "b.json"},
       "error: the argument '--output <OUTPUT>' cannot be used multiple times"},
      {{"calculate", "--start-lat", "north"},
       "error: invalid value 'north' for '--start-lat <START_LAT>': not a decimal number"},
  };
  for (const auto& c : cases) {
    const ProcessResult e = run_pathorn(c.args);
    EXPECT_EQ(e.status, 2) << c.first_line;
    EXPECT_EQ(e.out, "");
    // If no newline is found, find returns npos and substr keeps the whole string.
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.first_line);
    EXPECT_TRUE(e.err.ends_with("\n\nFor more information, try '--help'.\n")) << e.err;
  }
}

// Words of the command line and of the log-filter variable come back in printable form (controls,
// invisible formatting characters and broken bytes as U+FFFD) and, when very long, cut with their
// length; the terminal never receives their escape sequences.
TEST(CliE2e, EchoedWordsArePrintable) {
  // UTF-8 bytes of U+FFFD, which replaces each control character, invisible formatting character
  // or broken byte in echoed words.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> filter;
    std::string first_line;
    int status;
  };
  // ESC and BEL each become one replacement character while the printable text between them stays.
  // The 1000-byte word is cut to 300 bytes plus an ellipsis and its full length. Filter warnings
  // come with status 0 because --help still runs after them.
  const Case cases[] = {
      {{"calculate-fast", "--start-lat=\x1b]0;PWNED\a\x1b[2J1"},
       std::nullopt,
       "error: invalid value '" + r + "]0;PWNED" + r + r +
           "[2J1' for '--start-lat <START_LAT>': not a decimal number",
       2},
      {{"calc\u202Eulate"}, std::nullopt, "error: unrecognized subcommand 'calc" + r + "ulate'", 2},
      {{"help", "\x1b[1manalyse"},
       std::nullopt,
       "error: unrecognized subcommand '" + r + "[1manalyse'",
       2},
      {{"analyse",
        "--\x9b"
        "2J"},
       std::nullopt,
       "error: unexpected argument '--" + r + "2J' found",
       2},
      {{"calculate", "--allow-all-tolls=\x07"},
       std::nullopt,
       "error: unexpected value '" + r + "' for '--allow-all-tolls' found; no more were expected",
       2},
      {{"calculate", "--start-lat", std::string(1000, 'x')},
       std::nullopt,
       "error: invalid value '" + std::string(300, 'x') +
           "\u2026 (cut; 1000 bytes in all)' for '--start-lat <START_LAT>': not a decimal number",
       2},
      {{"--help"},
       "pathorn=\x1b[31m\xff,x=\u2066loud",
       "ignoring `pathorn=" + r + "[31m" + r + "`: not valid UTF-8",
       0},
      {{"--help"},
       "x=\u2066loud",
       "ignoring `x=" + r +
           "loud`: expected one of off, error, warn, info, debug, trace (any case)",
       0},
  };
  for (const auto& c : cases) {
    RunOptions o;
    // PATHORN_LOG is set only for the filter cases; the others run with it unset.
    if (c.filter) o.env["PATHORN_LOG"] = c.filter;
    const ProcessResult p = run_pathorn(c.args, o);
    EXPECT_EQ(p.status, c.status) << c.first_line;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
    // None of the raw bytes may appear anywhere on standard error, not just in the first line.
    for (const char* raw : {"\x1b", "\x07", "\x9b", "\xff", "\u202E", "\u2066"}) {
      EXPECT_EQ(p.err.find(raw), std::string::npos) << p.err;
    }
  }
  // A tip that quotes the next word does so in printable form, too.
  const ProcessResult tip = run_pathorn({"calculate", "--start-lon", "-\x1b[2J3.7"});
  EXPECT_NE(tip.err.find("  tip: to pass '-" + r + "[2J3.7' as a value, use '--start-lon=-" + r +
                         "[2J3.7'\n"),
            std::string::npos)
      << tip.err;
}

// Accepted command lines reach the command, whose configuration step then fails (status 1).
TEST(CliE2e, AcceptedValuesReachTheCommand) {
  const std::vector<std::vector<std::string>> accepted = {
      {"calculate", "--start-lon=-3.7", "--end-lat=-inf", "--bbox-margin", "1e-3"},
      {"calculate", "--avoid-tolls", "at,ch", "--avoid-tolls", "de", "--allow-tolls=,"},
      {"calculate-fast", "--max-steps", "18446744073709551615", "-g", "x.bin"},
      {"analyse", "-tlocal", "--bbox-margin=NaN"},
  };
  for (auto args : accepted) {
    // The path is absolute, so the second lookup tries the same path again; compare the relative
    // "missing", which is also tried as '../../missing'.
    args.push_back("--config-dir=/nonexistent/pathorn-config");
    const ProcessResult r = run_pathorn(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err,
              "Error: Config directory not found: '/nonexistent/pathorn-config' (also tried "
              "'/nonexistent/pathorn-config')\n");
  }
}

TEST(CliE2e, UsageLineNamesTheProgramAsInvoked) {
  TempDir dir;
  const auto link = dir.path() / "route-tool";
  // PATHORN_BIN is made absolute so the link works from inside the temporary directory.
  std::filesystem::create_symlink(std::filesystem::absolute(PATHORN_BIN), link);
  const ProcessResult r = test_support::run_process(link.string(), {"calculate", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\nUsage: route-tool calculate [OPTIONS]\n"), std::string::npos) << r.err;
  // A name is outside text as well.
  const auto odd = dir.path() / "route\x1b[2Jtool";
  std::filesystem::create_symlink(std::filesystem::absolute(PATHORN_BIN), odd);
  const ProcessResult shown = test_support::run_process(odd.string(), {"--help"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("\nUsage: route\xEF\xBF\xBD[2Jtool <COMMAND>\n"), std::string::npos)
      << shown.out;
}

TEST(CliE2e, CommandErrorsAndTargetChoice) {
  const ConfigFixture fx;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool prefix_only = false;  // the rest is the database client's own message
  };
  const Case cases[] = {
      {{"calculate"},
       "Error: Failed to connect to database at 127.0.0.1:1\n\nCaused by:\n    ",
       true},
      {{"analyse", "-t", "local"},
       "Error: Failed to connect to database at localhost:5433\n\nCaused by:\n    ",
       true},
      {{"calculate", "--target", "production"}, "Error: 'production' database not configured\n"},
      {{"analyse", "--target=Master"},
       "Error: Invalid target 'Master'. Use 'master', 'production', or 'local'\n"},
      {{"analyse", "--target=" + std::string(400, 'x') + "\u202E"},
       "Error: Invalid target '" + std::string(300, 'x') +
           "\u2026 (cut; 403 bytes in all)'. Use 'master', 'production', or 'local'\n"},
      // calculate-fast needs a target only for addresses given on the command line.
      {{"calculate-fast", "-t", "nowhere"}, "Error: No routable node near start (47.37, 8.54)\n"},
      {{"calculate-fast", "-t", "nowhere", "--end-address", "Bern"},
       "Error: Invalid target 'nowhere'. Use 'master', 'production', or 'local'\n"},
      {{"calculate-fast", "--start-address", "Zurich"},
       "Error: Failed to connect to database at 127.0.0.1:1\n\nCaused by:\n    ",
       true},
      {{"calculate", "--config-dir", "missing"},
       "Error: Config directory not found: 'missing' (also tried '../../missing')\n"},
      {{"calculate-fast", "--config-dir", "missing", "-g", "missing.bin"},
       "Error: Config directory not found: 'missing' (also tried '../../missing')\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_pathorn(c.args, fx.options());
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.out, "");
    if (c.prefix_only) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The password of the configured target never shows.
  for (const auto& c : cases) {
    // Repeating every case at trace level makes sure no log line reveals the password either.
    const ProcessResult r = run_pathorn(c.args, fx.options({{"PATHORN_LOG", "trace"}}));
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
  }
}

// calculate-fast opens the graph file after the configuration and before any target choice.
TEST(CliE2e, CalculateFastOpensTheGraphFile) {
  const ConfigFixture fx;
  const ProcessResult r = run_pathorn(
      {"calculate-fast", "-g", "absent.bin", "-t", "nowhere", "--start-address", "Zurich"},
      fx.options({{"PATHORN_LOG", "pathorn"}, {"NO_COLOR", "1"}}));
  EXPECT_EQ(r.status, 1);
  // The only output is the log of opening the graph file, and the error names that file rather
  // than the target, showing the file is opened before any target is chosen.
  EXPECT_EQ(without_timestamps(r.out), "<ts>  INFO pathorn: Opening graph file: absent.bin\n");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("absent.bin"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Invalid target"), std::string::npos) << r.err;
}

TEST(CliE2e, ErrorReportWithACause) {
  const ConfigFixture fx;
  // Without database.yaml the configuration read fails with one cause from the file system.
  std::filesystem::remove(fx.dir.path() / "config/database.yaml");
  const ProcessResult r = run_pathorn({"analyse"}, fx.options());
  EXPECT_EQ(r.status, 1);
  const std::string head = "Error: Failed to read config/database.yaml\n\nCaused by:\n    ";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  const std::string cause = r.err.substr(head.size());
  // One cause: a single indented line, no numbering.
  EXPECT_FALSE(cause.empty());
  // The cause is one line: its only newline is the final character.
  EXPECT_EQ(cause.find('\n'), cause.size() - 1) << r.err;
  EXPECT_FALSE(cause.starts_with("0: "));
}

TEST(CliE2e, LogFilter) {
  const ConfigFixture fx;
  const std::string both =
      "<ts>  INFO pathorn: Loading configuration from config\n"
      "<ts>  INFO pathorn: Connecting to master database...\n";
  const std::string invalid_level =
      "ignoring `pathorn=verbose`: expected one of off, error, warn, info, debug, trace (any "
      "case)\n";
  // The configured target does not answer: the report is the connection error.
  const std::string report = "Error: Failed to connect to database at 127.0.0.1:1\n\nCaused by:\n";
  struct Case {
    std::optional<std::string> filter;
    std::string out;
    std::string err_before_report;
  };
  // Levels match in any case while target names do not ("Pathorn=info" shows nothing). The more
  // specific directive wins in both directions, empty entries are ignored, and a directive for a
  // sub-target does not enable lines of target pathorn. An invalid directive is reported and
  // skipped, while the others still apply.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"", "", ""},
      {"info", both, ""},
      {"INFO", both, ""},
      {"warn", "", ""},
      {"warn,pathorn=info", both, ""},
      {"pathorn", both, ""},
      {"pathorn=warn", "", ""},
      {"info,pathorn=off", "", ""},
      {"off,pathorn=debug", both, ""},
      {"pathorn::analysis=info", "", ""},
      {"velorin_routing=trace", "", ""},
      {"Pathorn=info", "", ""},
      {",,info,", both, ""},
      {"pathorn=verbose", "", invalid_level},
      {"pathorn=verbose,info", both, invalid_level},
  };
  for (const auto& c : cases) {
    const ProcessResult r =
        run_pathorn({"calculate"}, fx.options({{"PATHORN_LOG", c.filter}, {"NO_COLOR", "1"}}));
    const std::string name = c.filter.value_or("(unset)");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(without_timestamps(r.out), c.out) << name;
    // The filter warning, when there is one, comes before the error report on standard error.
    EXPECT_TRUE(r.err.starts_with(c.err_before_report + report)) << name << r.err;
  }
}

TEST(CliE2e, LogColours) {
  const ConfigFixture fx;
  const std::string plain = "<ts>  INFO pathorn: Loading configuration from config\n";
  const std::string coloured =
      "\x1b[2m<ts>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mpathorn\x1b[0m\x1b[2m:\x1b[0m Loading "
      "configuration from config\n";
  struct Case {
    std::optional<std::string> no_color;
    std::string line;
  };
  // An empty NO_COLOR behaves like an unset one, and log lines are coloured even though standard
  // output is a pipe here.
  for (const auto& c : {Case{"1", plain}, Case{"", coloured}, Case{std::nullopt, coloured}}) {
    const ProcessResult r = run_pathorn(
        {"analyse"}, fx.options({{"PATHORN_LOG", "pathorn"}, {"NO_COLOR", c.no_color}}));
    const std::string out = without_timestamps(r.out);
    // Only the first log line is compared, since later lines depend on the failed connection.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line) << c.no_color.value_or("(unset)");
  }
}

TEST(CliE2e, ParserColours) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  };
  // On these pipes the parser colours only under CLICOLOR_FORCE=1, and NO_COLOR overrides that;
  // CLICOLOR with a TERM does not switch colour on.
  const Case cases[] = {
      {{}, false},  // the test's pipes are no terminal
      {{{"CLICOLOR_FORCE", "1"}}, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
      {{{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, false},
      {{{"CLICOLOR", "1"}, {"TERM", "xterm"}, {"CI", "1"}}, false},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.env = c.env;
    const ProcessResult err = run_pathorn({"analyse", "--bogus"}, o);
    const ProcessResult out = run_pathorn({"--help"}, o);
    // Any ESC byte counts as colour, both in usage errors and in help output.
    EXPECT_EQ(err.err.find('\x1b') != std::string::npos, c.colour) << err.err;
    EXPECT_EQ(out.out.find('\x1b') != std::string::npos, c.colour) << out.out;
  }
}

// A closed standard stream keeps its meaning: a closed standard output fails every run that writes
// to it, naming it; a closed standard error loses the report but never the failing status; nothing
// reads standard input.
TEST(CliE2e, ClosedStandardStreams) {
  const ConfigFixture fx;
  const std::string unwritten =
      "Error: Failed to write to standard output\n\nCaused by:\n    Bad file descriptor\n";
  struct Case {
    std::vector<std::string> args;
    std::string redirection;
    int status;
    std::string out;
    std::string err;
  };
  // A closed standard output fails --help with status 1. calculate-fast and usage errors write
  // nothing there, so they keep their own status and report. A closed standard input changes
  // nothing for --help.
  const Case cases[] = {
      {{"--help"}, ">&-", 1, "", unwritten},
      {{"calculate-fast"}, ">&-", 1, "", "Error: No routable node near start (47.37, 8.54)\n"},
      {{"analyse", "--bogus"},
       ">&-",
       2,
       "",
       "error: unexpected argument '--bogus' found\n\nUsage: pathorn analyse [OPTIONS]\n\nFor "
       "more information, try '--help'.\n"},
      {{"calculate-fast"}, "2>&-", 1, "", ""},
      {{"analyse", "--bogus"}, "2>&-", 2, "", ""},
      {{"--help"}, "<&-", 0, kTopHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.redirection);
    const ProcessResult r = test_support::run_redirected(PATHORN_BIN, c.args, c.redirection,
                                                         fx.options({{"PATHORN_LOG", "off"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A reader that has gone away makes writes fail; the process still ends with its own status.
TEST(CliE2e, ClosedOutputPipe) {
  const ConfigFixture fx;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const auto& c : {Case{{"--help"}, 0}, Case{{"calculate"}, 1}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is closed before the fork, so every write by the child to the pipe fails.
    close(fds[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // With the default disposition a write to the pipe raises SIGPIPE, which would kill the
      // child; the WIFEXITED check below requires a normal exit with the expected status instead.
      signal(SIGPIPE, SIG_DFL);  // as a shell would start it
      dup2(fds[1], 1);
      // Standard error goes to /dev/null so reports do not mix into the test's own output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // 126 and 127 mark setup or exec failures in the child and differ from the statuses the
      // program is expected to return.
      if (chdir(fx.dir.path().c_str()) != 0) _exit(126);
      // Info logging makes calculate write log lines to the broken pipe before its connection
      // fails.
      setenv("PATHORN_LOG", "info", 1);
      std::vector<char*> argv{const_cast<char*>(PATHORN_BIN)};
      for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(PATHORN_BIN, argv.data());
      _exit(127);
    }
    // The parent drops its copy of the write end, so only the child holds the pipe open.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here and reports which signal ended it.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
