// `pathorn calculate` end to end on the test database: where start and end come from and when an
// address is searched, the loading box, edges the profile or broken data rule out, the pair
// search, the console report with its time and route-id lines, the route document and the
// electric-vehicle block.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/document_output.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "support/relay.h"

namespace {

using test_support::line_with;
using test_support::ProcessResult;
using test_support::TempDir;

// Nodes "(id, lat, lon)" with their point geometry.
std::string insert_nodes(const std::string& values) {
  // Each node's point geometry is built from that row's own lat and lon. ST_MakePoint takes
  // longitude first, so the point is (lon, lat) in SRID 4326. The values text is spliced in as it
  // stands, so every tuple must give id, lat and lon in that order.
  return "INSERT INTO nodes (id, lat, lon, geometry) SELECT id, lat, lon, "
         "ST_SetSRID(ST_MakePoint(lon, lat), 4326) FROM (VALUES " +
         values + ") AS v(id, lat, lon)";
}

// Edges "(from, to, distance_m, highway_type, speed_limit_kmh, is_toll, country_code,
// from_elevation_m, to_elevation_m)"; NULLs need their type only in the first row.
std::string insert_edges(const std::string& values) {
  // The values text is spliced in as it stands, so every row must give all nine columns in the
  // order listed here.
  return "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type, "
         "speed_limit_kmh, is_toll, country_code, from_elevation_m, to_elevation_m) VALUES " +
         values;
}

// A chain of `count` nodes from `first_id` eastwards along latitude `lat` from longitude `lon`,
// `step` degrees apart, joined both ways by roads of `length_m` and class `cls`.
std::vector<std::string> chain(int first_id, int count, double lat, double lon, double step,
                               double length_m, const std::string& cls = "primary") {
  // Ids run from first_id to first_id + count - 1. For example, chain(1000, 41, ...) makes nodes
  // 1000 to 1040.
  const std::string last = std::to_string(first_id + count - 1);
  const std::string id = std::to_string(first_id);
  // Nodes come from generate_series(0, count - 1), with id first_id + g and longitude lon + g *
  // step. Edges come from generate_series(first, last - 1) twice, once forward (g to g + 1) and
  // once backward through UNION ALL, giving 2 * (count - 1) rows. For example, chain(50, 3, ...)
  // gives 50->51, 51->52, 51->50 and 52->51. std::to_string prints six decimals, so a step below
  // 0.000001 would become 0.
  return {
      "INSERT INTO nodes (id, lat, lon, geometry) SELECT " + id + " + g, " + std::to_string(lat) +
          ", " + std::to_string(lon) + " + g * " + std::to_string(step) +
          ", ST_SetSRID(ST_MakePoint(" + std::to_string(lon) + " + g * " + std::to_string(step) +
          ", " + std::to_string(lat) + "), 4326) FROM generate_series(0, " +
          std::to_string(count - 1) + ") g",
      "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) SELECT a, b, " +
          std::to_string(length_m) + ", '" + cls + "' FROM (SELECT g AS a, g + 1 AS b FROM " +
          "generate_series(" + id + ", " + last + " - 1) g UNION ALL SELECT g + 1, g FROM " +
          "generate_series(" + id + ", " + last + " - 1) g) s",
  };
}

// db() comes from PgTest. Each test writes its configuration under dir, and the process runs
// there, so relative names such as "config" and "route.geojson" resolve inside dir.
class CalculateE2e : public test_support::PgTest {
 protected:
  TempDir dir;

  // Statements run one at a time and in order, so edges inserted after their nodes can rely on
  // those nodes.
  void sql(const std::vector<std::string>& statements) {
    for (const std::string& s : statements) db().exec({s});
  }

  // A configuration directory on the test database with the given route record (indented by two)
  // and vehicle file.
  void config(const std::string& name, const std::string& route, const std::string& vehicle = "") {
    // The route text goes under "route:", so it must be indented by two spaces to nest there. The
    // vehicle file is written even when it is empty.
    dir.write(name + "/database.yaml", db().master_yaml());
    dir.write(name + "/navigation.yaml", "route:\n" + route);
    dir.write(name + "/vehicles/velor_in.yaml", vehicle);
  }

  // 40 motorway sections of 500 m; with 1 Wh per metre and no drag or time term each takes
  // 0.5 kWh of a 10 kWh battery, so the trip needs two stops at the station beside the road.
  void ev_trip() {
    // This builds nodes 1000 to 1040, with 40 sections of 500 m in each direction: 20 km from end
    // to end.
    sql(chain(1000, 41, 52.0, 8.0, 0.0005, 500.0, "motorway"));
    // Only station 7 lists CCS, which is the one plug the vehicle accepts. Station 8 offers only
    // CHAdeMO, so every charge stop has to use station 7, which sits beside the middle of the road
    // at longitude 8.01.
    sql(
        {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, plug_types, "
         "geometry) VALUES (7, 'test', 52.0005, 8.01, 50, 'Roadside Power', 'Type 2, CCS', "
         "ST_SetSRID(ST_MakePoint(8.01, 52.0005), 4326)), (8, 'test', 52.0005, 8.011, 150, "
         "'Other Plug', 'CHAdeMO', ST_SetSRID(ST_MakePoint(8.011, 52.0005), 4326))"});
    // The start is node 1000 and the end is node 1040. min_charge_kwh 1 shows up in the log as
    // "reserve 1.0 kWh". At 1000 Wh per km over 20 km, the trip needs 20 kWh in all.
    config("config",
           "  start:\n    latitude: 52.0\n    longitude: 8.0\n"
           "  end:\n    latitude: 52.0\n    longitude: 8.02\n"
           "  profile: ev-default\n",
           "battery_capacity_kwh: 10\nbase_consumption_wh_per_km: 1000\naero_factor: 0\n"
           "time_weight: 0\nmin_charge_kwh: 1\ncharge_target_pct: 0.8\nplug_types: [ccs]\n");
  }

  // Runs calculate with the route from A to B unless the arguments name a configuration.
  ProcessResult run(std::vector<std::string> args, const std::string& log = "pathorn=info") {
    // The default configuration is added only when the caller names none. "calculate" is inserted
    // last, so it ends up first, ahead of every option. An empty log filter gives only the report,
    // with no INFO lines.
    if (std::find(args.begin(), args.end(), "--config-dir") == args.end()) {
      args.insert(args.begin(), {"--config-dir", "config"});
    }
    args.insert(args.begin(), "calculate");
    return test_support::run_pathorn(args, test_support::plain_in(dir.path(), log));
  }
  // The four coordinate options built here replace the navigation file's start and end.
  std::vector<std::string> route(double lat1, double lon1, double lat2, double lon2) {
    return {"--start-lat", fmt(lat1), "--start-lon", fmt(lon1),
            "--end-lat",   fmt(lat2), "--end-lon",   fmt(lon2)};
  }
  // Seventeen significant digits are enough for any double to read back as the same value. The
  // command therefore gets exactly the coordinate the test computed, such as 50.0 + 0.01 * i,
  // instead of the six digits a stream prints by default.
  static std::string fmt(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
  }
};

// Only a microsecond UTC stamp followed by two spaces and INFO is replaced, so expected texts can
// name "<ts> INFO " lines without depending on the clock.
std::string normalised(const std::string& out) {
  return std::regex_replace(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"),
                            "<ts> INFO ");
}

// The search moves on one character after each hit, so overlapping matches are counted: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A small town: a primary street 1-2-3 with elevations, a residential street 3-4 and a one-way
// back street 4-5-1.
const std::vector<std::string> kTown = {
    insert_nodes("(1, 47.0, 8.0), (2, 47.0, 8.001), (3, 47.0, 8.002), (4, 47.001, 8.002), "
                 "(5, 47.001, 8.0)"),
    insert_edges("(1, 2, 80.0, 'primary', 50::smallint, false, 'CH', 412.3::real, 418.7::real), "
                 "(2, 1, 80.0, 'primary', 50, false, 'CH', 418.7, 412.3), "
                 "(2, 3, 76.0, 'primary', 50, false, 'CH', 418.7, 421.0), "
                 "(3, 2, 76.0, 'primary', 50, false, 'CH', 421.0, 418.7), "
                 "(3, 4, 111.0, 'residential', NULL, NULL, NULL, NULL, NULL), "
                 "(4, 3, 111.0, 'residential', NULL, NULL, NULL, NULL, NULL), "
                 "(4, 5, 152.0, 'residential', NULL, NULL, NULL, NULL, NULL), "
                 "(5, 1, 111.0, 'residential', NULL, NULL, NULL, NULL, NULL)"),
    "INSERT INTO address_points (lat, lon, name, city) VALUES "
    "(47.00001, 8.00001, 'Station Square', 'Lindenau'), "
    "(47.0012, 8.0001, 'Hilltop School', 'Lindenau')",
};

// The start coordinates 0.0 and -0.0 still count as zero, so the address is searched. The
// lower-case toll key "at" is logged as "AT". No profile is given, so car-fast is used. On route
// 1-2-3-4, the ascent 6.4 + 2.3 = 8.7 m prints as 9 m. The residential edge 3->4 has no elevation,
// so the minimum and maximum stay 412 and 421.
TEST_F(CalculateE2e, ReportLogLinesAndDocument) {
  sql(kTown);
  config("config",
         "  start:\n    latitude: 0.0\n    longitude: -0.0\n    address: Station Square\n"
         "  end:\n    latitude: 47.00102\n    longitude: 8.00201\n"
         "  avoid_tolls:\n    at: true\n");
  // The document is written inside dir, where it is read back below.
  const ProcessResult r = run({"-o", "route.geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Info log lines go to standard output together with the report, so standard error stays empty
  // on success.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(normalised(r.out),
            "<ts> INFO pathorn: Loading configuration from config\n"
            "<ts> INFO pathorn: Connecting to master database...\n"
            "<ts> INFO pathorn: Resolved start: \"Station Square\" -> (47.00001, 8.00001) "
            "'Station Square, Lindenau'\n"
            "<ts> INFO pathorn: Route: (47.00001, 8.00001) -> (47.00102, 8.00201)\n"
            "<ts> INFO pathorn: Using routing profile: car-fast (cost unit: time (seconds))\n"
            "<ts> INFO pathorn: Avoiding tolls in: [\"AT\"]\n"
            "<ts> INFO pathorn: Building in-memory graph store from 5 nodes and 8 edges...\n"
            "<ts> INFO pathorn: Graph built with 5 nodes (0 edges skipped due to profile "
            "restrictions)\n"
            "<ts> INFO pathorn: Building spatial grid index...\n"
            "<ts> INFO pathorn: Spatial grid built. 5 of 5 nodes are routable\n"
            "<ts> INFO pathorn: Found 5 routable nodes near start, 5 near end (within 500m)\n"
            "<ts> INFO pathorn: Trying to find route (testing up to 5 node pairs)...\n"
            "<ts> INFO pathorn:   Attempt 1: Node 1 -> Node 4\n"
            "<ts> INFO pathorn:   Route found on attempt 1: start node 1 (1.3m away), end node 4 "
            "(2.3m away)\n"
            "<ts> INFO pathorn: Using start node: 1 at (47, 8)\n"
            "<ts> INFO pathorn: Using end node: 4 at (47.001, 8.002)\n"
            "<ts> INFO pathorn: Route found with 4 nodes\n"
            "\n"
            "=== Route Calculation Results ===\n"
            "Profile: car-fast (time (seconds))\n"
            "Start: (47.00001, 8.00001)\n"
            "End: (47.00102, 8.00201)\n"
            "Route nodes: 4\n"
            "Total distance: 0.26 km\n"
            "Estimated time: 0 min\n"
            "\n"
            "--- Elevation Profile ---\n"
            "Total ascent:    9 m\n"
            "Total descent:   0 m\n"
            "Min elevation:   412 m\n"
            "Max elevation:   421 m\n"
            "\n"
            "Route node IDs: [1, 2, 3, 4]\n"
            "\n"
            "Route saved to route.geojson\n");
  // The document holds one coordinate per route node, matching "Route nodes: 4".
  const auto doc = nlohmann::json::parse(test_support::read_file(dir.path() / "route.geojson"));
  const auto& props = doc["features"][0]["properties"];
  EXPECT_EQ(props["cost_unit"], "time (seconds)");
  EXPECT_EQ(props["route_nodes"], 4);
  EXPECT_EQ(doc["features"][0]["geometry"]["coordinates"].size(), 4u);
}

// Start and end on node 1: the route is that node alone, and its elevation comes from the edge
// leaving it (1 -> 2 starts at 412.3 m), so the elevation block shows with no climb.
TEST_F(CalculateE2e, OneNodeRouteTakesItsElevationFromTheEdgeLeavingIt) {
  sql(kTown);
  config("config",
         "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 47.0\n    longitude: 8.0\n");
  // The empty log filter leaves only the report, so standard output can be compared as a whole.
  // Coordinates print in their shortest form, as (47, 8).
  const ProcessResult r = run({"-o", "one.geojson"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n=== Route Calculation Results ===\n"
            "Profile: car-fast (time (seconds))\n"
            "Start: (47, 8)\n"
            "End: (47, 8)\n"
            "Route nodes: 1\n"
            "Total distance: 0.00 km\n"
            "Estimated time: 0 min\n"
            "\n--- Elevation Profile ---\n"
            "Total ascent:    0 m\n"
            "Total descent:   0 m\n"
            "Min elevation:   412 m\n"
            "Max elevation:   412 m\n"
            "\nRoute node IDs: [1]\n"
            "\nRoute saved to one.geojson\n");
  const auto doc = nlohmann::json::parse(test_support::read_file(dir.path() / "one.geojson"));
  const auto& feature = doc["features"][0];
  const double elevation = 412.29998779296875;  // 412.3 rounded to one decimal in 32 bits
  EXPECT_EQ(feature["geometry"]["coordinates"],
            nlohmann::json::array({nlohmann::json::array({8.0, 47.0, elevation})}));
  const auto& props = feature["properties"];
  EXPECT_EQ(props["route_nodes"], 1);
  EXPECT_EQ(props["distance_km"], 0.0);
  EXPECT_EQ(props["total_ascent_m"], 0.0);
  EXPECT_EQ(props["total_descent_m"], 0.0);
  EXPECT_EQ(props["min_elevation_m"], elevation);
  EXPECT_EQ(props["max_elevation_m"], elevation);
}

// "config" has a start of 0.0, 0.0 plus an address, so the address is searched. "coords" pairs the
// same address with non-zero coordinates.
TEST_F(CalculateE2e, WhenAddressesAreSearched) {
  sql(kTown);
  config("config",
         "  start:\n    latitude: 0.0\n    longitude: 0.0\n    address: Station Square\n"
         "  end:\n    latitude: 47.00102\n    longitude: 8.00201\n");
  config("coords",
         "  start:\n    latitude: 47.0001\n    longitude: 8.0011\n    address: Station Square\n"
         "  end:\n    latitude: 47.00102\n    longitude: 8.00201\n");
  struct Case {
    std::vector<std::string> args;
    std::string resolved;  // the start's resolution line, empty when none
    std::string route;     // the Route line, or the error report
  };
  const Case cases[] = {
      {{},
       "Resolved start: \"Station Square\" -> (47.00001, 8.00001) 'Station Square, Lindenau'",
       "Route: (47.00001, 8.00001) -> (47.00102, 8.00201)"},
      // An address with coordinates that are not 0.0 is not searched.
      {{"--config-dir", "coords"}, "", "Route: (47.0001, 8.0011) -> (47.00102, 8.00201)"},
      // Only the latitude given: the longitude stays the navigation file's.
      {{"--config-dir", "coords", "--start-lat", "47.0002"},
       "",
       "Route: (47.0002, 8.0011) -> (47.00102, 8.00201)"},
      // The address option wins over the coordinate option.
      {{"--config-dir", "coords", "--start-lat", "47.0005", "--start-address", "Hilltop School"},
       "Resolved start: \"Hilltop School\" -> (47.0012, 8.0001) 'Hilltop School, Lindenau'",
       "Route: (47.0012, 8.0001) -> (47.00102, 8.00201)"},
      // A coordinate option makes the navigation file's address point non-zero: not searched.
      {{"--start-lat", "47.0"},
       "",
       "Error: No routable nodes found within 500m of start point (47, 0). Try increasing the "
       "search area.\n"},
      {{"--end-address", "Nowhere Street 99"},
       "Resolved start: \"Station Square\" -> (47.00001, 8.00001) 'Station Square, Lindenau'",
       "Error: No match found for address: 'Nowhere Street 99'\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    // Each case is labelled by its last argument, or by "navigation" when it passes none.
    const std::string label = c.args.empty() ? "navigation" : c.args.back();
    // Judging by the expected values, line_with gives the matching line from the searched text
    // onward, without the log prefix, or an empty string when no line matches.
    EXPECT_EQ(line_with(r.out, "Resolved start: "), c.resolved) << label;
    // Error cases exit with status 1 and must print exactly the expected text on standard error.
    // Successful cases are checked through their Route line.
    if (c.route.starts_with("Error: ")) {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err, c.route) << label;
    } else {
      EXPECT_EQ(r.status, 0) << label << r.err;
      EXPECT_EQ(line_with(r.out, "Route: "), c.route) << label;
    }
  }
}

// Coordinates and margins from every source are checked before they go into a statement: the run
// ends with an error that names the value and its source, and no load is made.
TEST_F(CalculateE2e, MeaninglessCoordinatesAndMarginsNeverReachTheDatabase) {
  // This address point lies beyond the pole, to show that a coordinate returned by the address
  // search is checked as well.
  sql(kTown);
  sql({"INSERT INTO address_points (lat, lon, name) VALUES (95.0, 8.0, 'Beyond The Pole')"});
  config("config",
         "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 47.001\n    longitude: 8.002\n");
  // ".nan" is YAML's NaN. Fixing the end latitude by option still leaves the file's longitude of
  // 200 to be refused.
  config("far",
         "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
         "  end:\n    latitude: .nan\n    longitude: 200\n");
  // The bounds are inclusive: the last run below passes -90, 180 and a margin of 0.
  const std::string lat_rule = ": it must be a number from -90 to 90\n";
  const std::string lon_rule = ": it must be a number from -180 to 180\n";
  const std::string margin_rule = ": it must be a finite number of at least 0\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // With --start-lat=1e300 and --start-lon=-1e300, only the latitude is reported, so the start
  // latitude is checked before the start longitude. Each message names the value's source: the
  // option, the navigation file, or the address search.
  const Case cases[] = {
      {{"--start-lat", "inf"}, "Error: Invalid start latitude inf from --start-lat" + lat_rule},
      {{"--start-lat=1e300", "--start-lon=-1e300"},
       "Error: Invalid start latitude 1e+300 from --start-lat" + lat_rule},
      {{"--end-lon=-180.5"}, "Error: Invalid end longitude -180.5 from --end-lon" + lon_rule},
      {{"--config-dir", "far"},
       "Error: Invalid end latitude NaN from far/navigation.yaml" + lat_rule},
      {{"--config-dir", "far", "--end-lat", "47"},
       "Error: Invalid end longitude 200 from far/navigation.yaml" + lon_rule},
      {{"--config-dir", "far", "--end-address", "Beyond The Pole"},
       "Error: Invalid end latitude 95 from the address search" + lat_rule},
      {{"--bbox-margin", "nan"},
       "Error: Invalid bounding-box margin NaN from --bbox-margin" + margin_rule},
      {{"--bbox-margin=-1"},
       "Error: Invalid bounding-box margin -1 from --bbox-margin" + margin_rule},
      {{"--bbox-margin", "inf"},
       "Error: Invalid bounding-box margin inf from --bbox-margin" + margin_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // With the plain "info" filter, the output includes a "Loading nodes" line that the
    // "pathorn=info" runs never show. Its absence is what proves that no load was made.
    const ProcessResult r = run(c.args, "info");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Loading nodes"), std::string::npos) << r.out;
  }
  // The extreme sane values pass and are searched.
  const ProcessResult edge =
      run({"--start-lat=-90", "--start-lon", "180", "--bbox-margin", "0"}, "info");
  EXPECT_NE(edge.out.find("Loading nodes"), std::string::npos) << edge.out;
  EXPECT_EQ(edge.err,
            "Error: No routable nodes found within 500m of start point (-90, 180). Try increasing "
            "the search area.\n");
}

// With a margin of 0, the box covers only latitude 47.01, so node 22 at 47.012 falls outside it.
// The box then holds nodes 20, 21, 23 and 24 and edges 20<->23 and 21<->24: "4 nodes and 4 edges",
// with no link between the two ends. The default margin takes in node 22, giving route 20, 22, 21
// over the one-way roads 20->22 and 22->21.
TEST_F(CalculateE2e, LoadingBoxMarginCutsOffADetour) {
  // 20 and 21 on one latitude, joined only over 22 to the north; 23 and 24 make both ends
  // routable inside the narrow box.
  sql({insert_nodes("(20, 47.01, 8.0), (21, 47.01, 8.01), (22, 47.012, 8.005), "
                    "(23, 47.01, 8.002), (24, 47.01, 8.008)"),
       insert_edges("(20, 22, 500.0, 'primary', NULL::smallint, NULL::boolean, NULL, "
                    "NULL::real, NULL::real), (22, 21, 500.0, 'primary', NULL, NULL, NULL, NULL, "
                    "NULL), (20, 23, 150.0, 'primary', NULL, NULL, NULL, NULL, NULL), "
                    "(23, 20, 150.0, 'primary', NULL, NULL, NULL, NULL, NULL), "
                    "(21, 24, 150.0, 'primary', NULL, NULL, NULL, NULL, NULL), "
                    "(24, 21, 150.0, 'primary', NULL, NULL, NULL, NULL, NULL)")});
  config("config",
         "  start:\n    latitude: 47.01\n    longitude: 8.0\n"
         "  end:\n    latitude: 47.01\n    longitude: 8.01\n");
  const ProcessResult wide = run({});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_NE(wide.out.find("Route node IDs: [20, 22, 21]\n"), std::string::npos) << wide.out;

  const ProcessResult narrow = run({"--bbox-margin", "0"});
  EXPECT_EQ(narrow.status, 1);
  EXPECT_NE(narrow.out.find("Building in-memory graph store from 4 nodes and 4 edges...\n"),
            std::string::npos)
      << narrow.out;
  EXPECT_EQ(narrow.err,
            "Error: No route found after trying up to 500m radius. The start and end areas may be "
            "in disconnected components of the graph.\n");
}

// Of the six edges, four are counted as skipped: the CH toll road 30->31, the lengths -80 and
// -0.5, and the speed of -30. Node 0's two edges are not counted among them, so the graph keeps 3
// of the 4 loaded nodes and no edge. As a result no node is routable, under every profile.
TEST_F(CalculateE2e, ImpassableAndBrokenEdgesAreLeftOut) {
  // A toll road, two negative lengths, a negative speed limit, and a node with id 0 whose edges
  // the store cannot hold. (A length that is not a number fails the load:
  // MeaninglessNumbersInRows.)
  sql({insert_nodes("(30, 48.0, 8.0), (31, 48.0, 8.001), (32, 48.0, 8.002), (0, 48.0, 8.0005)"),
       insert_edges("(30, 31, 80.0, 'motorway', NULL::smallint, true, 'CH', NULL::real, "
                    "NULL::real), (31, 30, -80.0, 'motorway', NULL, NULL, NULL, NULL, NULL), "
                    "(31, 32, -0.5, 'motorway', NULL, NULL, NULL, NULL, NULL), "
                    "(32, 31, 80.0, 'motorway', -30, NULL, NULL, NULL, NULL), "
                    "(0, 31, 40.0, 'motorway', NULL, NULL, NULL, NULL, NULL), "
                    "(31, 0, 40.0, 'motorway', NULL, NULL, NULL, NULL, NULL)")});
  config("config",
         "  start:\n    latitude: 48.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 48.0\n    longitude: 8.002\n"
         "  profile: car-short\n"
         "  avoid_tolls:\n    ch: true\n");
  // --profile replaces the file's car-short, yet each of the three profiles leaves out the same
  // four edges.
  for (const std::string profile : {"car-fast", "car-short", "ev-default"}) {
    const ProcessResult r = run({"--profile", profile});
    EXPECT_EQ(r.status, 1) << profile;
    EXPECT_NE(r.out.find("Avoiding tolls in: [\"CH\"]\n"), std::string::npos) << profile;
    EXPECT_NE(normalised(r.out).find(
                  "Graph built with 3 nodes (4 edges skipped due to profile "
                  "restrictions)\n"
                  "<ts> INFO pathorn: Building spatial grid index...\n"
                  "<ts> INFO pathorn: Spatial grid built. 0 of 4 nodes are routable\n"),
              std::string::npos)
        << normalised(r.out);
    EXPECT_EQ(r.err,
              "Error: No routable nodes found within 500m of start point (48, 8). Try increasing "
              "the search area.\n")
        << profile;
  }
  // Allowing the toll road on the command line overrides the navigation file.
  const ProcessResult allowed = run({"--allow-tolls", "ch"});
  EXPECT_EQ(line_with(allowed.out, "Avoiding tolls"), "");
  EXPECT_NE(allowed.out.find("(3 edges skipped due to profile restrictions)"), std::string::npos);
}

// The key is upper-cased in the log line. The list text, [" plus 400 K plus "], is 404 bytes. The
// line keeps its first 300 bytes, [" and 298 K, then an ellipsis. This test loads no roads and
// checks only that log line.
TEST_F(CalculateE2e, LongTollListIsCutInItsLogLine) {
  config("config",
         "  start:\n    latitude: 48.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 48.0\n    longitude: 8.002\n"
         "  avoid_tolls:\n    " +
             std::string(400, 'k') + ": true\n");
  const ProcessResult r = run({});
  EXPECT_EQ(line_with(r.out, "Avoiding tolls"),
            "Avoiding tolls in: [\"" + std::string(298, 'K') + "\u2026 (cut; 404 bytes in all)");
}

// The clusters are nodes 40 to 47 at latitude 49.0, nodes 50 to 52 at 49.02 (about 2.2 km north),
// and nodes 100 to 139 spanning about 290 m around longitude 8.05. Only the first and last
// clusters lie within 500 m of the configured ends.
TEST_F(CalculateE2e, PairSearchLimitsAndAttemptLines) {
  // Three clusters that no road joins: 8 nodes, 3 nodes and 40 nodes.
  sql(chain(40, 8, 49.0, 8.0, 0.0002, 15.0));
  sql(chain(50, 3, 49.02, 8.0, 0.0002, 15.0));
  sql(chain(100, 40, 49.0, 8.05, 0.0001, 7.0));
  config("config",
         "  start:\n    latitude: 49.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 49.0\n    longitude: 8.05\n");
  const std::string no_route =
      "Error: No route found after trying up to 500m radius. The start and end areas may be in "
      "disconnected components of the graph.\n";

  // Eight pairs are announced, but five attempts are logged, all from start node 40 to end nodes
  // 100 to 104. The expected text runs to the end of the output, so no further line may follow.
  const ProcessResult eight = run({});
  EXPECT_EQ(eight.status, 1);
  EXPECT_EQ(eight.err, no_route);
  std::string expected =
      "<ts> INFO pathorn: Found 8 routable nodes near start, 40 near end (within 500m)\n"
      "<ts> INFO pathorn: Trying to find route (testing up to 8 node pairs)...\n";
  for (int i = 1; i <= 5; ++i) {
    expected += "<ts> INFO pathorn:   Attempt " + std::to_string(i) + ": Node 40 -> Node " +
                std::to_string(99 + i) + "\n<ts> INFO pathorn:     No route found (empty result)\n";
  }
  const std::string out = normalised(eight.out);
  ASSERT_NE(out.find("Found 8 routable"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("<ts> INFO pathorn: Found 8")), expected);

  // Moving the start north gives three start nodes. The three attempts pair node 50 with end nodes
  // 100, 101 and 102, and count_of confirms there is no fourth.
  const ProcessResult three = run({"--start-lat", "49.02"});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, no_route);
  EXPECT_NE(normalised(three.out).find("(testing up to 3 node pairs)...\n"
                                       "<ts> INFO pathorn:   Attempt 1: Node 50 -> Node 100\n"
                                       "<ts> INFO pathorn:     No route found (empty result)\n"
                                       "<ts> INFO pathorn:   Attempt 2: Node 50 -> Node 101\n"
                                       "<ts> INFO pathorn:     No route found (empty result)\n"
                                       "<ts> INFO pathorn:   Attempt 3: Node 50 -> Node 102\n"
                                       "<ts> INFO pathorn:     No route found (empty result)\n"),
            std::string::npos)
      << three.out;
  EXPECT_EQ(count_of(three.out, "Attempt"), 3u);
}

TEST_F(CalculateE2e, TimeLinesAndRouteIds) {
  // Under car-short the route time is the length in metres: one two-node road per length.
  struct TimeCase {
    double length;
    std::string line;
  };
  // Minutes are rounded. 1799 s is 29.98 min and prints as "30 min". 3599 s rounds to "60 min" and
  // still stays in minutes. 3630 s is 60.5 min and prints as "1h 01min", with the minutes
  // zero-padded. 5400 s prints as "1h 30min".
  const TimeCase times[] = {
      {5400, "Estimated time: 1h 30min"},
      {1799, "Estimated time: 30 min"},
      {3599, "Estimated time: 60 min"},
      {3630, "Estimated time: 1h 01min"},
  };
  for (int i = 0; i < 4; ++i) {
    // Each road is nodes 200 + 10i and 201 + 10i at latitude 50.0 + 0.01i. The roads are about 1.1
    // km apart, so each run reaches only its own road.
    sql(chain(200 + 10 * i, 2, 50.0 + 0.01 * i, 8.0, 0.0005, times[i].length));
  }
  sql(chain(300, 12, 51.0, 8.0, 0.0005, 30.0));
  sql(chain(400, 10, 51.01, 8.0, 0.0005, 30.0));
  // Every run below passes all four coordinates, so the start and end in this file are replaced.
  config("config",
         "  start:\n    latitude: 50.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 50.0\n    longitude: 8.0005\n");
  for (int i = 0; i < 4; ++i) {
    const double lat = 50.0 + 0.01 * i;
    std::vector<std::string> args = route(lat, 8.0, lat, 8.0005);
    args.insert(args.end(), {"--profile", "car-short"});
    const ProcessResult r = run(args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_with(r.out, "Estimated time: "), times[i].line) << times[i].length;
    EXPECT_NE(r.out.find("Profile: car-short (distance (meters))\n"), std::string::npos);
  }
  // The twelve-node route ends at node 311, at longitude 8.0 + 11 * 0.0005. The id line then shows
  // only the first ten ids, under "(first 10)".
  const ProcessResult twelve = run(route(51.0, 8.0, 51.0, 8.0055), "");
  ASSERT_EQ(twelve.status, 0) << twelve.err;
  EXPECT_NE(twelve.out.find("Route nodes: 12\n"), std::string::npos) << twelve.out;
  EXPECT_NE(
      twelve.out.find(
          "\nRoute node IDs (first 10): [300, 301, 302, 303, 304, 305, 306, 307, 308, 309]\n"),
      std::string::npos)
      << twelve.out;
  // Exactly ten nodes are still listed in full, with no "(first 10)" label.
  const ProcessResult ten = run(route(51.01, 8.0, 51.01, 8.0045), "");
  ASSERT_EQ(ten.status, 0) << ten.err;
  EXPECT_NE(ten.out.find("\nRoute node IDs: [400, 401, 402, 403, 404, 405, 406, 407, 408, 409]\n"),
            std::string::npos)
      << ten.out;
}

TEST_F(CalculateE2e, UnwritableOutputKeepsTheReport) {
  sql(kTown);
  config("config",
         "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 47.001\n    longitude: 8.002\n");
  // The report is printed before the document is written. The failed write then ends the run with
  // status 1, shows its cause, and creates no directory.
  const ProcessResult r = run({"-o", "missing/route.geojson"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Cannot create missing/route.geojson\n\nCaused by:\n    No such file or directory\n");
  EXPECT_NE(r.out.find("Route node IDs: [1, 2, 3, 4]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Route saved"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The document comes where it is saved: before the saved line, and for an electric vehicle before
// the whole EV block.
TEST_F(CalculateE2e, DocumentThroughStandardOutput) {
  sql(kTown);
  config("config",
         "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
         "  end:\n    latitude: 47.001\n    longitude: 8.002\n");
  const std::vector<std::string> args = {"calculate", "--config-dir", "config"};
  const test_support::RunOptions options = test_support::plain_in(dir.path(), "pathorn=info");
  {
    SCOPED_TRACE("car-fast");
    test_support::expect_document_through_standard_output(args, options);
  }
  ev_trip();
  SCOPED_TRACE("ev-default");
  test_support::expect_document_through_standard_output(args, options);
}

TEST_F(CalculateE2e, ElectricVehicleRouteWithTwoChargeStops) {
  ev_trip();
  // With -o, the "Route saved" line comes before the "EV mode" log line and the EV report, as the
  // ordering checks below require.
  const ProcessResult r = run({"-o", "ev.geojson"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = normalised(r.out);
  const auto saved = out.find("\nRoute saved to ev.geojson\n");
  const auto ev_mode =
      out.find("<ts> INFO pathorn: EV mode: battery 10 kWh, initial 10.0 kWh, reserve 1.0 kWh\n");
  const auto report = out.find("=== EV Route Result ===");
  ASSERT_NE(saved, std::string::npos) << out;
  ASSERT_NE(ev_mode, std::string::npos) << out;
  ASSERT_NE(report, std::string::npos) << out;
  EXPECT_LT(saved, ev_mode);
  EXPECT_LT(ev_mode, report);
  // Electric-vehicle runs print no "Estimated time" line, and their document has no
  // estimated_time_s.
  EXPECT_EQ(line_with(out, "Estimated time"), "");
  EXPECT_EQ(count_of(out, "  Charge at Roadside Power: "), 2u) << out;
  EXPECT_NE(out.find("Charge stops: 2\n"), std::string::npos) << out;
  // The total energy is 20 km at 1000 Wh per km, shown as "20.0 kWh".
  EXPECT_NE(out.find("Total distance: 20.0 km\nTotal energy: 20.0 kWh\n"), std::string::npos)
      << out;

  const auto doc = nlohmann::json::parse(test_support::read_file(dir.path() / "ev.geojson"));
  const auto& props = doc["features"][0]["properties"];
  EXPECT_EQ(props["cost_unit"], "energy (Wh)");
  EXPECT_EQ(props["profile"], "ev-default");
  EXPECT_FALSE(props.contains("estimated_time_s"));
  EXPECT_EQ(props["route_nodes"], 41);
}

// A closed standard output is no free number for the database connection to take: the reports
// never reach the server, and the run fails naming standard output.
TEST_F(CalculateE2e, ClosedStandardOutputFailsTheElectricVehicleRun) {
  // ev_trip writes config/database.yaml first. It is then rewritten to point at the relay's port,
  // so the process's traffic passes through the relay, which records it.
  ev_trip();
  test_support::RecordingRelay relay(db().connection().host, db().connection().port);
  dir.write("config/database.yaml", db().master_yaml(relay.port()));
  test_support::expect_closed_output_sends_no_report(relay, PATHORN_BIN,
                                                     {"calculate", "--config-dir", "config"},
                                                     test_support::plain_in(dir.path()));
}

// Each configuration holds one meaningless value: a target fraction of 1.5, a --min-charge of 12
// against a 10 kWh battery, and a NaN consumption.
TEST_F(CalculateE2e, MeaninglessVehicleValuesAreRefusedBeforeTheRoadsAreLoaded) {
  sql(kTown);
  const std::string route =
      "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
      "  end:\n    latitude: 47.001\n    longitude: 8.0\n"
      "  profile: ev-default\n";
  config("target", route, "charge_target_pct: 1.5\n");
  config("reserve", route, "battery_capacity_kwh: 10\n");
  config("energy", route, "base_consumption_wh_per_km: .nan\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--config-dir", "target"},
       "Error: Invalid `charge_target_pct` in target/vehicles/velor_in.yaml: 1.5 (expected a "
       "fraction from 0 to 1)\n"},
      {{"--config-dir", "reserve", "--min-charge", "12"},
       "Error: Invalid --min-charge: 12 (above the battery capacity of 10 kWh)\n"},
      {{"--config-dir", "energy"},
       "Error: Invalid `base_consumption_wh_per_km` in energy/vehicles/velor_in.yaml: NaN "
       "(expected a number of Wh per km from 0 to 100000)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    // The refusal comes after the profile line and before graph building starts, so no roads are
    // loaded.
    EXPECT_NE(r.out.find("Using routing profile: ev-default"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Building in-memory graph store"), std::string::npos) << r.out;
  }
}

// A coordinate or a length in a row that is not a finite number fails its load with the
// statement's context, as a NULL there does; an elevation that is not finite, and a station power
// that is not a finite number from 1 to 100,000 kW, read as absent: the run prints and writes
// exactly what it does for a NULL there.
TEST_F(CalculateE2e, MeaninglessNumbersInRows) {
  // The route and vehicle texts repeat those used for the town and for ev_trip, because each run
  // here writes its own configuration directory.
  const std::string town =
      "  start:\n    latitude: 47.0\n    longitude: 8.0\n"
      "  end:\n    latitude: 47.001\n    longitude: 8.002\n";
  const std::string ev_route =
      "  start:\n    latitude: 52.0\n    longitude: 8.0\n"
      "  end:\n    latitude: 52.0\n    longitude: 8.02\n"
      "  profile: ev-default\n";
  const std::string ev_vehicle =
      "battery_capacity_kwh: 10\nbase_consumption_wh_per_km: 1000\naero_factor: 0\n"
      "time_weight: 0\nmin_charge_kwh: 1\ncharge_target_pct: 0.8\nplug_types: [ccs]\n";
  std::vector<std::string> ev_network = chain(1000, 41, 52.0, 8.0, 0.0005, 500.0, "motorway");
  ev_network.push_back(
      "INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, plug_types, "
      "geometry) VALUES (7, 'test', 52.0005, 8.01, 50, 'Roadside Power', 'CCS', "
      "ST_SetSRID(ST_MakePoint(8.01, 52.0005), 4326))");
  // Each call builds a fresh database from the network, applies one change, and points rows/ at
  // that database, so every case starts from the same rows. On success, the document is appended
  // to standard output, so one comparison covers both the report and the document.
  const auto run_on = [&](const std::vector<std::string>& network, const std::string& change,
                          const std::string& route, const std::string& vehicle) {
    test_support::PgTestDatabase fresh(settings());
    for (const std::string& statement : network) fresh.exec({statement});
    fresh.exec({change});
    dir.write("rows/database.yaml", fresh.master_yaml());
    dir.write("rows/navigation.yaml", "route:\n" + route);
    dir.write("rows/vehicles/velor_in.yaml", vehicle);
    ProcessResult r = run({"--config-dir", "rows", "-o", "rows.geojson"}, "");
    if (r.status == 0) r.out += test_support::read_file(dir.path() / "rows.geojson");
    return r;
  };

  struct Failure {
    std::string change;
    std::string err;
  };
  // The column read fails before any report, so with the empty log filter standard output stays
  // empty.
  const Failure failures[] = {
      {"UPDATE nodes SET lon = 'Infinity' WHERE id = 2",
       "Error: Failed to query nodes\n\nCaused by:\n    error retrieving column 2: lon: non-finite "
       "value inf\n"},
      {"UPDATE nodes SET lat = '-Infinity' WHERE id = 4",
       "Error: Failed to query nodes\n\nCaused by:\n    error retrieving column 1: lat: non-finite "
       "value -inf\n"},
      {"UPDATE routing_edges SET distance_m = 'NaN' WHERE from_node = 2 AND to_node = 3",
       "Error: Failed to query routing edges\n\nCaused by:\n    error retrieving column 3: "
       "distance_m: "
       "non-finite value NaN\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.change);
    const ProcessResult r = run_on(kTown, f.change, town, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, "");
  }

  struct Unknown {
    std::vector<std::string> network;
    std::string change;
    std::string as_null;
    std::string route;
    std::string vehicle;
  };
  const std::string edge_2_3 = " WHERE from_node = 2 AND to_node = 3";
  const std::string station = "UPDATE charging_stations SET power_kw = ";
  // Each change is paired with the same field set to NULL. The elevations are infinite or NaN. The
  // station powers are 0, negative, infinite, below 1, or above 100,000 kW.
  const Unknown unknowns[] = {
      {kTown,
       "UPDATE routing_edges SET from_elevation_m = '-Infinity', to_elevation_m = 'Infinity'" +
           edge_2_3,
       "UPDATE routing_edges SET from_elevation_m = NULL, to_elevation_m = NULL" + edge_2_3, town,
       ""},
      {kTown, "UPDATE routing_edges SET to_elevation_m = 'NaN'" + edge_2_3,
       "UPDATE routing_edges SET to_elevation_m = NULL" + edge_2_3, town, ""},
      {ev_network, station + "0", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "-50", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "'Infinity'", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "0.3", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "0.50000006", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "0.99", station + "NULL", ev_route, ev_vehicle},
      {ev_network, station + "3e38", station + "NULL", ev_route, ev_vehicle},
  };
  for (const Unknown& u : unknowns) {
    SCOPED_TRACE(u.change);
    const ProcessResult r = run_on(u.network, u.change, u.route, u.vehicle);
    // Both runs use the same network, so they differ only in the one changed row, and their
    // outputs must match exactly.
    const ProcessResult null = run_on(u.network, u.as_null, u.route, u.vehicle);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, null.out);
    // None of these fragments may appear anywhere in the report or the appended document.
    for (const std::string nonsense : {"inf", "NaN", "(-", " 0 kW", "00000 kW"}) {
      EXPECT_EQ(r.out.find(nonsense), std::string::npos) << nonsense << "\n" << r.out;
    }
  }
}

// A role that may hold only one connection at a time runs the command as any other role does,
// with a car and with an electric-vehicle profile: the same log lines, report, document and status.
TEST_F(CalculateE2e, ARoleLimitedToOneConnectionGetsTheSameOutput) {
  // Both networks share one database. The car run starts from the Station Square address, and the
  // EV run reaches the motorway through its options.
  sql(kTown);
  sql(chain(1000, 41, 52.0, 8.0, 0.0005, 500.0, "motorway"));
  sql(
      {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, plug_types, "
       "geometry) VALUES (7, 'test', 52.0005, 8.01, 50, 'Roadside Power', 'CCS', "
       "ST_SetSRID(ST_MakePoint(8.01, 52.0005), 4326))"});
  const std::string route =
      "  start:\n    latitude: 0.0\n    longitude: 0.0\n    address: Station Square\n"
      "  end:\n    latitude: 47.00102\n    longitude: 8.00201\n";
  const std::string vehicle =
      "battery_capacity_kwh: 10\nbase_consumption_wh_per_km: 1000\naero_factor: 0\n"
      "time_weight: 0\nmin_charge_kwh: 1\ncharge_target_pct: 0.8\nplug_types: [ccs]\n";
  config("config", route, vehicle);
  config("limited", route, vehicle);
  // This replaces the database.yaml that config() wrote, so "limited" connects as a role limited
  // to one connection.
  dir.write("limited/database.yaml", db().limited_role_yaml(1));
  // These options replace the file's profile and both coordinates, so the address search is
  // skipped for this run.
  const std::vector<std::string> ev = {"--profile",   "ev-default", "--start-lat", "52",
                                       "--start-lon", "8",          "--end-lat",   "52",
                                       "--end-lon",   "8.02"};
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, ev}) {
    SCOPED_TRACE(args.empty() ? "car" : "ev");
    std::vector<ProcessResult> runs;
    std::vector<std::string> documents;
    // Each run writes a document named after its configuration directory, and the two documents
    // are compared.
    for (const std::string config_dir : {"config", "limited"}) {
      std::vector<std::string> all = {"--config-dir", config_dir, "-o", config_dir + ".geojson"};
      all.insert(all.end(), args.begin(), args.end());
      runs.push_back(run(all, "info"));
      documents.push_back(test_support::read_file(dir.path() / (config_dir + ".geojson")));
    }
    ASSERT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].err, runs[0].err);
    // The runs differ only in the name of their configuration directory and document.
    EXPECT_EQ(std::regex_replace(normalised(runs[1].out), std::regex("limited"), "config"),
              normalised(runs[0].out));
    EXPECT_EQ(documents[1], documents[0]);
  }
}

}  // namespace
