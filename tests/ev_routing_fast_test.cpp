// The graph-file EV planner on small graphs written by code: charge sizing and its cosmetic
// skip, the battery simulation, station ranking and candidate lists, station snapping, the top-up
// repair and its exact undo, stop placement with squashing, and the planner's outcomes.

#include "ev_routing_fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/graph_writer.h"
#include "support/process.h"
#include "util/log.h"

namespace {

namespace vr = velorin_routing;
namespace evf = vr::ev_routing_fast;
using test_support::GraphEdge;
using test_support::GraphSpec;
using vr::charging::ChargingStation;
using vr::ev_routing::ChargeStop;
using vr::ev_routing::EvPlanParams;
using vr::graph::MappedGraph;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs `body` with the planner's INFO events on and returns what they printed.
bool install_logger() {
  static const bool installed = vr::log::install(
      vr::log::Filter{vr::log::Level::Off,
                      {{"velorin_routing::ev_routing_fast", vr::log::Level::Info, false}}},
      false);
  return installed;
}

template <typename F>
std::string planner_log(F&& body) {
  EXPECT_TRUE(install_logger());
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

ChargingStation station(std::int64_t id, double lat, double lon, std::optional<float> power_kw,
                        std::optional<std::string> op = std::nullopt,
                        std::optional<std::string> network = std::nullopt) {
  ChargingStation s;
  s.id = id;
  s.source = "test";
  s.lat = lat;
  s.lon = lon;
  s.power_kw = power_kw;
  s.operator_name = std::move(op);
  s.network = std::move(network);
  return s;
}

EvPlanParams params(double capacity, double initial, double min, double target,
                    std::optional<double> cap = std::nullopt) {
  EvPlanParams p;
  p.battery_capacity_kwh = capacity;
  p.initial_charge_kwh = initial;
  p.min_charge_kwh = min;
  p.charge_target_kwh = target;
  p.max_charge_power_kw = cap;
  return p;
}

// ~1 km steps east on latitude 47 (0.013 degrees is 986 m there), edges of 1,000 m.
constexpr double kLat = 47.0;
constexpr double kLon = 8.0;
constexpr double kStep = 0.013;
constexpr double kRowGap = 0.0089;  // 990 m north

GraphEdge road(std::uint32_t a, std::uint32_t b, std::uint8_t road_class = 11) {
  GraphEdge e;
  e.source = a;
  e.target = b;
  e.length_m = 1000.0f;
  e.road_class = road_class;
  return e;
}

// Nodes 0 .. n-1 in a row, two-way; with `fold` the row turns north after `fold` nodes and runs
// back west, so that node fold + k lies north of node fold - 1 - k.
GraphSpec line_spec(std::uint32_t n, std::optional<std::uint32_t> fold = std::nullopt) {
  GraphSpec spec;
  spec.cell_size_deg = 0.05f;
  for (std::uint32_t i = 0; i < n; ++i) {
    double lat = kLat;
    double lon = kLon + kStep * i;
    if (fold && i >= *fold) {
      lat += kRowGap;
      lon = kLon + kStep * (2 * *fold - 1 - i);
    }
    spec.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), 1000 + i});
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    spec.edges.push_back(road(i, i + 1));
    spec.edges.push_back(road(i + 1, i));
  }
  return spec;
}

struct Graph {
  test_support::TempDir dir;
  MappedGraph g;
  explicit Graph(const GraphSpec& spec) {
    test_support::write_graph_file(dir.path() / "g.bin", spec);
    g = MappedGraph::open((dir.path() / "g.bin").string());
  }
};

std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// A vehicle that needs about 1.2 kWh per kilometre, so that stops come every few nodes.
vr::profile::EvProfile heavy_ev() {
  vr::config::EvConfig c;
  c.base_consumption_wh_per_km = 1000.0f;
  return vr::profile::EvProfile::from_config(c);
}

vr::profile::RoutingProfile routing_of(const vr::profile::EvProfile& ev) { return {ev}; }

// Energy of one 1,000 m residential edge, kWh.
double edge_kwh(const vr::profile::EvProfile& ev) {
  return static_cast<double>(ev.compute_energy_inline(std::string_view("residential"), false, 0,
                                                      false, false, 1000.0f, 0.0f, 0.0f)) /
         1000.0;
}

// ---------------------------------------------------------------------------------------------

TEST(SmartCharge, SizingAndCosmeticSkip) {
  struct Case {
    std::string name;
    double needed, arrival;
    std::optional<float> power;
    std::optional<double> cap;
    double departure;
    bool stop;
    double added, minutes;
    float power_used;
  };
  // Capacity 40, reserve 4, charge target 32 (its 90 % is 28.8).
  const double at_90 = 0.9 * 32.0;
  const Case cases[] = {
      {"needed plus reserve plus 1", 10.0, 5.0, 50.0f, {}, 15.0, true, 10.0, 12.0, 50.0f},
      {"cosmetic: all three tests hold", 25.0, 29.0, 50.0f, {}, 29.0, false, 0, 0, 0},
      {"cosmetic at exactly 90 % of the target", 25.0, at_90, 50.0f, {}, at_90, false, 0, 0, 0},
      {"small but arriving low", 1.0, 5.5, 50.0f, {}, 6.0, true, 0.5, 0.6, 50.0f},
      {"small but slow (24 min)", 25.0, 28.8, 3.0f, {}, 30.0, true, 1.2, 24.0, 3.0f},
      {"1.5 kWh or more", 26.5, 29.0, 50.0f, {}, 31.5, true, 2.5, 3.0, 50.0f},
      {"no power: 50 kW", 10.0, 5.0, std::nullopt, {}, 15.0, true, 10.0, 12.0, 50.0f},
      {"vehicle cap 11 kW", 10.0, 5.0, 150.0f, 11.0, 15.0, true, 10.0, 10.0 / 11.0 * 60.0, 11.0f},
      {"capped by the capacity", 50.0, 5.0, 50.0f, {}, 40.0, true, 35.0, 42.0, 50.0f},
      {"arrival above the target, below 90 %", 1.0, 7.0, 50.0f, {}, 7.0, true, 0.0, 0.0, 50.0f},
      {"power 0: infinite minutes", 10.0, 5.0, 0.0f, {}, 15.0, true, 10.0, kInf, 0.0f},
      {"NaN cap is ignored", 10.0, 5.0, 50.0f, kNaN, 15.0, true, 10.0, 12.0, 50.0f},
  };
  for (const Case& c : cases) {
    const EvPlanParams p = params(40.0, 40.0, 4.0, 32.0, c.cap);
    const auto [departure, stop] = evf::smart_charge_stop_for_charger_waypoint(
        p, station(7, 47, 8, c.power, "Op"), c.needed, c.arrival);
    EXPECT_DOUBLE_EQ(departure, c.departure) << c.name;
    ASSERT_EQ(stop.has_value(), c.stop) << c.name;
    if (!stop) continue;
    EXPECT_EQ(stop->station_name, "Op") << c.name;
    EXPECT_EQ(stop->station_id, 7) << c.name;
    EXPECT_NEAR(stop->energy_added_kwh, c.added, 1e-9) << c.name;
    if (std::isinf(c.minutes)) {
      EXPECT_TRUE(std::isinf(stop->charge_time_min)) << c.name;
    } else {
      EXPECT_NEAR(stop->charge_time_min, c.minutes, 1e-9) << c.name;
    }
    EXPECT_DOUBLE_EQ(stop->battery_after_kwh, c.departure) << c.name;
    EXPECT_EQ(stop->power_kw, c.power_used) << c.name;
  }
}

TEST(SmartCharge, NamesAndSkipLine) {
  const EvPlanParams p = params(40.0, 40.0, 4.0, 32.0);
  const auto unnamed =
      evf::smart_charge_stop_for_charger_waypoint(p, station(4711, 47, 8, 50.0f), 10.0, 5.0);
  ASSERT_TRUE(unnamed.second);
  EXPECT_EQ(unnamed.second->station_name, "Station #4711");
  const std::string log = planner_log([&] {
    evf::smart_charge_stop_for_charger_waypoint(p, station(4711, 47, 8, 50.0f), 25.0, 29.0);
  });
  EXPECT_NE(log.find(" WARN velorin_routing::ev_routing_fast: EV: skip cosmetic charge at ? "
                     "(arrival 29.0 kWh, +1.00 kWh, 1 min)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(evf::station_label(station(1, 0, 0, {}, std::nullopt, "NetA")), "NetA");
  EXPECT_EQ(evf::station_label(station(1, 0, 0, {}, "", "NetA")), "");
}

TEST(BatterySimulation, LevelsFeasibilityAndMissingEdges) {
  const Graph line(line_spec(5));
  const auto ev = heavy_ev();
  const double k = edge_kwh(ev);
  const auto path = iota(0, 4);

  const evf::BatterySim full = evf::simulate_battery(line.g, path, ev, 10.0, 1.0);
  EXPECT_TRUE(full.feasible);
  EXPECT_FALSE(full.infeasible_at);
  ASSERT_EQ(full.soc_kwh.size(), 5u);
  ASSERT_EQ(full.energy_wh.size(), 4u);
  EXPECT_DOUBLE_EQ(full.total_dist_m, 4000.0);
  EXPECT_NEAR(full.total_energy_wh, 4000.0 * k, 1e-6);
  EXPECT_DOUBLE_EQ(full.soc_kwh[1], 10.0 - k);

  // Below the minimum from position 3 on; the walk still covers the whole path.
  const evf::BatterySim short_of = evf::simulate_battery(line.g, path, ev, 1.0 + 2.5 * k, 1.0);
  EXPECT_FALSE(short_of.feasible);
  EXPECT_EQ(short_of.infeasible_at, 3u);
  EXPECT_EQ(short_of.soc_kwh.size(), 5u);
  EXPECT_NEAR(short_of.total_energy_wh, 4000.0 * k, 1e-6);

  // Arriving exactly at the minimum is feasible.
  const double departure = 3.0;
  const double exact_min = departure + (k * 1000.0) / -1000.0;
  EXPECT_TRUE(evf::simulate_battery(line.g, iota(0, 1), ev, departure, exact_min).feasible);

  // An empty path and a single node: the departure level only, never compared.
  for (const auto& p : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{2}}) {
    const evf::BatterySim one = evf::simulate_battery(line.g, p, ev, 0.5, 1.0);
    EXPECT_TRUE(one.feasible);
    EXPECT_EQ(one.soc_kwh, std::vector<double>{0.5});
    EXPECT_TRUE(one.energy_wh.empty());
    EXPECT_EQ(one.total_energy_wh, 0.0);
  }

  // 0 -> 2 has no edge: one WARN, the pair costs nothing.
  evf::BatterySim gap;
  const std::string log = planner_log([&] {
    gap = evf::simulate_battery(line.g, std::vector<std::uint32_t>{0, 2, 3}, ev, 5.0, 1.0);
  });
  EXPECT_NE(log.find(" WARN velorin_routing::ev_routing_fast: Edge not found in graph: node 0 -> "
                     "node 2\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(gap.soc_kwh[1], 5.0);
  EXPECT_EQ(gap.dist_m[0], 0.0);
  EXPECT_DOUBLE_EQ(gap.total_dist_m, 1000.0);
}

TEST(Ranking, ScoresAndCandidateOrder) {
  const EvPlanParams none = params(40, 40, 4, 32);
  const EvPlanParams capped = params(40, 40, 4, 32, 50.0);
  EXPECT_NEAR(evf::station_rank_score(station(1, 0, 0, 50.0f), 100.0, none), 50.0 / 350.0, 1e-12);
  EXPECT_NEAR(evf::station_rank_score(station(1, 0, 0, 150.0f), 1000.0, none), 0.12, 1e-12);
  EXPECT_NEAR(evf::station_rank_score(station(1, 0, 0, 150.0f), 1000.0, capped), 0.04, 1e-12);
  EXPECT_NEAR(evf::station_rank_score(station(1, 0, 0, 0.2f), 0.0, none), 0.5 / 250.0, 1e-12);
  EXPECT_NEAR(evf::station_rank_score(station(1, 0, 0, {}), 0.0, none), 7.0 / 250.0, 1e-12);
  EXPECT_FALSE(std::isnan(evf::station_rank_score(station(1, 0, 0, NAN), 0.0, none)));
  EXPECT_FALSE(std::isnan(evf::station_rank_score(station(1, 0, 0, 50.0f), kNaN, none)));

  const Graph line(line_spec(3));
  const double north = 0.0009;  // ~100 m
  std::vector<ChargingStation> stations = {
      station(1, kLat + north * 10, kLon, 150.0f),  // 1 km: 0.12
      station(2, kLat + north, kLon, 50.0f),        // 100 m: 0.143
      station(3, kNaN, kLon, 50.0f),                // no position: never a candidate
      station(4, kLat + north, kLon, 50.0f),        // same score as 2: after it
      station(5, kLat + north, kLon, 350.0f),       // excluded
      station(6, kLat, kLon + 0.2, 350.0f),         // ~15 km: outside 10 km
  };
  const std::vector<std::int64_t> excluded = {5};
  const auto ids = [&](const std::vector<evf::Candidate>& cs) {
    std::vector<std::int64_t> out;
    for (const auto& c : cs) out.push_back(c.station->id);
    return out;
  };
  EXPECT_EQ(ids(evf::candidate_stations(line.g, 0, 10'000.0, stations, excluded, none)),
            (std::vector<std::int64_t>{2, 4, 1}));
  EXPECT_EQ(ids(evf::candidate_stations(line.g, 0, 10'000.0, stations, excluded, capped)),
            (std::vector<std::int64_t>{2, 4, 1}));
  EXPECT_EQ(ids(evf::candidate_stations(line.g, 0, 20'000.0, stations, {}, none)),
            (std::vector<std::int64_t>{5, 2, 4, 1, 6}));

  // At most 48, the best ones, equal scores in list order.
  std::vector<ChargingStation> many;
  for (int i = 0; i < 60; ++i)
    many.push_back(station(100 + i, kLat, kLon, i == 59 ? 300.0f : 50.0f));
  const auto top = evf::candidate_stations(line.g, 0, 10'000.0, many, {}, none);
  ASSERT_EQ(top.size(), evf::MAX_CANDIDATES);
  EXPECT_EQ(top[0].station->id, 159);
  EXPECT_EQ(top[1].station->id, 100);
  EXPECT_EQ(top[47].station->id, 146);
}

TEST(Snapping, NodeTestsAndStationsOffTheGraph) {
  GraphSpec spec = line_spec(4);
  // Node 4: reached only over a motorway from node 3; node 5: no edges.
  spec.nodes.push_back({static_cast<float>(kLat), static_cast<float>(kLon + 4 * kStep), 2000});
  spec.nodes.push_back({static_cast<float>(kLat + 0.02), static_cast<float>(kLon), 2001});
  spec.edges.push_back(road(3, 4, 0));
  spec.edges.push_back(road(4, 3, 0));
  const Graph g(spec);
  EXPECT_TRUE(evf::node_has_non_mainline_access(g.g, 3));
  EXPECT_FALSE(evf::node_has_non_mainline_access(g.g, 4));
  EXPECT_FALSE(evf::node_has_non_mainline_access(g.g, 5));

  // Next to the motorway node: the routable node off the main lines wins if within 5 km.
  const auto at4 = evf::snap_station(g.g, station(1, kLat, kLon + 4 * kStep, 50.0f));
  ASSERT_TRUE(at4);
  EXPECT_EQ(at4->node, 3u);
  // Outside the grid, or without a position: nothing, and no failure.
  EXPECT_FALSE(evf::snap_station(g.g, station(2, 10.0, 10.0, 50.0f)));
  EXPECT_FALSE(evf::snap_station(g.g, station(3, kNaN, kNaN, 50.0f)));
}

TEST(TopUp, AppliedWhenItFixesTheLegAndRestoredExactlyOtherwise) {
  const Graph line(line_spec(3));
  const auto ev = heavy_ev();
  const double k = edge_kwh(ev);
  const auto path = iota(0, 2);
  // A reserve a little under 4.0, so that the raised level clears it whatever the rounding.
  const EvPlanParams p = params(40.0, 40.0, 3.9, 32.0);

  // Short by 2.0 kWh after a stop that charged to 30.0 kWh at 50 kW.
  ChargeStop stop{"Op", 7, 10.0, 12.0, 30.0, 50.0f};
  double level = 4.0 + 2.0 * k - 2.0;
  const auto fixed = evf::top_up_previous_stop(line.g, path, ev, p, stop, level, 2.0);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->feasible);
  EXPECT_DOUBLE_EQ(stop.battery_after_kwh, 32.0);
  EXPECT_DOUBLE_EQ(stop.energy_added_kwh, 12.0);
  EXPECT_DOUBLE_EQ(stop.charge_time_min, 14.4);
  EXPECT_DOUBLE_EQ(level, 4.0 + 2.0 * k);

  // Not enough: every value comes back bit for bit, also an infinite time at a power of 0 and
  // values that adding and subtracting would change.
  struct Case {
    ChargeStop stop;
    double level;
  };
  const Case cases[] = {
      {{"Op", 7, 0.1, 0.7, 30.1, 50.0f}, 0.1},
      {{"Zero", 8, 10.0, kInf, 30.0, 0.0f}, 0.3},
  };
  for (const Case& c : cases) {
    ChargeStop s = c.stop;
    double lv = c.level;
    EXPECT_FALSE(evf::top_up_previous_stop(line.g, path, ev, p, s, lv, 0.2));
    EXPECT_TRUE(same_bits(s.battery_after_kwh, c.stop.battery_after_kwh)) << c.stop.station_name;
    EXPECT_TRUE(same_bits(s.energy_added_kwh, c.stop.energy_added_kwh)) << c.stop.station_name;
    EXPECT_TRUE(same_bits(s.charge_time_min, c.stop.charge_time_min)) << c.stop.station_name;
    EXPECT_TRUE(same_bits(lv, c.level)) << c.stop.station_name;
  }
}

// ---------------------------------------------------------------------------------------------
// Stop placement on a row of 24 nodes. With a reserve of 1 kWh and an edge of k kWh, starting at
// 1 + 5.5k breaks the reserve at node 6, and a charge target of 1 + 10.5k lasts ten edges.

struct Placement {
  const vr::profile::EvProfile ev = heavy_ev();
  const double k = edge_kwh(ev);
  EvPlanParams p = params(100.0, 1.0 + 5.5 * k, 1.0, 1.0 + 10.5 * k);
  std::vector<ChargingStation> stations;

  // A station ~55 m south of each listed node (inside the grid), id 100 + node.
  explicit Placement(std::initializer_list<std::uint32_t> nodes, bool folded = false) {
    for (std::uint32_t n : nodes) {
      double lat = kLat - 0.0005;
      double lon = kLon + kStep * n;
      if (folded && n >= 12) {
        lat += kRowGap;
        lon = kLon + kStep * (23 - n);
      }
      stations.push_back(station(100 + n, lat, lon, 50.0f, "Op" + std::to_string(n)));
    }
  }

  std::vector<evf::Waypoint> plan(const MappedGraph& g, const std::vector<std::int64_t>& excluded,
                                  std::string* log) {
    std::vector<evf::Waypoint> out;
    const std::string text = planner_log([&] {
      out = evf::build_charge_plan(g, iota(0, 23), p, ev, routing_of(ev), stations, 23, 50'000'000,
                                   excluded);
    });
    if (log) *log = text;
    return out;
  }
};

std::vector<std::pair<std::int64_t, std::uint32_t>> stops_of(const std::vector<evf::Waypoint>& w) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> out;
  for (const auto& wp : w) out.push_back({wp.station ? wp.station->id : -1, wp.node});
  return out;
}

TEST(BuildChargePlan, PlacementsLimitsAndExclusions) {
  const Graph line(line_spec(24));
  using Stops = std::vector<std::pair<std::int64_t, std::uint32_t>>;
  {
    Placement pl({5, 15});
    std::string log;
    const auto plan = pl.plan(line.g, {}, &log);
    ASSERT_EQ(stops_of(plan), (Stops{{105, 5}, {115, 15}, {-1, 23}}));
    EXPECT_NEAR(plan[0].energy_to_next_kwh, 10 * pl.k, 1e-9);
    EXPECT_NEAR(plan[1].energy_to_next_kwh, 8 * pl.k, 1e-9);
    EXPECT_EQ(plan[2].energy_to_next_kwh, 0.0);
    EXPECT_NE(log.find("INFO velorin_routing::ev_routing_fast:   Place stop #1: Op5 (#105) near "
                       "path[5], snap 56m\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  Place stop #2: Op15 (#115) near path[15], snap 56m\n"),
              std::string::npos);
  }
  {
    // The stop limit ends the placement after the limit-th stop.
    Placement pl({5, 15});
    pl.p.max_charge_stops = 1;
    std::string log;
    EXPECT_EQ(stops_of(pl.plan(line.g, {}, &log)), (Stops{{105, 5}, {-1, 23}}));
    EXPECT_NE(log.find("WARN velorin_routing::ev_routing_fast: Reached max charge stops (1) during "
                       "planning\n"),
              std::string::npos);
  }
  {
    // An excluded station is never chosen; the one 10 km on cannot be reached.
    Placement pl({5, 15});
    std::string log;
    EXPECT_EQ(stops_of(pl.plan(line.g, {105}, &log)), (Stops{{-1, 23}}));
    EXPECT_NE(log.find("WARN velorin_routing::ev_routing_fast: No reachable station found near "
                       "path[0..6]; aborting\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No reachable station found during forward placement\n"), std::string::npos);
  }
  {
    // Breaking the reserve on the first pair leaves no candidate position.
    Placement pl({5, 15});
    pl.p.initial_charge_kwh = 1.0 + 0.5 * pl.k;
    std::string log;
    EXPECT_EQ(stops_of(pl.plan(line.g, {}, &log)), (Stops{{-1, 23}}));
    EXPECT_NE(log.find("No reachable station found near path[0..1]; aborting\n"),
              std::string::npos);
  }
  {
    // Enough charge for the whole row.
    Placement pl({5, 15});
    pl.p.initial_charge_kwh = 100.0;
    std::string log;
    EXPECT_EQ(stops_of(pl.plan(line.g, {}, &log)), (Stops{{-1, 23}}));
    EXPECT_NE(log.find("WARN velorin_routing::ev_routing_fast: No reachable station found during "
                       "forward placement\n"),
              std::string::npos);
  }
}

TEST(BuildChargePlan, RedundantStopIsDropped) {
  // The row folds back after node 11; a road from node 5 north to node 18 reaches the end in six
  // edges, so the second stop is not needed.
  GraphSpec spec = line_spec(24, 12);
  spec.edges.push_back(road(5, 18));
  spec.edges.push_back(road(18, 5));
  const Graph g(spec);
  Placement pl({5, 15}, true);
  std::string log;
  const auto plan = pl.plan(g.g, {}, &log);
  ASSERT_EQ(stops_of(plan),
            (std::vector<std::pair<std::int64_t, std::uint32_t>>{{105, 5}, {-1, 23}}));
  EXPECT_NE(log.find("INFO velorin_routing::ev_routing_fast: EV placement: drop redundant "
                     "intermediate stop #115 (Op15) \xE2\x80\x94 still feasible to next at "),
            std::string::npos)
      << log;
  // The energy to the next waypoint follows the given path, not the shortcut.
  EXPECT_NEAR(plan[0].energy_to_next_kwh, 18 * pl.k, 1e-9);
}

TEST(RoutedEnergy, NeedsANextWaypoint) {
  const Graph line(line_spec(6));
  const auto ev = heavy_ev();
  const std::vector<evf::Waypoint> only_dest = {{std::nullopt, 0.0, 5}};
  EXPECT_FALSE(evf::routed_energy_kwh_to_plan_next(line.g, ev, routing_of(ev), 1000, 0, only_dest));
  const std::vector<evf::Waypoint> two = {{station(1, kLat, kLon, 50.0f), 9.0, 2},
                                          {std::nullopt, 0.0, 5}};
  const auto kwh = evf::routed_energy_kwh_to_plan_next(line.g, ev, routing_of(ev), 1000, 2, two);
  ASSERT_TRUE(kwh);
  EXPECT_NEAR(*kwh, 3 * edge_kwh(ev), 1e-9);
  // The search fails (no steps): absent.
  EXPECT_FALSE(evf::routed_energy_kwh_to_plan_next(line.g, ev, routing_of(ev), 0, 2, two));
}

TEST(PlanEvRoute, OutcomesOnARow) {
  const Graph line(line_spec(24));
  Placement pl({5, 15});
  const auto routing = routing_of(pl.ev);
  {
    // Feasible: one leg over the full route, no plan.
    EvPlanParams p = pl.p;
    p.initial_charge_kwh = 100.0;
    const auto out = evf::plan_ev_route(line.g, 0, 23, routing, pl.ev, p, pl.stations, 50'000'000);
    const auto& r = std::get<evf::EvRouteFastResult>(out);
    ASSERT_EQ(r.route.legs.size(), 1u);
    EXPECT_EQ(r.leg_paths, std::vector<std::vector<std::uint32_t>>{iota(0, 23)});
    EXPECT_EQ(r.route.charge_stops, 0u);
    EXPECT_EQ(r.route.legs[0].route_nodes.front(), 1000);
    EXPECT_NEAR(r.route.final_charge_kwh, 100.0 - 23 * pl.k, 1e-9);
  }
  {
    // Two stops; every leg starts where the previous one ended.
    evf::SearchStats stats;
    const auto out =
        evf::plan_ev_route(line.g, 0, 23, routing, pl.ev, pl.p, pl.stations, 50'000'000, &stats);
    const auto& r = std::get<evf::EvRouteFastResult>(out);
    ASSERT_EQ(r.route.legs.size(), 3u);
    EXPECT_EQ(r.route.charge_stops, 2u);
    EXPECT_EQ(r.leg_paths[0].back(), 5u);
    EXPECT_EQ(r.leg_paths[1].front(), 5u);
    EXPECT_EQ(r.leg_paths[2].back(), 23u);
    EXPECT_EQ(r.route.legs[0].charge_stop->station_id, 105);
    EXPECT_EQ(r.route.legs[1].charge_stop->station_id, 115);
    EXPECT_GE(r.route.final_charge_kwh, pl.p.min_charge_kwh);
    EXPECT_GT(stats.searches, 3u);
  }
  {
    // The full route search fails: its error is the result.
    const auto out = evf::plan_ev_route(line.g, 0, 23, routing, pl.ev, pl.p, pl.stations, 0);
    EXPECT_TRUE(std::holds_alternative<vr::router::RouteFindError>(out));
  }
  {
    // No station: one infeasible leg below the reserve.
    std::string log;
    evf::EvPlanOutcome out;
    log = planner_log(
        [&] { out = evf::plan_ev_route(line.g, 0, 23, routing, pl.ev, pl.p, {}, 50'000'000); });
    const auto& r = std::get<evf::EvRouteFastResult>(out);
    ASSERT_EQ(r.route.legs.size(), 1u);
    EXPECT_LT(r.route.final_charge_kwh, pl.p.min_charge_kwh);
    EXPECT_NE(log.find("WARN velorin_routing::ev_routing_fast:     All fixes failed; emitting "
                       "infeasible leg\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(TopUp, ExactShortfallClearsTheReserveDespiteRounding) {
  const Graph line(line_spec(3));
  const auto ev = heavy_ev();
  const auto path = iota(0, 2);
  // Departure levels whose exact top-up arrives a few ulps below the reserve when the two edges
  // are subtracted again (0.49999999999999956 for a reserve of 0.5).
  struct Case {
    double reserve;
    double level;
  };
  const Case cases[] = {{0.5, 0.3}, {1.0, 0.8}, {3.9, 0.1}};
  for (const Case& c : cases) {
    const EvPlanParams p = params(40.0, 40.0, c.reserve, 32.0);
    const double shortfall =
        c.reserve - evf::simulate_battery(line.g, path, ev, c.level, c.reserve).soc_kwh.back();
    const auto raised = evf::simulate_battery(line.g, path, ev, c.level + shortfall, c.reserve);
    ASSERT_FALSE(raised.feasible) << c.reserve;  // the case needs the tolerance
    ASSERT_GT(raised.soc_kwh.back(), c.reserve - 1e-12) << c.reserve;

    ChargeStop stop{"Op", 7, 10.0, 12.0, 30.0, 50.0f};
    double level = c.level;
    const auto fixed = evf::top_up_previous_stop(line.g, path, ev, p, stop, level, shortfall);
    ASSERT_TRUE(fixed) << c.reserve;
    EXPECT_EQ(fixed->soc_kwh.back(), raised.soc_kwh.back()) << c.reserve;
    EXPECT_EQ(stop.battery_after_kwh, 30.0 + shortfall) << c.reserve;
    EXPECT_EQ(level, c.level + shortfall) << c.reserve;

    // A real shortfall, a micro-kWh more than the top-up, still fails and restores everything.
    ChargeStop short_stop{"Op", 7, 10.0, 12.0, 30.0, 50.0f};
    double short_level = c.level;
    EXPECT_FALSE(
        evf::top_up_previous_stop(line.g, path, ev, p, short_stop, short_level, shortfall - 1e-6))
        << c.reserve;
    EXPECT_EQ(short_stop.battery_after_kwh, 30.0) << c.reserve;
    EXPECT_EQ(short_level, c.level) << c.reserve;
  }
}
