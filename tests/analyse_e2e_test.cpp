// `pathorn analyse` end to end on small road networks in the test database: the report with and
// without a box, the coordinate check, the JSON report, the empty-list errors and a failed write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/document_output.h"
#include "support/golden.h"
#include "support/pg_test_db.h"
#include "support/process.h"

namespace {

using test_support::ProcessResult;
using test_support::TempDir;

// Runs `pathorn analyse` as a child process against a PostgreSQL test database holding small road
// networks, and compares its exit status, standard error, log lines, console report and JSON
// report with expected text. Each test fills the database first, then writes a configuration
// directory into the fixture's temporary directory, then runs the tool there, so the report file
// it names can be read back from that directory. The tool loads nodes and edges from the whole
// database, or with `--bbox-margin` only from a box around the navigation file's start and end
// points. `without_timestamps` and `section` cut the output down to the parts a test compares.
std::string node_rows(std::initializer_list<std::tuple<int, double, double>> nodes) {
  std::string out;
  for (const auto& [id, lat, lon] : nodes) {
    if (!out.empty()) out += ", ";
    out +=
        fmt::format("({0}, {1:.17g}, {2:.17g}, ST_SetSRID(ST_MakePoint({2:.17g}, {1:.17g}), 4326))",
                    id, lat, lon);
  }
  return out;
}

// Street A: 1 - 2 - 3 - 4 - 5 with a two-way pair 1-2, a one-way 2 -> 3, a self-loop at 4 (its
// fifth edge end) and node 5 that only receives. Street B: 10 - 11 - 12, whose last edge leads to
// node 999 that the nodes table lacks. Node 6 inside the route's box has its only edge to node 20
// far outside it, so the box cuts that edge.
void fill_town(const test_support::PgTestDatabase& db) {
  // Way 100 (nodes 1, 2, 3) and way 101 (nodes 3, 4, 5) share node 3, which gives the one
  // intersection. Way 102 (10, 11, 12) shares no node, so 1 of the 3 ways has no connection
  // (33.3%). Node 20 lies at longitude 8.5, outside every box the tests use.
  db.exec({"INSERT INTO nodes VALUES " + node_rows({{1, 47.000, 8.000},
                                                    {2, 47.000, 8.001},
                                                    {3, 47.000, 8.002},
                                                    {4, 47.001, 8.002},
                                                    {5, 47.001, 8.001},
                                                    {6, 47.005, 8.004},
                                                    {10, 47.010, 8.000},
                                                    {11, 47.010, 8.001},
                                                    {12, 47.010, 8.002},
                                                    {20, 47.005, 8.500}}),
           "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES "
           "(1, 2, 76), (2, 1, 76), (2, 3, 76), (3, 4, 111), (4, 3, 111), (4, 4, 5), (4, 5, 76), "
           "(3, 5, 134), (10, 11, 76), (11, 10, 76), (11, 12, 76), (12, 999, 50), (6, 20, 37000)",
           "INSERT INTO road_segments VALUES "
           "(100, ST_GeomFromText('LINESTRING(8.000 47.000, 8.001 47.000, 8.002 47.000)', 4326)), "
           "(101, ST_GeomFromText('LINESTRING(8.002 47.000, 8.002 47.001, 8.001 47.001)', 4326)), "
           "(102, ST_GeomFromText('LINESTRING(8.000 47.010, 8.001 47.010, 8.002 47.010)', 4326))",
           "INSERT INTO way_nodes VALUES (100, 1), (100, 2), (100, 3), (101, 3), (101, 4), "
           "(101, 5), (102, 10), (102, 11), (102, 12)"});
}

// Each test gets its own temporary directory, and through `db()` and `settings()` the database
// that PgTest provides.
class AnalyseE2e : public test_support::PgTest {
 protected:
  // Holds the configuration directories and any report file a run writes, since `run` starts the
  // tool in this directory.
  TempDir dir;

  // A configuration directory whose master target is this test's database.
  void config(const std::string& name, double start_lat, double start_lon, double end_lat,
              double end_lon, const std::string& start_lat_text = "") {
    dir.write(name + "/database.yaml", db().master_yaml());
    // A non-empty `start_lat_text` goes into the YAML as it stands, so a test can write a literal
    // such as ".nan" or "-.inf" where a formatted number would otherwise go.
    dir.write(name + "/navigation.yaml",
              fmt::format("route:\n  start:\n    latitude: {}\n    longitude: {}\n"
                          "  end:\n    latitude: {}\n    longitude: {}\n",
                          start_lat_text.empty() ? fmt::format("{}", start_lat) : start_lat_text,
                          start_lon, end_lat, end_lon));
    dir.write(name + "/vehicles/velor_in.yaml", "");
  }

  // The town in `fresh` after the statements `setup`, behind the configuration "config".
  void use_changed_town(const test_support::PgTestDatabase& fresh,
                        const std::vector<std::string>& setup) {
    // The town goes in first so that the `setup` statements can change, extend or drop its rows
    // and tables.
    fill_town(fresh);
    for (const std::string& statement : setup) fresh.exec({statement});
    // Only the configuration "config" is written, and `fresh`'s master replaces the test's own
    // database. The points at 47, 8 are never checked, because the callers pass no `--bbox-margin`
    // and so get no coordinate check.
    dir.write("config/database.yaml", fresh.master_yaml());
    dir.write("config/navigation.yaml",
              "route:\n  start:\n    latitude: 47\n    longitude: 8\n"
              "  end:\n    latitude: 47\n    longitude: 8\n");
    dir.write("config/vehicles/velor_in.yaml", "");
  }

  ProcessResult run(std::vector<std::string> args, const std::string& log = "") const {
    // Callers pass only the options of the subcommand.
    args.insert(args.begin(), "analyse");
    return test_support::run_pathorn(args, test_support::plain_in(dir.path(), log));
  }
};

std::string without_timestamps(const std::string& out) {
  // Log lines begin with a UTC timestamp with six fractional digits. Replacing each with "<ts>"
  // makes whole outputs comparable.
  static const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  return std::regex_replace(out, ts, "<ts>");
}

std::string section(const std::string& report, const std::string& title) {
  // The title must be preceded by a newline, which also matches an indented title such as "  Top 5
  // largest components:" because its own line begins after "\n".
  const auto at = report.find("\n" + title + "\n");
  if (at == std::string::npos) return "";
  const auto end = report.find("\n\n", at + 1);
  // The length `end - at` ends the cut at the first newline of the blank-line pair, so the section
  // keeps its last line's "\n" and drops the blank line. Without a blank line after it, the rest
  // of the report is returned.
  return report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

// Start 29.9 m south of node 1, end on node 10: the two lie in different components. The box
// drops the edges to node 20 and to node 999, which leaves node 6 isolated.
TEST_F(AnalyseE2e, BoxReportAndJsonDocument) {
  fill_town(db());
  // A margin of 0.005 around (46.999731, 8.0) and (47.010, 8.0) gives latitudes 46.994731 to
  // 47.015 and longitudes 7.995 to 8.005. That holds nine nodes (node 20 is outside) and 11 of the
  // 13 edges.
  config("config", 46.999731, 8.0, 47.010, 8.0);
  const ProcessResult r =
      run({"--bbox-margin", "0.005", "--output", "report.json"}, "pathorn=info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Worked counts: 11 edges give 22 edge ends over 9 nodes, which is 2.44. Node 4 has five ends
  // (3-4 both ways, the self-loop twice, 4-5). Node 12 keeps one end, and node 6 none. The pairs
  // 1-2, 3-4 and 10-11 with the self-loop make 7 bidirectional edges. The other 4 are one-way:
  // 2->3, 3->5, 4->5, 11->12. The coordinate section numbers components from 0 and the top-five
  // list from 1.
  EXPECT_EQ(without_timestamps(r.out),
            "<ts>  INFO pathorn: Loading configuration from config\n"
            "<ts>  INFO pathorn: Connecting to master database...\n"
            "<ts>  INFO pathorn::analysis: Starting graph analysis...\n"
            "<ts>  INFO pathorn::analysis: Loading nodes and edges from database...\n"
            "<ts>  INFO pathorn::analysis: Loaded 9 nodes and 11 edges\n"
            "<ts>  INFO pathorn::analysis: Building analysis graph...\n"
            "<ts>  INFO pathorn::analysis: Calculating graph statistics...\n"
            "<ts>  INFO pathorn::analysis: Finding connected components...\n"
            "<ts>  INFO pathorn::analysis: Loading way statistics...\n"
            "<ts>  INFO pathorn::analysis: Loading one-way road statistics...\n"
            "<ts>  INFO pathorn::analysis: Loading intersection nodes...\n"
            "<ts>  INFO pathorn::analysis: Analyzing coordinates...\n"
            "\n=== Graph Analysis Results ===\n\n"
            "Graph Statistics:\n"
            "  Total nodes: 9\n"
            "  Total edges: 11\n"
            "  Average node degree: 2.44\n"
            "  Isolated nodes (degree 0): 1 (11.1%)\n"
            "  Dead ends (degree 1): 1 (11.1%)\n"
            "  Highly connected nodes (degree > 4): 1 (11.1%)\n"
            "\nConnected Components:\n"
            "  Total components: 3\n"
            "  Largest component: 5 nodes (55.6%)\n"
            "  Isolated components (< 10 nodes): 3\n"
            "\n  Top 5 largest components:\n"
            "    Component 1: 5 nodes (55.6%)\n"
            "    Component 2: 3 nodes (33.3%)\n"
            "    Component 3: 1 nodes (11.1%)\n"
            "\nWay Connectivity:\n"
            "  Total ways/road segments: 3\n"
            "  Average nodes per way: 3.0\n"
            "  Ways with no connections: 1 (33.3%)\n"
            "\nOne-way Roads:\n"
            "  One-way edges: 4 (36.4%)\n"
            "  Bidirectional edges: 7 (63.6%)\n"
            "\nIntersections:\n"
            "  Nodes shared by multiple ways: 1\n"
            "\nCoordinate Analysis:\n"
            "  Start point nodes found: 1\n"
            "  End point nodes found: 1\n"
            "  Start point component: Component 0 (5 nodes)\n"
            "  End point component: Component 1 (3 nodes)\n"
            "  Start and end points are in DIFFERENT components (route NOT possible)\n"
            "\nIssues Found:\n"
            "  Graph has 3 disconnected components\n"
            "  1 isolated nodes (degree 0)\n"
            "  1 ways are not connected to other ways (33.3%)\n"
            "  Start and end points are in different components - route calculation will fail\n"
            "\nRecommendations:\n"
            "  - Check for missing road segments that should connect components\n"
            "  - Verify OSM data completeness in the area\n"
            "  - Review ways with no connections - they may be isolated or need additional "
            "segments\n"
            "  - Start and end points are disconnected - try different coordinates or check data "
            "coverage\n"
            "<ts>  INFO pathorn: Detailed results saved to report.json\n");
  // The JSON document is compared with a stored file instead of inline text.
  EXPECT_TRUE(test_support::matches_golden(PATHORN_GOLDEN_DIR "/analyse_report.json",
                                           test_support::read_file(dir.path() / "report.json")));
}

// The whole database: node 999 (named only by an edge) joins street B, node 20 joins node 6, and
// there is no coordinate check.
TEST_F(AnalyseE2e, WholeDatabase) {
  fill_town(db());
  config("config", 46.999731, 8.0, 47.010, 8.0);
  // Only the analysis logger is at info level, so the lines before the load are missing and the
  // checks below search the output instead of comparing it whole.
  const ProcessResult r = run({}, "pathorn::analysis=info");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = without_timestamps(r.out);
  EXPECT_NE(out.find("Loaded 10 nodes and 13 edges\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Analyzing coordinates"), std::string::npos);
  // Without a box all 13 edges count: 26 ends over the 10 loaded nodes gives 2.60. The three dead
  // ends are nodes 6, 20 and 999.
  EXPECT_EQ(section(out, "Graph Statistics:"),
            "Graph Statistics:\n"
            "  Total nodes: 10\n"
            "  Total edges: 13\n"
            "  Average node degree: 2.60\n"
            "  Isolated nodes (degree 0): 0 (0.0%)\n"
            "  Dead ends (degree 1): 3 (30.0%)\n"
            "  Highly connected nodes (degree > 4): 1 (10.0%)\n");
  // The percentages divide by the 10 loaded nodes although node 999 also lies in a component: 5, 4
  // and 2 nodes give 50%, 40% and 20%.
  EXPECT_NE(out.find("  Total components: 3\n"
                     "  Largest component: 5 nodes (50.0%)\n"
                     "  Isolated components (< 10 nodes): 3\n"
                     "\n  Top 5 largest components:\n"
                     "    Component 1: 5 nodes (50.0%)\n"
                     "    Component 2: 4 nodes (40.0%)\n"
                     "    Component 3: 2 nodes (20.0%)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Coordinate Analysis:"), std::string::npos);
}

TEST_F(AnalyseE2e, CoordinateCheck) {
  fill_town(db());
  struct Case {
    const char* name;
    double start_lat, start_lon, end_lat, end_lon;
    std::vector<std::string> setup;  // statements run before
    std::string section;             // empty: no coordinate section
  };
  // These cases share one database. The last case's setup statements stay in force, so it must
  // remain last or it would break the cases after it.
  const Case cases[] = {
      {"end 40 m from node 10",
       46.999731,
       8.0,
       47.01036,
       8.0,
       {},
       "Coordinate Analysis:\n"
       "  Start point nodes found: 1\n"
       "  End point nodes found: 0\n"
       "  Start point component: Component 0 (5 nodes)\n"
       "  End point component: Not found in any component\n"
       "  Start and end points are in DIFFERENT components (route NOT possible)\n"},
      {"both on street A",
       47.0,
       8.002,
       47.001,
       8.001,
       {},
       "Coordinate Analysis:\n"
       "  Start point nodes found: 1\n"
       "  End point nodes found: 1\n"
       "  Start point component: Component 0 (5 nodes)\n"
       "  End point component: Component 0 (5 nodes)\n"
       "  Start and end points are in the same component (route should be possible)\n"},
      // The query near a point fails (a function of the role's own schema, which comes before
      // PostGIS's in the search path, stands in for the distance); the check is dropped without
      // an error.
      {"failing query",
       47.0,
       8.002,
       47.001,
       8.001,
       {"CREATE SCHEMA " + settings().user,
        "CREATE FUNCTION " + settings().user +
            ".st_distance(geography, geography) RETURNS double precision LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'broken'; END $$"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& statement : c.setup) db().exec({statement});
    config("config", c.start_lat, c.start_lon, c.end_lat, c.end_lon);
    const ProcessResult r = run({"--bbox-margin", "0.02", "--output", "report.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(section(r.out, "Coordinate Analysis:"), c.section) << r.out;
    const std::string json = test_support::read_file(dir.path() / "report.json");
    // The JSON holds "coordinate_analysis": null exactly when the console report has no coordinate
    // section.
    EXPECT_EQ(json.find("\"coordinate_analysis\": null") != std::string::npos, c.section.empty());
  }
}

// Values that would go into a statement are checked first: the run ends before any load.
TEST_F(AnalyseE2e, MeaninglessNavigationPointsAndMarginsAreRefused) {
  fill_town(db());
  struct Case {
    const char* name;
    std::string start_lat;
    double end_lon;
    std::vector<std::string> args;
    std::string err;  // empty: the analysis runs
  };
  // Each case's error is the tool's whole standard error, and a case with an error must exit with
  // status 1 without starting the analysis.
  const std::string lat_rule = ": it must be a number from -90 to 90\n";
  const Case cases[] = {
      {"start latitude not a number",
       ".nan",
       8.0,
       {"--bbox-margin", "0.02"},
       "Error: Invalid start latitude NaN from config/navigation.yaml" + lat_rule},
      {"start latitude infinite",
       "-.inf",
       8.0,
       {"--bbox-margin", "0.02"},
       "Error: Invalid start latitude -inf from config/navigation.yaml" + lat_rule},
      {"end longitude beyond 180",
       "47",
       200.0,
       {"--bbox-margin", "0.02"},
       "Error: Invalid end longitude 200 from config/navigation.yaml: it must be a number from "
       "-180 to 180\n"},
      {"negative margin",
       "47",
       8.0,
       {"--bbox-margin=-1"},
       "Error: Invalid bounding-box margin -1 from --bbox-margin: it must be a finite number of "
       "at least 0\n"},
      {"margin not a number",
       "47",
       8.0,
       {"--bbox-margin", "nan"},
       "Error: Invalid bounding-box margin NaN from --bbox-margin: it must be a finite number of "
       "at least 0\n"},
      // Without a margin the navigation file's points go into no statement.
      {"no margin", ".nan", 200.0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start latitude 0.0 given here is ignored, because the case's `start_lat` text replaces
    // it in the YAML.
    config("config", 0.0, 8.0, 47.0, c.end_lon, c.start_lat);
    const ProcessResult r = run(c.args, "pathorn=info,pathorn::analysis=info");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    // "Starting graph analysis" appears only in the runs that were not refused, which shows that a
    // refusal comes before any load.
    EXPECT_EQ(r.out.find("Starting graph analysis") == std::string::npos, !c.err.empty()) << r.out;
  }
}

// Nodes near the start lie in both components; the one near the end only in the smaller. The
// start reports the larger, and the shared smaller one makes the points "the same component".
TEST_F(AnalyseE2e, CoordinateSetsAcrossComponents) {
  db().exec({"INSERT INTO nodes VALUES " + node_rows({{1, 46.0, 9.000},
                                                      {2, 46.0, 9.001},
                                                      {3, 46.0, 9.002},
                                                      {4, 46.0, 9.003},
                                                      {10, 46.0001, 9.0},
                                                      {11, 46.0001, 9.010}}),
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES "
             "(1, 2, 76), (2, 3, 76), (3, 4, 76), (10, 11, 760)"});
  // The start lies on node 1 and 0.0001 degrees (about 11 m) from node 10. Node 2 is 0.001 degrees
  // of longitude away (about 77 m), so two start nodes are found. The end lies only on node 11.
  config("config", 46.0, 9.0, 46.0001, 9.010);
  const ProcessResult r = run({"--bbox-margin", "0.01"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(section(r.out, "Coordinate Analysis:"),
            "Coordinate Analysis:\n"
            "  Start point nodes found: 2\n"
            "  End point nodes found: 1\n"
            "  Start point component: Component 0 (4 nodes)\n"
            "  End point component: Component 1 (2 nodes)\n"
            "  Start and end points are in the same component (route should be possible)\n");
}

// Two streets of three nodes, 11 m apart: exactly two components, equally large. Each point lies
// nearer to the second street's node, but has nodes of both streets within 30 m; the first
// component of the sorted list that holds one is the one reported.
TEST_F(AnalyseE2e, TwoComponentsWithBothPointsNearEach) {
  db().exec({"INSERT INTO nodes VALUES " + node_rows({{1, 46.0, 9.000},
                                                      {2, 46.0, 9.005},
                                                      {3, 46.0, 9.010},
                                                      {11, 46.0001, 9.000},
                                                      {12, 46.0001, 9.005},
                                                      {13, 46.0001, 9.010}}),
             "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES "
             "(1, 2, 380), (2, 1, 380), (2, 3, 380), (3, 2, 380), "
             "(11, 12, 380), (12, 11, 380), (12, 13, 380), (13, 12, 380)"});
  // The start is 0.00008 degrees (about 9 m) from node 1 and 0.00002 degrees (about 2 m) from node
  // 11, so both streets' nodes are within 30 m. The end mirrors this at nodes 3 and 13.
  config("config", 46.00008, 9.0, 46.00008, 9.01);
  const ProcessResult r = run({"--bbox-margin", "0.01"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto from = r.out.find("\nConnected Components:\n");
  const auto to = r.out.find("\nWay Connectivity:\n");
  ASSERT_NE(from, std::string::npos) << r.out;
  ASSERT_NE(to, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(from, to - from),
            "\nConnected Components:\n"
            "  Total components: 2\n"
            "  Largest component: 3 nodes (50.0%)\n"
            "  Isolated components (< 10 nodes): 2\n"
            "\n  Top 5 largest components:\n"
            "    Component 1: 3 nodes (50.0%)\n"
            "    Component 2: 3 nodes (50.0%)\n");
  EXPECT_EQ(section(r.out, "Coordinate Analysis:"),
            "Coordinate Analysis:\n"
            "  Start point nodes found: 2\n"
            "  End point nodes found: 2\n"
            "  Start point component: Component 0 (3 nodes)\n"
            "  End point component: Component 0 (3 nodes)\n"
            "  Start and end points are in the same component (route should be possible)\n");
  const auto issues = r.out.find("\nIssues Found:\n");
  ASSERT_NE(issues, std::string::npos) << r.out;
  // Comparing to the end of the output shows that no other issue or recommendation is reported:
  // without road_segments and way_nodes rows there are no unconnected ways, and both points share
  // a component.
  EXPECT_EQ(r.out.substr(issues),
            "\nIssues Found:\n"
            "  Graph has 2 disconnected components\n"
            "\nRecommendations:\n"
            "  - Check for missing road segments that should connect components\n"
            "  - Verify OSM data completeness in the area\n");
}

TEST_F(AnalyseE2e, EmptyListsAndFailedWrite) {
  fill_town(db());
  struct Case {
    const char* name;
    double lat, lon, margin;
    std::vector<std::string> args;
    std::string err;
    bool report;  // the console report comes before the error
  };
  // No case writes a report: every one exits with status 1, and none logs a "saved" line.
  const Case cases[] = {
      {"no nodes",
       10.0,
       10.0,
       0.01,
       {},
       "Error: No nodes found in the specified area. Try increasing --bbox-margin or check if "
       "data is imported.\n",
       false},
      // Node 6 alone: its one edge leaves the box.
      {"no edges",
       47.005,
       8.004,
       0.0001,
       {},
       "Error: No edges found in the specified area. Try increasing --bbox-margin or check that "
       "the routing_edges table has been filled by the road-network import.\n",
       false},
      {"output in a missing directory",
       47.0,
       8.0,
       0.01,
       {"-o", "missing/report.json"},
       "Error: Failed to create output file: missing/report.json\n\nCaused by:\n    No such file "
       "or directory\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config("config", c.lat, c.lon, c.lat, c.lon);
    // The margin is formatted with the shortest form, for example "0.01" and "0.0001", and the
    // case's own options follow it.
    std::vector<std::string> args = {"--bbox-margin", fmt::format("{}", c.margin)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(args, "pathorn=info");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("=== Graph Analysis Results ===") != std::string::npos, c.report);
    EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
  }
}

TEST_F(AnalyseE2e, DocumentThroughStandardOutput) {
  fill_town(db());
  config("config", 46.999731, 8.0, 47.010, 8.0);
  // The same town and points as BoxReportAndJsonDocument are used, without `--output`.
  test_support::expect_document_through_standard_output(
      {"analyse", "--bbox-margin", "0.005"}, test_support::plain_in(dir.path(), "pathorn=info"));
}

// A failure of a statistics statement ends the run at its own step, with its context, before any
// report. Node 30 lies on two ways but on no edge, so only the intersection statement reads its
// NULL latitude.
TEST_F(AnalyseE2e, StatisticsFailuresEndTheRunAtTheirStep) {
  struct Case {
    std::vector<std::string> setup;
    std::string err;
    std::string last_step;
    std::string next_step;
  };
  const Case cases[] = {
      {{"DROP TABLE road_segments"},
       "Error: Failed to query way statistics\n",
       "Loading way statistics...",
       "Loading one-way road statistics..."},
      {{"INSERT INTO nodes VALUES (30, NULL, 8.0, NULL)",
        "INSERT INTO way_nodes VALUES (100, 30), (102, 30)"},
       "Error: Failed to query intersection nodes\n\nCaused by:\n    error retrieving column 2: "
       "lat: "
       "unexpected NULL value\n",
       "Loading intersection nodes...",
       "=== Graph Analysis Results ==="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.back());
    // Each case gets its own database, because its setup drops a table or adds broken rows that
    // would disturb the other cases and tests.
    test_support::PgTestDatabase fresh(settings());
    // Node 30's NULL latitude sits only in the intersection query's rows, so every step before
    // that query succeeds.
    use_changed_town(fresh, c.setup);
    const ProcessResult r = run({}, "pathorn::analysis=info");
    EXPECT_EQ(r.status, 1);
    // Only a prefix is compared: the way-statistics failure's further "Caused by" text is left
    // unchecked.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_NE(r.out.find(c.last_step), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.next_step), std::string::npos) << r.out;
  }
}

// A failed edge load ends the run after the nodes' lines, with its context; a failed node load
// ends it before the edges are asked for.
TEST_F(AnalyseE2e, LoadFailuresEndTheRunAtTheLoad) {
  const std::string bad_edge = "UPDATE routing_edges SET distance_m = NULL WHERE from_node = 2";
  // `bad_edge` nulls the distance of the edges 2->1 and 2->3. The second case adds a NULL latitude
  // for node 3, so the node load fails before the edges are read.
  const std::string bad_node = "UPDATE nodes SET lat = NULL WHERE id = 3";
  struct Case {
    std::vector<std::string> setup;
    std::string err;
    bool nodes_loaded;
  };
  const Case cases[] = {
      {{bad_edge},
       "Error: Failed to query routing edges\n\nCaused by:\n    error retrieving column 3: "
       "distance_m: "
       "unexpected NULL value\n",
       true},
      {{bad_edge, bad_node},
       "Error: Failed to query nodes\n\nCaused by:\n    error retrieving column 1: lat: unexpected "
       "NULL value\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.back());
    test_support::PgTestDatabase fresh(settings());
    use_changed_town(fresh, c.setup);
    // The database logger's lines report the node and edge loads separately, which shows how far
    // the load got.
    const ProcessResult r = run({}, "pathorn::analysis=info,velorin_routing::database=info");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    const auto nodes = r.out.find("Loaded 10 nodes\n");
    EXPECT_EQ(nodes != std::string::npos, c.nodes_loaded) << r.out;
    if (c.nodes_loaded) {
      EXPECT_NE(r.out.find("Loading edges from routing_edges table...\n", nodes), std::string::npos)
          << r.out;
    }
    // Neither the edge count nor the combined nodes-and-edges line may appear, whichever load
    // failed.
    EXPECT_EQ(r.out.find("Loaded 13 edges"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Loaded 10 nodes and"), std::string::npos) << r.out;
  }
}

// Twelve chains of 2 to 13 nodes: the report lists the five largest.
TEST_F(AnalyseE2e, TwelveComponents) {
  // Chain c has nodes c*100 to c*100+c, so it holds c + 1 nodes (2 to 13) joined by c one-way
  // edges. That makes 90 nodes in all: 13/90 is 14.4%, and the chains of 2 to 9 nodes are the 8
  // components below 10.
  db().exec(
      {"INSERT INTO nodes SELECT c * 100 + i, 46 + c * 0.01, 9 + i * 0.001, "
       "ST_SetSRID(ST_MakePoint(9 + i * 0.001, 46 + c * 0.01), 4326) "
       "FROM generate_series(1, 12) c, generate_series(0, 12) i WHERE i <= c",
       "INSERT INTO routing_edges (from_node, to_node, distance_m) "
       "SELECT c * 100 + i, c * 100 + i + 1, 76 "
       "FROM generate_series(1, 12) c, generate_series(0, 11) i WHERE i < c"});
  // With no `--bbox-margin` the points are not used, and the whole database is analysed.
  config("config", 46.0, 9.0, 46.0, 9.0);
  const ProcessResult r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(section(r.out, "Connected Components:"),
            "Connected Components:\n"
            "  Total components: 12\n"
            "  Largest component: 13 nodes (14.4%)\n"
            "  Isolated components (< 10 nodes): 8\n");
  EXPECT_EQ(section(r.out, "  Top 5 largest components:"),
            "  Top 5 largest components:\n"
            "    Component 1: 13 nodes (14.4%)\n"
            "    Component 2: 12 nodes (13.3%)\n"
            "    Component 3: 11 nodes (12.2%)\n"
            "    Component 4: 10 nodes (11.1%)\n"
            "    Component 5: 9 nodes (10.0%)\n");
  // The blank line right after the components line shows that it is the only issue listed.
  EXPECT_NE(r.out.find("\nIssues Found:\n  Graph has 12 disconnected components\n\n"),
            std::string::npos)
      << r.out;
}

// A role that may hold only one connection at a time runs the analysis as any other role does,
// of the whole database and of a box with the coordinate check: the same log lines, report,
// document and status.
TEST_F(AnalyseE2e, ARoleLimitedToOneConnectionGetsTheSameOutput) {
  fill_town(db());
  config("config", 46.999731, 8.0, 47.010, 8.0);
  config("limited", 46.999731, 8.0, 47.010, 8.0);
  // "limited" is the same configuration as "config" except for its database file, whose role may
  // hold a single connection.
  dir.write("limited/database.yaml", db().limited_role_yaml(1));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--bbox-margin", "0.005"}}) {
    SCOPED_TRACE(args.empty() ? "whole database" : "box");
    std::vector<ProcessResult> runs;
    std::vector<std::string> documents;
    // Each run writes report.json in the same directory, overwriting the previous run's file, so
    // the document is read right after each run.
    for (const std::string config_dir : {"config", "limited"}) {
      std::vector<std::string> all = {"--config-dir", config_dir, "--output", "report.json"};
      all.insert(all.end(), args.begin(), args.end());
      runs.push_back(run(all, "info"));
      documents.push_back(test_support::read_file(dir.path() / "report.json"));
    }
    ASSERT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].err, runs[0].err);
    // The runs differ only in the name of their configuration directory.
    EXPECT_EQ(std::regex_replace(without_timestamps(runs[1].out), std::regex("limited"), "config"),
              without_timestamps(runs[0].out));
    EXPECT_EQ(documents[1], documents[0]);
  }
}

}  // namespace
