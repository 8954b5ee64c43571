// The electric-vehicle trip document: battery samples along a leg, legs of one node or none,
// stop features, and percentages of a zero capacity.
#include "ev_geojson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph.h"
#include "profile.h"
#include "support/graph_writer.h"
#include "support/process.h"
#include "util/json.h"

namespace {

namespace vr = velorin_routing;
using vr::ev_routing::RouteLeg;
using vr::ev_routing_fast::EvRouteFastResult;

// A row of 25 nodes, 0.001 degrees apart, with level edges both ways.
struct Row {
  // The directory is declared before the graph, so it is destroyed after it and the file stays in
  // place while the mapping lives.
  test_support::TempDir dir;
  vr::graph::MappedGraph graph;
  Row() {
    test_support::GraphSpec spec;
    for (std::uint32_t i = 0; i < 25; ++i) {
      // Each node sits 0.001 degrees east of the last, at latitude 47; its third value is 100 + i.
      spec.nodes.push_back({47.0f, 8.0f + 0.001f * static_cast<float>(i), 100 + i});
      if (i > 0) {
        test_support::GraphEdge e;
        e.source = i - 1;
        e.target = i;
        e.length_m = 76.0f;
        // Every edge climbs from 400 to 401.5 m, which is why the second coordinate's third value
        // is 401.5.
        e.elevations_m = std::pair{400.0f, 401.5f};
        spec.edges.push_back(e);
      }
    }
    test_support::write_graph_file(dir.path() / "g.bin", spec);
    graph = vr::graph::MappedGraph::open((dir.path() / "g.bin").string());
  }
};

// Node indices 0 to n-1, a path along the row starting at the first node.
std::vector<std::uint32_t> first_nodes(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Comparing printed text checks the exact number as written, such as "80.0" or "null", not just a
// nearby double.
std::string text(const nlohmann::json& v) { return vr::util::to_pretty_json(v); }

TEST(EvGeojson, SamplesAlongLegsOfEveryLength) {
  const Row row;
  const auto profile = vr::profile::RoutingProfile::by_name_with_config("ev-default", {});
  struct Case {
    std::uint32_t nodes;
    std::vector<double> samples;  // empty: no samples member
  };
  const std::vector<Case> cases = {
      {3, {40.0, 35.0, 30.0}},
      {10, {40.0, 38.9, 37.8, 36.7, 35.6, 34.4, 33.3, 32.2, 31.1, 30.0}},
      // 11 nodes: indices 0 to 9, the end level is not among them.
      {11, {40.0, 39.0, 38.0, 37.0, 36.0, 35.0, 34.0, 33.0, 32.0, 31.0}},
      // 25 nodes: every second index, 0 to 18.
      {25, {40.0, 39.2, 38.3, 37.5, 36.7, 35.8, 35.0, 34.2, 33.3, 32.5}},
      {1, {}},
  };
  for (const Case& c : cases) {
    EvRouteFastResult result;
    RouteLeg leg;
    leg.battery_start_kwh = 40.0;
    leg.battery_end_kwh = 30.0;
    result.route.legs.push_back(leg);
    result.leg_paths.push_back(first_nodes(c.nodes));
    vr::ev_routing::EvPlanParams params;
    // A capacity of 50 kWh turns the 40 and 30 kWh levels into 80 and 60 percent.
    params.battery_capacity_kwh = 50.0;
    const nlohmann::json doc = pathorn::build_ev_geojson(row.graph, result, profile, params,
                                                         {47.0, 8.0}, {47.0, 8.1}, 1.0);
    const auto& props = doc["features"][0]["properties"];
    if (c.samples.empty()) {
      EXPECT_FALSE(props.contains("battery_samples_kwh")) << c.nodes;
      // A single node has no edge, so the ascent is 0.
      EXPECT_EQ(text(props["ascent_m"]), "0.0");
    } else {
      EXPECT_EQ(props["battery_samples_kwh"].get<std::vector<double>>(), c.samples) << c.nodes;
    }
    EXPECT_EQ(text(props["battery_start_pct"]), "80.0");
    EXPECT_EQ(text(props["battery_end_pct"]), "60.0");
    const auto& coords = doc["features"][0]["geometry"]["coordinates"];
    ASSERT_EQ(coords.size(), c.nodes);
    // The first position has two values; the following ones also carry an elevation.
    EXPECT_EQ(coords[0].size(), 2u);
    if (c.nodes > 1) {
      EXPECT_EQ(text(coords[1][2]), "401.5");
    }
  }
}

TEST(EvGeojson, StopFeaturesEmptyPathsAndZeroCapacity) {
  const Row row;
  const auto profile = vr::profile::RoutingProfile::by_name_with_config("ev-default", {});
  EvRouteFastResult result;
  RouteLeg leg;
  leg.battery_start_kwh = 20.0;
  leg.battery_end_kwh = 5.0;
  leg.charge_stop = vr::ev_routing::ChargeStop{"Op", 7, 10.0, 12.0, 15.0, 11.1f};
  result.route.legs = {leg, leg, leg};
  // Three legs but only two paths; the second path is empty.
  result.leg_paths = {first_nodes(4), {}};  // the third leg has no path
  vr::ev_routing::EvPlanParams params;      // capacity 0
  const nlohmann::json doc =
      pathorn::build_ev_geojson(row.graph, result, profile, params, {47.0, 8.0}, {47.0, 8.1}, 1.0);
  const auto& f = doc["features"];
  // The three features are the line and stop of leg 0, then the line of leg 1.
  ASSERT_EQ(f.size(), 3u);  // line and stop of leg 0, line of leg 1 without a stop
  EXPECT_EQ(f[1]["geometry"]["type"], "Point");
  // The power was given as the float 11.1, so it prints as that float widened to double.
  EXPECT_EQ(text(f[1]["properties"]["power_kw"]), "11.100000381469727");
  EXPECT_EQ(text(f[1]["properties"]["battery_before_kwh"]), "5.0");
  EXPECT_EQ(f[1]["properties"]["leg_index"], 0);
  EXPECT_EQ(text(f[0]["properties"]["battery_start_pct"]), "null");
  // Leg 1's empty path gives a line without coordinates, while leg_total still counts all three
  // legs.
  EXPECT_EQ(f[2]["geometry"]["coordinates"].size(), 0u);
  EXPECT_EQ(f[2]["properties"]["leg_total"], 3);
  EXPECT_EQ(doc["properties"]["legs"], 3);
}

}  // namespace
