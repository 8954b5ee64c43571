// Route documents: rounding, the line and statistics of both routing commands, the document
// shapes and saving a document.
#include "route_geojson.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "graph.h"
#include "profile.h"
#include "spatial.h"
#include "support/golden.h"
#include "support/graph_writer.h"
#include "support/process.h"
#include "util/error.h"
#include "util/json.h"

namespace {

using pathorn::Position;
using velorin_routing::database::EdgeData;
using velorin_routing::graph::MappedGraph;
using velorin_routing::profile::RoutingProfile;

// Directory of the expected documents, taken from the PATHORN_GOLDEN_DIR definition; the golden
// test appends a file name to it.
const std::string kGolden = PATHORN_GOLDEN_DIR;

RoutingProfile profile_named(const std::string& name) {
  // Each profile gets a default-constructed EvConfig, so electric profiles chosen by name use
  // default vehicle values.
  return RoutingProfile::by_name_with_config(name, velorin_routing::config::EvConfig{});
}

// Every loaded edge by its ends, a later one replacing an earlier one.
pathorn::EdgeMap build_edge_map(const std::vector<EdgeData>& edges) {
  pathorn::EdgeMap map;
  // Assigning through operator[] overwrites, so for a duplicated (from, to) pair only the last
  // edge survives. For example, 999 m then 120 m for 1 -> 2 keeps 120 m.
  for (const EdgeData& e : edges) map[{e.from_node, e.to_node}] = e;
  return map;
}

std::vector<std::string> property_keys(const nlohmann::json& doc) {
  std::vector<std::string> keys;
  // Keys come in the order the properties object yields them, which is why every expected key list
  // below is alphabetical.
  for (const auto& [k, v] : doc["features"][0]["properties"].items()) keys.push_back(k);
  return keys;
}

TEST(RouteGeojson, RoundsHalfAwayFromZeroInTheValuesWidth) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  // The ±0.25 and ±2.5 rows separate half-away-from-zero from round-half-to-even (which would give
  // 0.2 and 2.0). 1.005 is stored slightly below 1.005, so two decimals give 1.0, not 1.01.
  const Case doubles[] = {{0.25, 1, 0.3},         {-0.25, 1, -0.3}, {2.5, 0, 3.0},
                          {-2.5, 0, -3.0},        {1.005, 2, 1.0},  {6.400024414062, 1, 6.4},
                          {1234.5678, 2, 1234.57}};
  for (const Case& c : doubles) {
    EXPECT_EQ(pathorn::round_to(c.value, c.decimals), c.expected) << c.value;
  }
  // 32-bit values are rounded in 32 bits, then widened.
  EXPECT_EQ(static_cast<double>(pathorn::round_to(418.7f, 1)), 418.70001220703125);
  EXPECT_EQ(pathorn::round_to(-2.5f, 0), -3.0f);
  // The rounded float reaches the JSON text as its exact widened double, not as "418.7".
  EXPECT_EQ(velorin_routing::util::json_float(pathorn::round_to(418.7f, 1)), "418.70001220703125");
}

// A--B--C--D with a parallel A->B edge stored second.
struct FastFixture {
  // Declared before graph, so the directory is built before the mapping and destroyed after it.
  test_support::TempDir dir;
  MappedGraph graph;
  FastFixture() {
    test_support::GraphSpec spec;
    spec.nodes = {
        {47.0f, 8.0f, 11}, {47.0f, 8.002f, 12}, {47.0f, 8.004f, 13}, {47.001f, 8.004f, 14}};
    const auto edge = [](std::uint32_t from, std::uint32_t to,
                         std::optional<std::pair<float, float>> elevations) {
      test_support::GraphEdge e;
      e.source = from;
      e.target = to;
      e.length_m = 150.0f;
      e.elevations_m = elevations;
      return e;
    };
    // If the second A->B edge were used, its 100 -> 900 m would add 800 m of ascent, so the ascent
    // check shows which parallel edge is chosen.
    spec.edges = {edge(0, 1, std::pair{412.3f, 418.7f}), edge(0, 1, std::pair{100.0f, 900.0f}),
                  edge(1, 2, std::pair{418.7f, 418.7f}), edge(2, 3, std::nullopt),
                  edge(3, 0, std::nullopt)};
    test_support::write_graph_file(dir.path() / "g.bin", spec);
    graph = MappedGraph::open((dir.path() / "g.bin").string());
  }
};

TEST(RouteGeojson, FastRouteLineAndStatistics) {
  const FastFixture fx;
  // The last step D -> B has no edge: it is measured but carries no elevation.
  const std::vector<std::uint32_t> nodes = {0, 1, 2, 3, 1};
  // Positions are taken from graph node coordinates and elevations from edges, one position per
  // route node including the repeated B.
  const pathorn::FastRouteSummary s = pathorn::summarize_fast_route(fx.graph, nodes);

  ASSERT_EQ(s.coordinates.size(), 5u);
  // Each position takes the to-elevation of the edge reaching it. The start has none even though
  // its leaving edge starts at 412.3, and 418.7f widens to 418.70001220703125.
  const std::vector<std::optional<double>> elevations = {
      std::nullopt, 418.70001220703125, 418.70001220703125, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto [lat, lon] = fx.graph.node_lat_lon(nodes[i]);
    EXPECT_EQ(s.coordinates[i].lon, static_cast<double>(lon)) << i;
    EXPECT_EQ(s.coordinates[i].lat, static_cast<double>(lat)) << i;
    EXPECT_EQ(s.coordinates[i].elevation_m, elevations[i]) << i;
  }
  // Only the first of the parallel edges counts; the level step changes neither sum.
  EXPECT_EQ(s.ascent_m, static_cast<double>(418.7f - 412.3f));
  EXPECT_EQ(s.descent_m, 0.0);
  // Min and max cover position elevations only: the 412.3 start elevation feeds the ascent but not
  // the bounds.
  EXPECT_EQ(s.min_elevation_m, 418.7f);
  EXPECT_EQ(s.max_elevation_m, 418.7f);
  // Great-circle steps of 151.66, 151.66, 111.13 and 188.02 m.
  EXPECT_NEAR(s.distance_m, 602.46846578276, 1e-9);

  // Cost 123.456 and 17 explored entries are passed through to total_cost and nodes_explored.
  velorin_routing::router::RouteResult route{nodes, 123.456, 17};
  const nlohmann::json doc = pathorn::build_fast_route_geojson(profile_named("car-fast"), route,
                                                               {47.1, 8.1}, {47.2, 8.2}, 1.25, s);
  // The elevation members appear because the summary holds at least one elevation.
  EXPECT_EQ(property_keys(doc),
            (std::vector<std::string>{"cost_unit", "distance_km", "end", "max_elevation_m",
                                      "min_elevation_m", "nodes_explored", "profile", "route_nodes",
                                      "route_time_ms", "start", "total_ascent_m", "total_cost",
                                      "total_descent_m"}));
  const auto& props = doc["features"][0]["properties"];
  // The ascent 418.7f - 412.3f is not exactly 6.4 until rounded to one decimal. Likewise 1.25 ms
  // becomes 1.3 (half away from zero) and 123.456 becomes 123.5.
  EXPECT_EQ(velorin_routing::util::to_pretty_json(props["total_ascent_m"]), "6.4");
  EXPECT_EQ(velorin_routing::util::to_pretty_json(props["total_descent_m"]), "0.0");
  EXPECT_EQ(velorin_routing::util::to_pretty_json(props["route_time_ms"]), "1.3");
  EXPECT_EQ(velorin_routing::util::to_pretty_json(props["total_cost"]), "123.5");
  EXPECT_EQ(velorin_routing::util::to_pretty_json(props["nodes_explored"]), "17");
}

TEST(RouteGeojson, FastRouteOfOneNodeAndWithoutElevations) {
  const FastFixture fx;
  for (const std::vector<std::uint32_t>& nodes :
       {std::vector<std::uint32_t>{2}, std::vector<std::uint32_t>{2, 3, 0}}) {
    const pathorn::FastRouteSummary s = pathorn::summarize_fast_route(fx.graph, nodes);
    EXPECT_EQ(s.coordinates.size(), nodes.size());
    EXPECT_FALSE(s.has_elevation());
    for (const Position& p : s.coordinates) EXPECT_FALSE(p.elevation_m);
    velorin_routing::router::RouteResult route{nodes, 0.0, 1};
    const nlohmann::json doc = pathorn::build_fast_route_geojson(profile_named("car-short"), route,
                                                                 {47.0, 8.0}, {47.0, 8.0}, 0.0, s);
    EXPECT_EQ(
        property_keys(doc),
        (std::vector<std::string>{"cost_unit", "distance_km", "end", "nodes_explored", "profile",
                                  "route_nodes", "route_time_ms", "start", "total_cost"}));
    if (nodes.size() == 1) {
      // A one-node route has no steps, so its distance is written as 0.0.
      EXPECT_EQ(
          velorin_routing::util::to_pretty_json(doc["features"][0]["properties"]["distance_km"]),
          "0.0");
    }
  }
}

// The in-memory store as the database route sees it: positions by id and its own distance.
struct StoreFixture {
  // Positions are stored as floats, roughly 100 to 200 m apart, under ids 1 to 4.
  std::map<std::int64_t, pathorn::StoredPosition> positions = {
      {1, {47.37f, 8.54f}}, {2, {47.371f, 8.541f}}, {3, {47.372f, 8.543f}}, {4, {47.373f, 8.545f}}};
  pathorn::RouteStoreView view() const {
    // The lookup captures this, so a view must not outlive its fixture. Unknown ids yield nullopt.
    return {[this](std::int64_t id) -> std::optional<pathorn::StoredPosition> {
              const auto it = positions.find(id);
              if (it == positions.end()) return std::nullopt;
              return it->second;
            },
            [](pathorn::StoredPosition a, pathorn::StoredPosition b) {
              // The store's own distance is in kilometres, cut to float from the haversine metres.
              return static_cast<float>(
                  velorin_routing::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon) / 1000.0);
            }};
  }
};

// The two elevations are independent optionals, so an edge may carry one end only.
EdgeData edge(std::int64_t from, std::int64_t to, float length, std::optional<float> from_elev,
              std::optional<float> to_elev, std::string highway = "residential") {
  EdgeData e;
  e.from_node = from;
  e.to_node = to;
  e.distance_m = length;
  e.highway_type = std::move(highway);
  e.from_elevation_m = from_elev;
  e.to_elevation_m = to_elev;
  return e;
}

TEST(RouteGeojson, DatabaseRouteDocumentGolden) {
  const StoreFixture store;
  // Loaded twice: the edge loaded last stands.
  const std::vector<EdgeData> loaded = {
      edge(1, 2, 999.0f, 500.0f, 600.0f), edge(1, 2, 120.0f, 410.25f, 412.5f),
      edge(2, 3, 180.0f, 412.5f, 405.0f), edge(3, 4, 200.0f, std::nullopt, 407.0f),
      edge(4, 9, 50.0f, 407.0f, 407.0f),  edge(9, 1, 60.0f, std::nullopt, std::nullopt)};
  const pathorn::EdgeMap map = build_edge_map(loaded);
  // The 999 m duplicate was replaced by the later 120 m edge.
  EXPECT_EQ(map.at({1, 2}).distance_m, 120.0f);

  // Node 9 is not in the store: the steps to and from it add neither distance nor position.
  const std::vector<std::int64_t> route = {1, 2, 3, 4, 9, 1};
  const pathorn::DatabaseRouteSummary s =
      pathorn::summarize_database_route(profile_named("car-fast"), route, store.view(), map);
  // Six route ids give four positions. Id 9 is unknown, and the closing step 9 -> 1 starts from
  // it, so the second visit to 1 is dropped too.
  ASSERT_EQ(s.coordinates.size(), 4u);
  EXPECT_EQ(s.coordinates[0].elevation_m, 410.29998779296875);  // 410.25 rounded in 32 bits
  EXPECT_EQ(s.coordinates[3].elevation_m, std::nullopt);        // one elevation is not enough
  EXPECT_EQ(s.min_elevation_m, 405.0f);
  // Neither bound sees the 500 or 600 of the replaced first 1->2 edge.
  EXPECT_EQ(s.max_elevation_m, 412.5f);
  // The node count passed is the route's six ids, not the four positions.
  const nlohmann::json doc = pathorn::build_route_geojson(profile_named("car-fast"), route.size(),
                                                          {47.3695, 8.5399}, {47.3731, 8.5452}, s);
  // The whole pretty-printed text must equal the stored document, so member order, number
  // formatting and indentation all count.
  EXPECT_TRUE(test_support::matches_golden(kGolden + "/route_calculate.geojson",
                                           velorin_routing::util::to_pretty_json(doc)));
}

TEST(RouteGeojson, DatabaseRouteTimeAndElevationMembersByProfile) {
  const StoreFixture store;
  const pathorn::EdgeMap map = build_edge_map(std::vector<EdgeData>{
      edge(1, 2, 120.4f, 430.0f, std::nullopt), edge(2, 3, 300.2f, std::nullopt, std::nullopt)});
  const std::vector<std::int64_t> route = {1, 2, 3};
  struct Case {
    std::string profile;
    std::optional<double> estimated_time_s;
  };
  const Case cases[] = {{"car-short", 421.0}, {"car-fast", 50.0}, {"ev-default", std::nullopt}};
  for (const Case& c : cases) {
    const RoutingProfile prof = profile_named(c.profile);
    const pathorn::DatabaseRouteSummary s =
        pathorn::summarize_database_route(prof, route, store.view(), map);
    const nlohmann::json doc = pathorn::build_route_geojson(prof, route.size(), {}, {}, s);
    const auto& props = doc["features"][0]["properties"];
    // estimated_time_s is written exactly when the profile is a car profile, so the electric
    // profile has none.
    EXPECT_EQ(props.contains("estimated_time_s"), prof.car() != nullptr) << c.profile;
    if (c.estimated_time_s) {
      // Compared exactly, so the written time must already be rounded to these values.
      EXPECT_EQ(props["estimated_time_s"].get<double>(), *c.estimated_time_s);
    }
    // Only the first node's elevation was recorded: ascent and descent are written as 0.0.
    EXPECT_EQ(velorin_routing::util::to_pretty_json(props["total_ascent_m"]), "0.0") << c.profile;
    // With one recorded elevation, min and max both equal it.
    EXPECT_EQ(props["min_elevation_m"].get<double>(), 430.0);
    EXPECT_EQ(props["max_elevation_m"].get<double>(), 430.0);
  }
  // Without any elevation there are no elevation members.
  const pathorn::DatabaseRouteSummary plain = pathorn::summarize_database_route(
      profile_named("car-fast"), std::vector<std::int64_t>{2, 3}, store.view(), map);
  // Database documents carry no nodes_explored, route_time_ms or total_cost. Without elevations
  // they keep only distance, ends, profile, node count and, for cars, time.
  EXPECT_EQ(
      property_keys(pathorn::build_route_geojson(profile_named("car-fast"), 2, {}, {}, plain)),
      (std::vector<std::string>{"cost_unit", "distance_km", "end", "estimated_time_s", "profile",
                                "route_nodes", "start"}));
}

// The third number of each position as the document writes it, "-" where there is none.
std::vector<std::string> elevation_texts(const nlohmann::json& doc) {
  std::vector<std::string> out;
  for (const auto& p : doc["features"][0]["geometry"]["coordinates"]) {
    // A position with three numbers carries an elevation; two numbers mean none.
    out.push_back(p.size() == 3 ? velorin_routing::util::to_pretty_json(p[2]) : "-");
  }
  return out;
}

TEST(RouteGeojson, DatabaseRoutePositionElevationsRoundedToOneDecimal) {
  // 407.06, 418.76 and 412.34 are written as 407.1, 418.8 and 412.3, each rounded in 32 bits: the
  // first position's elevation from the edge leaving it, the others from the edges reaching them.
  // (Graph files store whole decimetres, so the fast route has nothing to round.)
  const StoreFixture store;
  const pathorn::EdgeMap map = build_edge_map(std::vector<EdgeData>{
      edge(1, 2, 120.0f, 407.06f, 418.76f), edge(2, 3, 180.0f, 418.76f, 412.34f)});
  const std::vector<std::int64_t> route = {1, 2, 3};
  const pathorn::DatabaseRouteSummary db =
      pathorn::summarize_database_route(profile_named("car-fast"), route, store.view(), map);
  EXPECT_EQ(
      elevation_texts(
          pathorn::build_route_geojson(profile_named("car-fast"), route.size(), {}, {}, db)),
      (std::vector<std::string>{"407.1000061035156", "418.79998779296875", "412.29998779296875"}));
}

TEST(RouteGeojson, WritingReplacesTheFileOrNamesItOverTheSystemMessage) {
  const test_support::TempDir dir;
  // A 10000-byte file is replaced by two bytes, so the old contents must be cut off, not just
  // overwritten at the start.
  const auto existing = dir.write("route.geojson", std::string(10000, 'x'));
  pathorn::write_text_file(existing.string(), "{}");
  EXPECT_EQ(test_support::read_file(existing), "{}");

  // The error names the file as given, over the system's message.
  struct Case {
    std::string path;
    std::vector<std::string> chain;
  };
  const std::string missing = (dir.path() / "missing" / "route.geojson").string();
  // The first chain entry names the path as given, and the last is the system's message. /dev/full
  // opens, so its failure reads "Cannot write" rather than "Cannot create".
  const Case cases[] = {
      {missing, {"Cannot create " + missing, "No such file or directory"}},
      {dir.path().string(), {"Cannot create " + dir.path().string(), "Is a directory"}},
      {"/dev/full", {"Cannot write /dev/full", "No space left on device"}}};
  for (const Case& c : cases) {
    try {
      pathorn::write_text_file(c.path, "{\n  \"type\": \"FeatureCollection\"\n}");
      // Reached only when no error was thrown.
      ADD_FAILURE() << c.path << " was written";
    } catch (const velorin_routing::util::Error& e) {
      EXPECT_EQ(e.chain(), c.chain) << c.path;
    }
  }
  // The failed write must leave the device in place, not remove or replace it.
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));

  // A write cut short by the file-size limit leaves no partial document behind.
  const auto limited = dir.path() / "limited.geojson";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, exceeding the file-size limit makes the write fail with an error instead
  // of terminating the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Four bytes is shorter than the document written below, so the write is cut short.
  tiny.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::string message;
  try {
    pathorn::write_text_file(limited.string(), "{\n  \"type\": \"FeatureCollection\"\n}");
  } catch (const velorin_routing::util::Error& e) {
    // Only the system's message is kept; an empty message afterwards means nothing was thrown.
    message = e.chain().back();
  }
  // The limit and handler are restored before the checks, so later tests in this process write
  // normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "File too large");
  // After the failure, no file at all is left at the target path.
  EXPECT_FALSE(std::filesystem::exists(limited));
}

}  // namespace
