// `pathorn calculate-fast` end to end on small graph files: the report and its log lines, the
// route document, where start and end come from, snapping, search errors, the output file and
// the database, which is touched only for addresses given on the command line and, for an
// electric vehicle, the charging stations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/document_output.h"
#include "support/file_change.h"
#include "support/golden.h"
#include "support/graph_writer.h"
#include "support/loopback.h"
#include "support/pg_test_db.h"
#include "support/process.h"

namespace {

using test_support::ProcessResult;
using test_support::TempDir;

// A street from 1 over 2 and 3 to 4 with elevations on its first three steps, a long way back
// over 5, a cul-de-sac 6 off node 2, and isolated nodes 8 and 9 that widen the grid to the
// south-west and far to the north.
const std::string kStreets = R"(
node 1 47.0000 8.0000
node 2 47.0000 8.0020
node 3 47.0000 8.0040
node 4 47.0015 8.0040
node 5 47.0015 8.0000
node 6 47.0003 8.0020
node 8 46.9900 7.9900
node 9 47.0300 8.0000
road 1 2 class=primary speed=50 elev=412.3,418.7
road 2 3 class=primary speed=50 elev=418.7,418.7
road 3 4 elev=418.7,410
road 4 5
road 5 1 length=2000
road 2 6
)";

// Three sections in a row; the middle one is a Swiss toll road.
const std::string kTollLink = R"(
node 1 47.0000 8.0000
node 2 47.0000 8.0020
node 3 47.0000 8.0040
node 4 47.0000 8.0060
road 1 2
road 2 3 class=trunk toll=1 country=CH
road 3 4
)";

std::string without_elevations(std::string text) {
  return std::regex_replace(text, std::regex(" elev=[0-9.,]+"), "");
}

struct Fixture {
  TempDir dir;
  // A port on which nothing listens, held so that no program beside the test takes it.
  test_support::LoopbackSocket closed;
  int port = closed.port;

  Fixture() {
    graph("streets.bin", kStreets);
    graph("flat.bin", without_elevations(kStreets));
    graph("toll.bin", kTollLink);
    config("config",
           "  start:\n    latitude: 46.9999\n    longitude: 7.9999\n"
           "  end:\n    latitude: 47.0016\n    longitude: 8.0041\n");
  }
  void graph(const std::string& name, const std::string& text) const {
    test_support::write_graph_file(dir.path() / name, test_support::parse_graph_text(text));
  }
  // A configuration directory whose master target is `database`, by default a closed port.
  void config(const std::string& name, const std::string& route,
              std::optional<std::string> database = std::nullopt) const {
    dir.write(name + "/database.yaml",
              database.value_or("master:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                                "\n  user: router\n  password: secret\n  database: osm\n"));
    dir.write(name + "/navigation.yaml", "route:\n" + route);
    dir.write(name + "/vehicles/velor_in.yaml", "");
  }
  ProcessResult run(std::vector<std::string> args, std::string log = "") const {
    if (std::find(args.begin(), args.end(), "-g") == args.end()) {
      args.insert(args.begin(), {"-g", "streets.bin"});
    }
    args.insert(args.begin(), "calculate-fast");
    return test_support::run_pathorn(args, test_support::plain_in(dir.path(), log));
  }
};

using test_support::line_with;
using test_support::normalised_output;

// The report of the default route on streets.bin, durations normalised.
const std::string kStreetsReport =
    "\n"
    "=== Route Calculation Results (Fast) ===\n"
    "Profile: car-fast (time (seconds))\n"
    "Start: (46.9999, 7.9999)\n"
    "End: (47.0016, 8.0041)\n"
    "Route nodes: 4\n"
    "Total distance: 0.47 km\n"
    "Total cost: 41.8 time (seconds)\n"
    "Nodes explored: 9\n"
    "Route time: <t> ms\n"
    "Total time: <t> ms\n"
    "\n"
    "--- Elevation Profile ---\n"
    "Total ascent:    6 m\n"
    "Total descent:   9 m\n"
    "Min elevation:   410 m\n"
    "Max elevation:   419 m\n";

TEST(CalculateFastE2e, ReportLogLinesAndDocument) {
  const Fixture fx;
  const ProcessResult r = fx.run({"--start-lat", "46.9999", "--start-lon", "7.9999", "--end-lat",
                                  "47.0016", "--end-lon=8.0041", "-o", "route.geojson"},
                                 "pathorn=info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(normalised_output(r.out),
            "<ts> INFO pathorn: Opening graph file: streets.bin\n"
            "<ts> INFO pathorn: Route: (46.9999, 7.9999) -> (47.0016, 8.0041)\n"
            "<ts> INFO pathorn: Using profile: car-fast (time (seconds))\n"
            "<ts> INFO pathorn: Finding nearest nodes...\n"
            "<ts> INFO pathorn:   Start node: idx=0 (OSM 1), 13.5m away, degree=2\n"
            "<ts> INFO pathorn:   End node: idx=3 (OSM 4), 13.5m away, degree=2\n"
            "<ts> INFO pathorn:   Nearest-node lookup: <t>ms\n"
            "<ts> INFO pathorn: Computing route (bidirectional A*, max 50000000 steps)...\n"
            "<ts> INFO pathorn: Route found in <t>ms (9 nodes explored)\n" +
                kStreetsReport + "\nRoute saved to route.geojson\n");
  EXPECT_TRUE(test_support::matches_golden(
      std::string(PATHORN_GOLDEN_DIR) + "/calculate_fast_route.geojson",
      normalised_output(test_support::read_file(fx.dir.path() / "route.geojson"))));
}

// The document goes to the path exactly as given; the line that names it shows it printable.
TEST(CalculateFastE2e, SavedPathIsShownPrintable) {
  const Fixture fx;
  const std::string path = "r\x1b]0;x\a\u202E.geojson";
  const ProcessResult r = fx.run({"-o", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("\nRoute saved to r\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xEF\xBF\xBD.geojson\n"))
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(fx.dir.path() / path));
}

TEST(CalculateFastE2e, PointsFromOptionsOrNavigationFile) {
  const Fixture fx;
  struct Case {
    std::vector<std::string> args;
    std::string start_or_error;
    std::string end;
  };
  const std::string nav_start = "Start: (46.9999, 7.9999)";
  const std::string nav_end = "End: (47.0016, 8.0041)";
  const Case cases[] = {
      {{}, nav_start, nav_end},
      {{"--start-lat", "0", "--start-lon", "0"}, nav_start, nav_end},
      {{"--start-lat=-0.0"}, nav_start, nav_end},  // -0.0 is 0.0; an absent option counts as 0.0
      {{"--end-lat", "47", "--end-lon", "8.004"}, nav_start, "End: (47, 8.004)"},
      // One coordinate 0.0 and the other not: the point is used as it is.
      {{"--start-lat", "0", "--start-lon", "8.5"},
       "Error: No routable node near start (0, 8.5)\n",
       ""},
      {{"--end-lat", "47.0016"}, "Error: No routable node near end (47.0016, 0)\n", ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run(c.args);
    if (c.end.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.start_or_error);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(line_with(r.out, "Start: "), c.start_or_error) << c.args.size();
      EXPECT_EQ(line_with(r.out, "End: "), c.end) << c.args.size();
    }
  }
}

TEST(CalculateFastE2e, SnappingPenaltyAndFallback) {
  const Fixture fx;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;  // the start node's log line, or the error report
  };
  const Case cases[] = {
      // The cul-de-sac end 6 is nearer, but with one exit it scores 100 m more than node 2.
      {"penalty",
       {"--start-lat", "47.0002", "--start-lon", "8.002"},
       "  Start node: idx=1 (OSM 2), 22.2m away, degree=3"},
      {"nearest within 2,000 m",
       {"--start-lat", "47.015", "--start-lon", "8"},
       "  Start node: idx=4 (OSM 5), 1501.2m away, degree=2"},
      {"none within 2,000 m",
       {"--start-lat", "47.03", "--start-lon", "8"},
       "Error: No routable node near start (47.03, 8)\n"},
      {"end too",
       {"--end-lat", "47.03", "--end-lon", "8"},
       "Error: No routable node near end (47.03, 8)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run(c.args, "pathorn=info");
    if (c.expected.starts_with("Error: ")) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, c.expected) << c.name;
      EXPECT_EQ(r.out.find("=== Route"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << r.err;
      EXPECT_EQ(line_with(r.out, "  Start node: "), c.expected) << c.name;
    }
  }
}

TEST(CalculateFastE2e, SearchOutcomes) {
  const Fixture fx;
  const std::vector<std::string> across = {"-g",          "toll.bin", "--start-lat", "47",
                                           "--start-lon", "8",        "--end-lat",   "47",
                                           "--end-lon",   "8.006"};
  const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const std::string no_route =
      "Error: No route between nodes 1 and 4: No drivable route found between these points on "
      "the loaded map (disconnected network or impassable roads).\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {across, 0, ""},
      {with(across, {"--avoid-tolls", "ch"}), 1, no_route},
      {with(across, {"--avoid-tolls", "at,CH"}), 1, no_route},
      {with(across, {"--avoid-tolls", "ch", "--allow-all-tolls"}), 0, ""},
      {with(across, {"--max-steps", "0"}), 1,
       "Error: No route between nodes 1 and 4: Route search hit the step budget (0). The trip may "
       "be too long for this limit\xE2\x80\x94try increasing MaxSteps or splitting into shorter "
       "legs.\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out.find("=== Route") != std::string::npos, c.status == 0) << c.args.back();
  }
}

TEST(CalculateFastE2e, UnwritableOutputKeepsTheReport) {
  const Fixture fx;
  const ProcessResult r = fx.run({"-o", "missing/route.geojson"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Cannot create missing/route.geojson\n\nCaused by:\n    No such file or directory\n");
  EXPECT_NE(r.out.find("Max elevation:   419 m\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Route saved"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fx.dir.path() / "missing"));
}

// `-o` naming standard output's own file writes through it, after the report; "-" is standard
// output alone.
TEST(CalculateFastE2e, DocumentThroughStandardOutput) {
  const Fixture fx;
  test_support::expect_document_through_standard_output({"calculate-fast", "-g", "streets.bin"},
                                                        test_support::plain_in(fx.dir.path()));
}

TEST(CalculateFastE2e, WithoutElevationsAndRouteOfOneNode) {
  const Fixture fx;
  // Without elevations: no elevation block, no elevation members, two numbers per position.
  const ProcessResult flat = fx.run({"-g", "flat.bin", "-o", "flat.geojson"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(flat.out.find("Elevation"), std::string::npos);
  const auto doc = nlohmann::json::parse(test_support::read_file(fx.dir.path() / "flat.geojson"));
  const auto& feature = doc["features"][0];
  for (const char* key :
       {"max_elevation_m", "min_elevation_m", "total_ascent_m", "total_descent_m"}) {
    EXPECT_FALSE(feature["properties"].contains(key)) << key;
  }
  EXPECT_EQ(feature["geometry"]["coordinates"].size(), 4u);
  for (const auto& position : feature["geometry"]["coordinates"]) EXPECT_EQ(position.size(), 2u);

  // Start and end on the same node.
  const ProcessResult one = fx.run({"--start-lat", "47.0015", "--start-lon", "8.004", "--end-lat",
                                    "47.0015", "--end-lon", "8.004", "-o", "one.geojson"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("Route nodes: 1\nTotal distance: 0.00 km\nTotal cost: 0.0 time (seconds)\n"
                         "Nodes explored: 1\n"),
            std::string::npos)
      << one.out;
  EXPECT_EQ(one.out.find("Elevation"), std::string::npos);
  const std::string text = test_support::read_file(fx.dir.path() / "one.geojson");
  const auto single = nlohmann::json::parse(text);
  EXPECT_EQ(single["features"][0]["geometry"]["coordinates"].size(), 1u);
  EXPECT_NE(text.find("\"distance_km\": 0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"route_nodes\": 1,"), std::string::npos);
}

TEST(CalculateFastE2e, DatabaseOnlyForAddressesAndStations) {
  const Fixture fx;
  // The navigation file's address is never searched: its point (0, 0) is snapped as it is.
  fx.config("nav-address",
            "  start:\n    latitude: 0.0\n    longitude: 0.0\n    address: Bern\n"
            "  end:\n    latitude: 47.0016\n    longitude: 8.0041\n");
  const std::string refused =
      "Error: Failed to connect to database at 127.0.0.1:" + std::to_string(fx.port) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"-t", "nowhere"}, 0, ""},
      {{"--end-address", "Bern"}, 1, refused},
      // An electric-vehicle profile loads its charging stations.
      {{"--profile", "ev-default"}, 1, refused},
      {{"--start-address", "Bahnhof", "--start-lat", "47", "--start-lon", "8"}, 1, refused},
      {{"-t", "nowhere", "--start-address", "Bahnhof"},
       1,
       "Error: Invalid target 'nowhere'. Use 'master', 'production', or 'local'\n"},
      {{"--config-dir", "nav-address"}, 1, "Error: No routable node near start (0, 0)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
}

TEST(CalculateFastE2e, UnreadableGraphFiles) {
  const Fixture fx;
  auto streets = test_support::build_graph_file(test_support::parse_graph_text(kStreets)).bytes;
  streets.resize(100);
  test_support::write_bytes(fx.dir.path() / "short.bin", streets);
  test_support::write_bytes(fx.dir.path() / "empty.bin", {});
  test_support::write_bytes(fx.dir.path() / "magic.bin", std::vector<unsigned char>(64, 'X'));
  std::filesystem::create_directory(fx.dir.path() / "dir.bin");
  const std::string monaco =
      (std::filesystem::path(PATHORN_SOURCE_DIR) / "data/osm/monaco-20260710.osm.pbf").string();
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {"short.bin", "Error: Graph file truncated: 100 bytes, expected at least 768\n"},
      {"empty.bin", "Error: Graph file too small for header (0 bytes)\n"},
      {"magic.bin", "Error: Invalid magic bytes: [88, 88, 88, 88]\n"},
      {"dir.bin", "Error: Failed to open graph file: dir.bin\n\nCaused by:\n    Is a directory\n"},
      // The map data that graph files are converted from.
      {monaco,
       "Error: Invalid magic bytes: [0, 0, 0, 14]\n\nCaused by:\n    The file looks like an "
       "OpenStreetMap extract (PBF); `osm-convert EXTRACT.osm.pbf --graph OUTPUT.bin` "
       "converts it into a graph file\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run({"-g", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
  }
}

// Outside values that errors repeat are cut to a few hundred bytes with their length: a graph
// file path, and the host and search text of a database target that cannot be reached.
TEST(CalculateFastE2e, LongValuesAreCutInErrors) {
  const Fixture fx;
  fx.config("long-host",
            "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
            "  end:\n    latitude: 47.0\n    longitude: 8.0\n",
            "master:\n  host: " + std::string(1000, 'h') +
                "\n  port: 5432\n  user: router\n  password: secret\n  database: osm\n");
  const std::string cut_1000 = "\u2026 (cut; 1000 bytes in all)";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-g", std::string(5000, 'g')},
       "Error: Failed to open graph file: " + std::string(300, 'g') +
           "\u2026 (cut; 5000 bytes in all)"},
      {{"--config-dir", "long-host", "--start-address", "x", "--end-lat", "47", "--end-lon", "8"},
       "Error: Failed to connect to database at " + std::string(300, 'h') + cut_1000 + ":5432"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fx.run(c.args);
    EXPECT_EQ(r.status, 1) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_LT(r.err.size(), 1500u) << r.err;
  }
}

// An --output that names the graph file, by any path, is refused before anything is written.
TEST(CalculateFastE2e, OutputOverTheGraphFileIsRefused) {
  const Fixture fx;
  const std::string graph = test_support::read_file(fx.dir.path() / "streets.bin");
  std::filesystem::create_hard_link(fx.dir.path() / "streets.bin", fx.dir.path() / "hard.bin");
  std::filesystem::create_symlink("streets.bin", fx.dir.path() / "soft.bin");
  for (const std::string& output :
       std::vector<std::string>{"streets.bin", "./streets.bin", "hard.bin", "soft.bin"}) {
    const ProcessResult r = fx.run({"-o", output}, "pathorn=info");
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_EQ(r.out, "") << output;
    EXPECT_EQ(r.err, "Error: Refusing to write the route to " + output +
                         ": it is the graph file streets.bin\n");
    EXPECT_EQ(test_support::read_file(fx.dir.path() / "streets.bin"), graph) << output;
  }
}

bool is_feature_collection(const std::string& text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  return document.is_object() && document.value("type", "") == "FeatureCollection";
}

// The document replaces its file whole, through symbolic links the file they name (created when
// the link dangles), which they keep naming; a file with a second hard link takes it in place,
// under both names. A write that fails (here under a file size limit: of zero bytes with SIGXFSZ
// ignored, or of one block, smaller than the document, with SIGXFSZ as the shell leaves it) keeps
// the previous document byte for byte, leaves no temporary file and says why; the graph file is
// never the output.
TEST(CalculateFastE2e, DocumentReplacesItsFileWhole) {
  const std::string none;
  const std::string zero = "trap '' XFSZ; ulimit -f 0";
  const std::string one_block = "ulimit -f 1";
  struct Case {
    std::string output;
    std::string limit;                 // shell commands before the run
    std::string err;                   // empty: the run succeeds
    std::vector<std::string> changed;  // the names that then hold the document
  };
  const auto too_large = [](const std::string& output) {
    return "Error: Cannot write " + output + "\n\nCaused by:\n    File too large\n";
  };
  const Case cases[] = {
      {"route.geojson", zero, too_large("route.geojson"), {}},
      {"route.geojson", one_block, too_large("route.geojson"), {}},
      {"route.geojson", none, "", {"route.geojson"}},
      {"to-route.geojson", zero, too_large("to-route.geojson"), {}},
      {"to-route.geojson", none, "", {"route.geojson"}},
      {"to-new.geojson", zero, too_large("to-new.geojson"), {}},
      {"to-new.geojson", none, "", {"new/route.geojson"}},
      {"linked.geojson", zero, too_large("linked.geojson"), {}},
      {"linked.geojson", one_block, too_large("linked.geojson"), {}},
      {"linked.geojson", none, "", {"shared.geojson", "linked.geojson"}},
      {"to-graph.bin",
       none,
       "Error: Refusing to write the route to to-graph.bin: it is the graph file streets.bin\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + (c.limit.empty() ? "" : ", " + c.limit));
    const Fixture fx;
    const auto& dir = fx.dir.path();
    fx.dir.write("route.geojson", "previous document\n");
    fx.dir.write("shared.geojson", "previous document\n");
    std::filesystem::create_hard_link(dir / "shared.geojson", dir / "linked.geojson");
    std::filesystem::create_directory(dir / "new");
    std::filesystem::create_symlink("route.geojson", dir / "to-route.geojson");
    std::filesystem::create_symlink("new/route.geojson", dir / "to-new.geojson");
    std::filesystem::create_symlink("streets.bin", dir / "to-graph.bin");
    auto expected = test_support::directory_contents(dir);

    const std::vector<std::string> args = {"calculate-fast", "-g", "streets.bin", "-o", c.output};
    std::vector<std::string> limited = {"-c", c.limit + "; exec \"$@\"", "sh", PATHORN_BIN};
    limited.insert(limited.end(), args.begin(), args.end());
    const ProcessResult r =
        c.limit.empty()
            ? test_support::run_pathorn(args, test_support::plain_in(dir))
            : test_support::run_process("/bin/sh", limited, test_support::plain_in(dir));
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    for (const std::string& name : c.changed) {
      const std::string document = test_support::read_file(dir / name);
      EXPECT_TRUE(is_feature_collection(document)) << document;
      expected[name] = test_support::directory_contents(dir)[name];
    }
    EXPECT_EQ(test_support::directory_contents(dir), expected);
  }
}

// A document for one of standard input, output or error that the run was started without fails
// as the closed descriptor does, also named through its link; /dev/null stays a file to write
// then, and standard input open for reading on a file is that file, opened for writing as a shell
// opens it.
TEST(CalculateFastE2e, DocumentForAClosedStandardDescriptorFails) {
  const Fixture fx;
  fx.dir.write("in.txt", "previous\n");
  const auto bad = [](const std::string& output) {
    return "Error: Cannot write " + output + "\n\nCaused by:\n    Bad file descriptor\n";
  };
  struct Case {
    std::string output;
    std::string redirection;
    std::string err;       // empty: the run succeeds
    std::string saved_in;  // the file that then holds the document
  };
  const Case cases[] = {
      {"/dev/stderr", "2>&-", "", ""},  // nothing seen, the status tells
      {"/proc/self/fd/2", "2>&-", "", ""}, {"/dev/stdin", "<&-", bad("/dev/stdin"), ""},
      {"/dev/null", "2>&-", "", ""},       {"/dev/stdin", "< in.txt", "", "in.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.redirection);
    const bool saved = c.err.empty() && c.redirection != "2>&-";
    const ProcessResult r = test_support::run_redirected(
        PATHORN_BIN, {"calculate-fast", "-g", "streets.bin", "-o", c.output}, c.redirection,
        test_support::plain_in(fx.dir.path()));
    const bool fails = c.output != "/dev/null";
    EXPECT_EQ(r.status, fails && !saved ? 1 : 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.ends_with("\nRoute saved to " + c.output + "\n"), !fails || saved) << r.out;
    if (!c.saved_in.empty()) {
      EXPECT_TRUE(is_feature_collection(test_support::read_file(fx.dir.path() / c.saved_in)));
    }
  }
}

// What is not a regular file takes the document in place: a named pipe. Standard output named
// /dev/stdout takes it through the stream, also when the shell opened a file for appending (that
// file stays the same file and keeps what it held).
TEST(CalculateFastE2e, DocumentGoesInPlaceWhereNoFileIsNamed) {
  const Fixture fx;
  const auto& dir = fx.dir.path();
  ASSERT_EQ(::mkfifo((dir / "pipe.geojson").c_str(), 0666), 0);
  // A reader is there before the run, and the pipe holds the small document whole.
  const int reader = ::open((dir / "pipe.geojson").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ProcessResult piped = fx.run({"-o", "pipe.geojson"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  std::string document(1 << 16, '\0');
  const ssize_t n = ::read(reader, document.data(), document.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  document.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(is_feature_collection(document)) << document;
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.geojson"));

  const auto out = fx.dir.write("out.txt", "previous\n");
  const auto inode = [&] {
    struct stat s {};
    return ::stat(out.c_str(), &s) == 0 ? s.st_ino : 0;
  };
  const auto before = inode();
  const ProcessResult redirected = test_support::run_redirected(
      PATHORN_BIN, {"calculate-fast", "-g", "streets.bin", "-o", "/dev/stdout"}, ">> out.txt",
      test_support::plain_in(dir));
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(inode(), before);
  // After what the file held: the report, then the document, then the saved line.
  const std::string text = test_support::read_file(out);
  const std::string report_end = "Total time: ";
  const auto document_at = text.find(document.substr(0, document.find("route_time_ms")));
  EXPECT_TRUE(text.starts_with("previous\n\n=== Route Calculation Results (Fast) ===\n")) << text;
  EXPECT_LT(text.find(report_end), document_at) << text;
  EXPECT_NE(document_at, std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\nRoute saved to /dev/stdout\n")) << text;
}

// A path of about 4,000 bytes in `dir`, in directories that exist: the line that names it does
// not fit in what standard output holds back, so printing it writes to the stream at once.
std::string long_output_path(const TempDir& dir) {
  std::string path;
  for (int i = 0; i < 16; ++i) path += std::string(250, 'd') + "/";
  std::filesystem::create_directories(dir.path() / path);
  return path + "route.geojson";
}

// Standard output that cannot take the report fails the run, with the reason.
TEST(CalculateFastE2e, UnwritableStandardOutputFailsTheRun) {
  const Fixture fx;
  const std::string full =
      "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string log;
    std::string err;
  };
  const Case cases[] = {
      {{"calculate-fast", "-g", "streets.bin"}, "", full},
      {{"--help"}, "", full},
      // The log lines fail before the error report, and the report of standard output follows.
      {{"calculate-fast", "-g", "streets.bin", "--start-lat", "47.03", "--start-lon", "8"},
       "pathorn=info",
       "Error: No routable node near start (47.03, 8)\n" + full},
      // The write of the saved document's line is the one that fails.
      {{"calculate-fast", "-g", "streets.bin", "-o", long_output_path(fx.dir)}, "", full},
      // The document's own write fails, and is reported once.
      {{"calculate-fast", "-g", "streets.bin", "--output=-"}, "", full},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", "exec \"$@\" > /dev/full", "sh", PATHORN_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r =
        test_support::run_process("/bin/sh", args, test_support::plain_in(fx.dir.path(), c.log));
    EXPECT_EQ(r.status, 1) << c.args.back();
    // Standard error may hold the report first.
    EXPECT_EQ(r.err.substr(std::min(r.err.find("Error: "), r.err.size())), c.err) << c.args.back();
  }
}

// A reader that has gone away has seen all it wanted: a run whose last line cannot reach it keeps
// its own status, as the document is written.
TEST(CalculateFastE2e, ReaderGoneBeforeTheSavedDocumentLine) {
  const Fixture fx;
  test_support::RunOptions o = test_support::plain_in(fx.dir.path());
  o.output_unread = true;
  const std::string output = long_output_path(fx.dir);
  const ProcessResult r =
      test_support::run_pathorn({"calculate-fast", "-g", "streets.bin", "-o", output}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(fx.dir.path() / output));
}

TEST(CalculateFastE2e, LogLinesAndErrorReportOnOnePipe) {
  const Fixture fx;
  test_support::RunOptions o = test_support::plain_in(fx.dir.path(), "pathorn=info");
  o.merge_stderr = true;
  const ProcessResult unsnapped = test_support::run_pathorn(
      {"calculate-fast", "-g", "streets.bin", "--start-lat", "47.03", "--start-lon", "8"}, o);
  EXPECT_EQ(unsnapped.status, 1);
  EXPECT_EQ(normalised_output(unsnapped.out),
            "<ts> INFO pathorn: Opening graph file: streets.bin\n"
            "<ts> INFO pathorn: Route: (47.03, 8) -> (47.0016, 8.0041)\n"
            "<ts> INFO pathorn: Using profile: car-fast (time (seconds))\n"
            "<ts> INFO pathorn: Finding nearest nodes...\n"
            "Error: No routable node near start (47.03, 8)\n");
  // The whole report comes before the error of saving it.
  const ProcessResult unsaved = test_support::run_pathorn(
      {"calculate-fast", "-g", "streets.bin", "-o", "missing/route.geojson"}, o);
  EXPECT_EQ(unsaved.status, 1);
  EXPECT_TRUE(normalised_output(unsaved.out)
                  .ends_with("<ts> INFO pathorn: Route found in <t>ms (9 nodes explored)\n" +
                             kStreetsReport +
                             "Error: Cannot create missing/route.geojson\n\nCaused by:\n    "
                             "No such file or directory\n"))
      << unsaved.out;
}

TEST(CalculateFastE2e, ElectricVehicleProfilesSnapFirst) {
  const Fixture fx;
  for (const std::string profile : {"ev-default", "ev-efficient"}) {
    const ProcessResult start =
        fx.run({"--profile", profile, "--start-lat", "47.03", "--start-lon", "8"});
    EXPECT_EQ(start.status, 1) << profile;
    EXPECT_EQ(start.err, "Error: No routable node near start (47.03, 8)\n") << profile;
    const ProcessResult end =
        fx.run({"--profile", profile, "--end-lat", "47.03", "--end-lon", "8"});
    EXPECT_EQ(end.status, 1) << profile;
    EXPECT_EQ(end.err, "Error: No routable node near end (47.03, 8)\n") << profile;
  }
}

TEST(CalculateFastE2e, CarProfilesNeverReadTheVehicleValues) {
  const Fixture fx;
  fx.dir.write("config/vehicles/velor_in.yaml",
               "max_charge_power_kw: 0\nmotor_efficiency: 0\naero_factor: .nan\n"
               "battery_capacity_kwh: -1\nspeed_table: {motorway: -5}\n");
  const ProcessResult car = fx.run({});
  ASSERT_EQ(car.status, 0) << car.err;
  EXPECT_EQ(normalised_output(car.out), kStreetsReport);
  EXPECT_EQ(fx.run({"--profile", "car-short"}).status, 0);
  const ProcessResult ev = fx.run({"--profile", "ev-default"});
  EXPECT_EQ(ev.status, 1);
  EXPECT_EQ(ev.err,
            "Error: Invalid `battery_capacity_kwh` in config/vehicles/velor_in.yaml: -1 (expected "
            "a number of kWh from 0 to 1000000)\n");
}

// Run from the repository root with the default --config-dir, the shipped example directory
// config/ serves a car trip between coordinates: its database target is never contacted.
TEST(CalculateFastE2e, ShippedConfigFromTheRepositoryRoot) {
  const Fixture fx;
  const ProcessResult r = test_support::run_pathorn(
      {"calculate-fast", "-g", (fx.dir.path() / "streets.bin").string(), "--start-lat", "46.9999",
       "--start-lon", "7.9999", "--end-lat", "47.0016", "--end-lon", "8.0041"},
      test_support::plain_in(PATHORN_SOURCE_DIR));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(normalised_output(r.out), kStreetsReport);
}

// The sample town data/sample/town.graph and its figures: a tolled bypass, and no left turn from
// Hauptstrasse eastbound (junction 121 to 122) into Bergstrasse northbound (122 to 132).
TEST(CalculateFastE2e, SampleTownWithItsBannedTurn) {
  const Fixture fx;
  test_support::write_graph_file(
      fx.dir.path() / "town.bin",
      test_support::parse_graph_text(test_support::read_file(
          std::filesystem::path(PATHORN_SOURCE_DIR) / "data/sample/town.graph")));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string figures;
  };
  const std::vector<std::string> garden_to_sawmill = {"--start-lat", "47.0487",   "--start-lon",
                                                      "8.2928",      "--end-lat", "47.0502",
                                                      "--end-lon",   "8.3114"};
  std::vector<std::string> avoiding = garden_to_sawmill;
  avoiding.insert(avoiding.end(), {"--avoid-tolls", "CH"});
  const Case cases[] = {
      {"station to school",
       {"--start-lat", "47.0497", "--start-lon", "8.3004", "--end-lat", "47.0562", "--end-lon",
        "8.3091"},
       "Route nodes: 9\nTotal distance: 1.33 km\nTotal cost: 108.0 time (seconds)\n"},
      {"over the bypass", garden_to_sawmill,
       "Route nodes: 5\nTotal distance: 1.45 km\nTotal cost: 72.7 time (seconds)\n"},
      {"through the town", avoiding,
       "Route nodes: 8\nTotal distance: 1.41 km\nTotal cost: 141.5 time (seconds)\n"},
      // Turning left at 122 would take 24.0 s over 3 nodes.
      {"around the banned turn",
       {"--start-lat", "47.0530", "--start-lon", "8.3022", "--end-lat", "47.0545", "--end-lon",
        "8.3044"},
       "Route nodes: 5\nTotal distance: 0.67 km\nTotal cost: 62.0 time (seconds)\n"},
  };
  for (Case c : cases) {
    c.args.insert(c.args.begin(), {"-g", "town.bin"});
    const ProcessResult r = fx.run(c.args);
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_NE(r.out.find(c.figures), std::string::npos) << c.what << "\n" << r.out;
  }
}

class CalculateFastDbE2e : public test_support::PgTest {
 protected:
  // Two addresses at the ends of the default route of streets.bin, and the configuration
  // directory "db" on this database.
  void addresses(const Fixture& fx) {
    db().exec(
        {"INSERT INTO address_points (lat, lon, name, city) VALUES "
         "(46.9999, 7.9999, 'Station Square', 'Lindenau'), "
         "(47.0016, 8.0041, 'Hilltop School', 'Lindenau')"});
    fx.config("db",
              "  start:\n    latitude: 1.0\n    longitude: 1.0\n"
              "  end:\n    latitude: 1.0\n    longitude: 1.0\n",
              db().master_yaml());
  }
};

TEST_F(CalculateFastDbE2e, AddressesResolvedThroughTheDatabase) {
  const Fixture fx;
  addresses(fx);
  // The address wins over the coordinate options.
  const ProcessResult r =
      fx.run({"--config-dir", "db", "--start-address", "Station Square", "--start-lat", "47.0015",
              "--start-lon", "8", "--end-address", "Hilltop School"},
             "pathorn=info");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = normalised_output(r.out);
  EXPECT_NE(out.find("<ts> INFO pathorn: Resolved start: \"Station Square\" -> (46.9999, 7.9999) "
                     "'Station Square, Lindenau'\n"
                     "<ts> INFO pathorn: Resolved end: \"Hilltop School\" -> (47.0016, 8.0041) "
                     "'Hilltop School, Lindenau'\n"
                     "<ts> INFO pathorn: Route: (46.9999, 7.9999) -> (47.0016, 8.0041)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Start: (46.9999, 7.9999)\nEnd: (47.0016, 8.0041)\nRoute nodes: 4\n"),
            std::string::npos);

  const ProcessResult missing =
      fx.run({"--config-dir", "db", "--end-address", "Nowhere Street 99"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: No match found for address: 'Nowhere Street 99'\n");
}

// Another program changes the graph file while the run waits for its address search (held back by
// a lock the test takes), so the run snaps and routes on what the file holds then. Written in
// place, the mapping mixes two files: whatever route, or lack of one, came of it, the run ends
// with the error naming the file, prints none of the report and writes no document, also when the
// file was renamed first. A new file renamed over the path leaves the run the file it opened, and
// a file only read (its access time set) is no change.
TEST_F(CalculateFastDbE2e, GraphFileChangedDuringTheRun) {
  using test_support::FileChange;
  const Fixture fx;
  addresses(fx);
  const auto bytes = [](const std::string& text) {
    return test_support::build_graph_file(test_support::parse_graph_text(text)).bytes;
  };
  // Both the size of streets.bin: the first road slower, or closed with the way back.
  const auto slower =
      bytes(std::regex_replace(kStreets, std::regex("speed=50 elev=412"), "speed=20 elev=412"));
  const auto closed = bytes(
      std::regex_replace(std::regex_replace(kStreets, std::regex("(road 1 2 .*)"), "$1 access=7"),
                         std::regex("(road 5 1 .*)"), "$1 access=7"));
  const std::string changed =
      "Error: Failed to read graph file: streets.bin\n\nCaused by:\n    the graph file changed "
      "while it was being read\n";
  struct Case {
    const char* name;
    FileChange how;
    const std::vector<unsigned char>& graph;
    bool fails;
  };
  const Case cases[] = {
      {"a slower route written in place", FileChange::written_in_place, slower, true},
      {"the same after a rename", FileChange::written_renamed_away, slower, true},
      {"no route written in place", FileChange::written_in_place, closed, true},
      {"a slower route renamed over it", FileChange::renamed_over, slower, false},
      {"its access time set", FileChange::access_time_set, slower, false},
  };
  const auto path = fx.dir.path() / "streets.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.graph("streets.bin", kStreets);
    std::filesystem::remove(fx.dir.path() / "route.geojson");
    const ProcessResult r = db().run_held_at(
        "address_points",
        [&] {
          return fx.run({"--config-dir", "db", "--start-address", "Station Square", "--end-address",
                         "Hilltop School", "-o", "route.geojson"});
        },
        [&] { test_support::change_file(path, c.graph, c.how); });
    if (c.fails) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, changed);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(fx.dir.path() / "route.geojson"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(normalised_output(r.out), kStreetsReport + "\nRoute saved to route.geojson\n");
    }
  }
}

}  // namespace
