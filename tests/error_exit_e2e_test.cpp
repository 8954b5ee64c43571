// Every program of the project as a user's shell starts it: an error ends the run with its report
// on standard error, naming the cause, and with the program's status for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using test_support::ProcessResult;
using test_support::RunOptions;
using test_support::TempDir;

std::string tool(const std::string& name) {
  return (std::filesystem::path(PATHORN_TOOLS_DIR) / name).string();
}

// A standard error that is closed, full or no longer read loses the report; the status stays the
// program's own (1 for an error, 2 for a command line it refuses), and nothing is written in its
// place.
TEST(ErrorExitE2e, UnwritableReportKeepsTheStatus) {
  TempDir dir;
  dir.write("config/database.yaml",
            "master:\n  host: 127.0.0.1\n  port: 1\n  user: router\n  password: pw\n"
            "  database: osm\n");
  dir.write("config/navigation.yaml",
            "route:\n  start:\n    latitude: 47.37\n    longitude: 8.54\n"
            "  end:\n    latitude: 46.95\n    longitude: 7.44\n");
  dir.write("config/vehicles/velor_in.yaml", "");
  const std::string missing = "No such file or directory\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;  // how standard error begins when it works
    std::map<std::string, std::optional<std::string>> env = {};
  };
  std::vector<Case> cases = {
      {PATHORN_BIN, {}, 2, "Calculate routes with the PostgreSQL master database"},
      {PATHORN_BIN,
       {"analyse", "--bogus"},
       2,
       "error: unexpected argument '--bogus' found\n\nUsage: pathorn analyse [OPTIONS]\n"},
      {PATHORN_BIN,
       {"calculate-fast", "--graph-file", "missing.bin"},
       1,
       "Error: Failed to open graph file: missing.bin\n\nCaused by:\n    " + missing},
      {PATHORN_CONVERT_BIN,
       {},
       2,
       "osm-convert: an input file is required\nusage: osm-convert INPUT.osm.pbf"},
      {PATHORN_CONVERT_BIN,
       {"/nonexistent.pbf", "--graph", "x.bin"},
       1,
       "Error: Converting /nonexistent.pbf\n\nCaused by:\n    0: Cannot open /nonexistent.pbf\n"
       "    1: " +
           missing},
      {tool("graph-writer"), {}, 2, "usage: graph-writer INPUT OUTPUT"},
      {tool("graph-writer"),
       {"missing.txt", "x.bin"},
       1,
       "graph-writer: Error: cannot read missing.txt\n\nCaused by:\n    " + missing},
      {tool("synthetic-graph"), {}, 2, "usage: synthetic-graph NODES VERSION OUTPUT [SEED]\n"},
      {tool("synthetic-graph"),
       {"100", "7", "/dev/full"},
       1,
       "synthetic-graph: Error: Cannot write /dev/full\n\nCaused by:\n    No space left on "
       "device\n"},
      {tool("graph_fuzz_corpus"), {}, 2, "usage: graph_fuzz_corpus DIR LARGE_DIR\n"},
      {tool("graph_fuzz_corpus"),
       {"/dev/null/corpus", "large"},
       1,
       "graph_fuzz_corpus: Error: filesystem error: cannot create directories: Not a directory "
       "[/dev/null/corpus]\n"},
  };
#ifdef PATHORN_BENCH_DIR
  // A test cluster that does not answer: the benchmarks get as far as their first connection.
  const std::map<std::string, std::optional<std::string>> no_cluster = {
      {"PATHORN_TEST_PG_HOST", "127.0.0.1"},
      {"PATHORN_TEST_PG_PORT", "1"},
      {"PATHORN_TEST_PG_USER", "u"},
      {"PATHORN_TEST_PG_PASSWORD", "p"},
      {"PATHORN_TEST_PG_DB", "d"},
      {"PATHORN_TEST_PG_SUPERUSER", "s"},
      {"PATHORN_TEST_PG_SUPERUSER_PASSWORD", "p"}};
  const auto bench = [](const std::string& name) {
    return (std::filesystem::path(PATHORN_BENCH_DIR) / name).string();
  };
  const std::vector<Case> benchmarks = {
      {bench("router_bench"),
       {"--dump-results", "--nodes=0", "--in-degree=0"},
       1,
       "router_bench: Error: filesystem error: cannot get file size: No such file or directory "
       "[missing.bin]\n",
       {{"PATHORN_BENCH_GRAPHS", "missing.bin"}}},
      {bench("graph_bench"),
       {"--measure-open", "missing.bin"},
       1,
       "graph_bench: Error: Failed to open graph file: missing.bin\n\nCaused by:\n    " + missing},
      {bench("ev_plan_bench"), {}, 2, "usage: ev_plan_bench GRAPH"},
      {bench("ev_plan_bench"),
       {"missing.bin", "x", "8", "47", "8", "60", "40", "5", "0.8"},
       1,
       "Error: START_LAT is not a number: 'x'\n",
       no_cluster},
      {bench("analyse_bench"),
       {"10"},
       1,
       "analyse_bench: Error: test database connection failed: ",
       no_cluster},
  };
  cases.insert(cases.end(), benchmarks.begin(), benchmarks.end());
#endif
  // How standard error is taken away: closed, full, or a pipe whose reader has gone ("|").
  for (const Case& c : cases) {
    for (const std::string redirection : {"", "2>&-", "2>/dev/full", "|"}) {
      SCOPED_TRACE(std::filesystem::path(c.program).filename().string() + " " +
                   (c.args.empty() ? "" : c.args.front()) + " " + redirection);
      RunOptions options;
      options.cwd = dir.path();
      options.env = c.env;
      options.error_unread = redirection == "|";
      const ProcessResult r = test_support::run_redirected(
          c.program, c.args, options.error_unread ? "" : redirection, options);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, "");
      if (redirection.empty()) {
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      } else {
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// A reader that has gone from standard output has seen all it wanted: every program ends with the
// status of what it did, quietly, as `pathorn` does, not killed by SIGPIPE.
TEST(ErrorExitE2e, ReaderGoneFromStandardOutputKeepsTheStatus) {
  TempDir dir;
  dir.write("g.txt", "node 1 47.0 8.0\nnode 2 47.0 8.002\nroad 1 2\n");
  dir.write("corrupt.bin", "not a graph file");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::optional<std::string>> env = {};
  };
  std::vector<Case> cases = {
      {PATHORN_BIN, {"--help"}, 0},
      {PATHORN_CONVERT_BIN, {"--help"}, 0},
      {tool("graph-writer"), {"g.txt", "g.bin"}, 0},
      {tool("synthetic-graph"), {"100", "7", "s.bin"}, 0},
      // Standard output goes first; the error report still reaches standard error.
      {tool("graph-writer"), {"missing.txt", "x.bin"}, 1},
  };
#ifdef PATHORN_BENCH_DIR
  const auto bench = [](const std::string& name) {
    return (std::filesystem::path(PATHORN_BENCH_DIR) / name).string();
  };
  // Prints through the benchmark library's own stream, whose failure leaves no reason behind.
  cases.push_back({bench("router_bench"),
                   {"--nodes=0", "--in-degree=0", "--benchmark_filter=triples/car-fast/medium"},
                   0,
                   {{"PATHORN_BENCH_GRAPHS", "s.bin"}}});
  cases.push_back({bench("router_bench"),
                   {"--dump-results", "--nodes=0", "--in-degree=0"},
                   0,
                   {{"PATHORN_BENCH_GRAPHS", "s.bin"}}});
  cases.push_back({bench("graph_bench"), {"--measure-open", "s.bin"}, 0});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.program).filename().string() + " " + c.args.back());
    RunOptions options;
    options.cwd = dir.path();
    options.env = c.env;
    options.output_unread = true;
    const ProcessResult r = test_support::run_process(c.program, c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The benchmark library puts the machine's description on standard error.
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("Error: cannot read missing.txt"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
