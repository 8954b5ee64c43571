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

#include "spatial.h"
#include "support/graph_writer.h"
#include "support/log_events.h"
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

// ---------------------------------------------------------------------------------------------
// Stations off the route. A row of nodes 1/16 degree (about 4.74 km) apart on latitude 47 with
// two-way roads stored 5,000 m long; every station stands at the end of its own dead-end road
// south of the row, so reaching it costs energy, the detour rejoins where the station is nearest,
// and a routed leg differs from the planned path. The vehicle uses exactly 1 kWh per stored km
// (no air resistance), so every battery level below is an exact binary fraction worked out by
// hand: position j of the row is reached with initial - 5 j kWh.

constexpr double kKmPerDegree = 6371.0 * 0.017453292519943295;
constexpr double kRowKwh = 5.0;

vr::profile::EvProfile exact_ev() {
  vr::config::EvConfig c;
  c.base_consumption_wh_per_km = 1000.0f;
  c.aero_factor = 0.0f;
  return vr::profile::EvProfile::from_config(c);
}

GraphEdge road_m(std::uint32_t a, std::uint32_t b, double metres) {
  GraphEdge e = road(a, b);
  e.length_m = static_cast<float>(metres);
  return e;
}

struct StationRow {
  GraphSpec spec;
  std::vector<ChargingStation> stations;  // one per dead-end road, in the order added
  std::vector<std::uint32_t> station_nodes;

  // Row nodes 0 .. n-1 (OpenStreetMap ids 1000 + index).
  explicit StationRow(std::uint32_t n) {
    spec.cell_size_deg = 0.05f;
    for (std::uint32_t i = 0; i < n; ++i) {
      spec.nodes.push_back(
          {static_cast<float>(kLat), static_cast<float>(kLon + i / 16.0), 1000 + i});
    }
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      spec.edges.push_back(road_m(i, i + 1, kRowKwh * 1000.0));
      spec.edges.push_back(road_m(i + 1, i, kRowKwh * 1000.0));
    }
  }

  // A station `south_km` south of row position `at` (between two row nodes when fractional) on a
  // two-way road of `road_km` from row node `from`; the station stands on the road's end node.
  // Returns the index of the road's first edge (row node to station) in `spec.edges`.
  std::uint32_t add(std::int64_t id, std::string name, std::uint32_t from, double at,
                    double south_km, double road_km, float power_kw = 50.0f) {
    return add_at(id, std::move(name), from, kLat - south_km / kKmPerDegree, kLon + at / 16.0,
                  road_km, power_kw);
  }

  std::uint32_t add_at(std::int64_t id, std::string name, std::uint32_t from, double lat,
                       double lon, double road_km, float power_kw = 50.0f) {
    const auto node = static_cast<std::uint32_t>(spec.nodes.size());
    spec.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), 5000 + id});
    const auto first = static_cast<std::uint32_t>(spec.edges.size());
    spec.edges.push_back(road_m(from, node, road_km * 1000.0));
    spec.edges.push_back(road_m(node, from, road_km * 1000.0));
    // Standing on the node (its 32-bit position), the station snaps at 0 m.
    stations.push_back(station(id, static_cast<double>(spec.nodes.back().lat),
                               static_cast<double>(spec.nodes.back().lon), power_kw, name));
    station_nodes.push_back(node);
    return first;
  }

  const ChargingStation& by_id(std::int64_t id) const {
    for (const auto& s : stations) {
      if (s.id == id) return s;
    }
    throw std::invalid_argument("no station " + std::to_string(id));
  }
  std::uint32_t node_of(std::int64_t id) const {
    for (std::size_t i = 0; i < stations.size(); ++i) {
      if (stations[i].id == id) return station_nodes[i];
    }
    throw std::invalid_argument("no station " + std::to_string(id));
  }
};

// A position whose great-circle distance from (lat, lon) is exactly `metres`, about that far south,
// and the next representable latitude beyond it (just over `metres`).
std::pair<std::pair<double, double>, std::pair<double, double>> exactly_m_south(double lat,
                                                                                double lon,
                                                                                double metres) {
  const double deg = metres / 1000.0 / kKmPerDegree;
  for (int k = 0; k < 1'000'000; ++k) {
    const double slon = lon + k * 1e-9;
    double near = lat - deg + 1e-4;  // closer than `metres`
    double far = lat - deg - 1e-4;   // farther
    while (std::nextafter(near, far) != far) {
      const double mid = near + (far - near) / 2.0;
      if (mid == near || mid == far) break;
      (vr::spatial::haversine_m(lat, lon, mid, slon) > metres ? far : near) = mid;
    }
    if (vr::spatial::haversine_m(lat, lon, near, slon) == metres) {
      return {{near, slon}, {far, slon}};
    }
  }
  throw std::runtime_error("no position at exactly that distance");
}

std::vector<std::string> planner_events(const std::string& log) {
  return test_support::log_events(log, "velorin_routing::ev_routing_fast");
}

TEST(StopSearch, ScanRefinementMarginAndRadii) {
  // Row 0 .. 30. Stations (id: row node of its road, km south = km of road):
  //   101 A: 24, 0.125      102 B: 14, 1      103 E: 4, 5      104 O: 0, 5      105 F: 17, 1
  //   106 T: road of 2.625 km from 24 to a point 1 km south of the middle of 24 and 25
  //   107 G: exactly 10,000 m south of node 14 (road of 10 km); 108 G+: just beyond it.
  // At 4.74 km spacing a station 1 km off the row is within 10 km of its node and two on either
  // side and within 20 km of four on either side; one 5 km off, of one and four.
  StationRow row(31);
  row.add(101, "A", 24, 24, 0.125, 0.125);
  row.add(102, "B", 14, 14, 1.0, 1.0);
  row.add(103, "E", 4, 4, 5.0, 5.0);
  row.add(104, "O", 0, 0, 5.0, 5.0);
  row.add(105, "F", 17, 17, 1.0, 1.0);
  row.add(106, "T", 24, 24.5, 1.0, 2.625);
  const auto [at_10km, beyond] = exactly_m_south(kLat, kLon + 14 / 16.0, 10'000.0);
  row.add_at(107, "G", 14, at_10km.first, at_10km.second, 10.0);
  row.stations.back().lat = at_10km.first;  // not the node's 32-bit position
  row.stations.back().lon = at_10km.second;
  row.stations.push_back(station(108, beyond.first, beyond.second, 50.0f, "G+"));
  row.station_nodes.push_back(row.station_nodes.back());
  ASSERT_EQ(
      vr::spatial::haversine_m(kLat, kLon + 14 / 16.0, row.by_id(107).lat, row.by_id(107).lon),
      10'000.0);
  const Graph g(row.spec);
  const auto ev = exact_ev();

  struct Case {
    std::string name;
    std::vector<std::int64_t> stations;
    std::uint32_t break_at;  // first row position below the 1 kWh reserve
    double spare;            // kWh above the reserve one position before it
    double charge_target;
    std::optional<std::pair<std::int64_t, std::uint32_t>> stop;  // station, route position
    std::string warn;                                            // a further WARN, if any
  };
  const Case cases[] = {
      // 24 has only 0.25 kWh spare (not over the 0.5 kWh margin); B passes at 14, 15 and 16, no
      // station at 17 to 21, A at 22 and 23 (arriving with 1.125 kWh).
      {"refined past a gap to the last passing position",
       {101, 102},
       25,
       0.25,
       200,
       {{101, 23}},
       ""},
      {"0.75 kWh spare clears the margin at 24", {101, 102}, 25, 0.75, 200, {{101, 24}}, ""},
      {"the margin holds in the 20 km pass too",
       {101},
       25,
       0.25,
       200,
       {},
       "No reachable station found near path[0..25]; aborting"},
      // Examined 24, 14, 4: E is within 10 km of 4 (and of 5, which the refinement takes).
      {"every 10 positions back", {103}, 25, 0.25, 200, {{103, 5}}, ""},
      // Examined 20 and 10; O is within 10 km of 0 and 1 only.
      {"the scan ends below 11 and never examines 0",
       {104},
       21,
       0.25,
       200,
       {},
       "No reachable station found near path[0..21]; aborting"},
      {"11, then 1", {104}, 12, 0.25, 200, {{104, 1}}, ""},
      {"20 km pass without refinement", {105}, 25, 0.25, 200, {{105, 14}}, ""},
      {"no 20 km pass after a 10 km hit", {103, 105}, 25, 0.25, 200, {{103, 5}}, ""},
      {"10,000 m is within the first pass", {101, 107}, 25, 0.25, 200, {{101, 23}}, ""},
      {"just over 10,000 m only in the second", {101, 108}, 25, 0.25, 200, {{108, 14}}, ""},
      // A charge target of 21 kWh lasts four edges from the window start, then no station.
      {"the next window starts where A is nearest (24), not at 23",
       {101, 102},
       25,
       0.25,
       21,
       {{101, 23}},
       "No reachable station found near path[24..29]; aborting"},
      // B is taken at 14; charged to 60 kWh the next window breaks twelve edges on, and only B,
      // from 15 and 16, is in reach there.
      {"a station placed in this call is not placed again",
       {102},
       15,
       3.25,
       60,
       {{102, 14}},
       "No reachable station found near path[14..26]; aborting"},
      {"equally near 24 and 25: the earlier",
       {106},
       25,
       3.25,
       21,
       {{106, 24}},
       "No reachable station found near path[24..29]; aborting"},
  };
  for (const Case& c : cases) {
    std::vector<ChargingStation> stations;
    for (std::int64_t id : c.stations) stations.push_back(row.by_id(id));
    const EvPlanParams p =
        params(400.0, 1.0 + c.spare + kRowKwh * (c.break_at - 1), 1.0, c.charge_target);
    std::vector<evf::Waypoint> plan;
    const std::string log = planner_log([&] {
      plan = evf::build_charge_plan(g.g, iota(0, 30), p, ev, routing_of(ev), stations, 30,
                                    50'000'000, {});
    });
    const auto events = planner_events(log);
    const auto has = [&](const std::string& e) {
      return std::find(events.begin(), events.end(), e) != events.end();
    };
    ASSERT_EQ(plan.size(), c.stop ? 2u : 1u) << c.name << "\n" << log;
    if (c.stop) {
      const auto [id, position] = *c.stop;
      EXPECT_EQ(plan[0].station->id, id) << c.name;
      EXPECT_EQ(plan[0].node, row.node_of(id)) << c.name;
      EXPECT_TRUE(has("INFO   Place stop #1: " + row.by_id(id).operator_name.value() + " (#" +
                      std::to_string(id) + ") near path[" + std::to_string(position) +
                      "], snap 0m"))
          << c.name << "\n"
          << log;
    }
    if (!c.warn.empty()) {
      EXPECT_TRUE(has("WARN " + c.warn)) << c.name << "\n" << log;
    }
  }
}

TEST(BuildChargePlan, SquashTestsTheStopAfterNext) {
  // The 1 km row folds back after node 17 (node 18 + j lies north of node 17 - j). Stations
  // beside 5, 15 and 25 give stops A, B, C; a charge lasts ten edges. A road 10-25 lets A reach C
  // in six edges, but not the destination (sixteen); a road 5-33 lets A reach it in about five.
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cross;
    std::vector<std::int64_t> stops;
  };
  const Case cases[] = {
      {"no shortcut: all three", {}, {105, 115, 125}},
      {"A reaches C: B goes, C stays", {{10, 25}}, {105, 125}},
      {"A reaches C, then the destination", {{10, 25}, {5, 33}}, {105}},
  };
  const auto ev = heavy_ev();
  const double k = edge_kwh(ev);
  const EvPlanParams p = params(100.0, 1.0 + 5.5 * k, 1.0, 1.0 + 10.5 * k);
  const std::vector<ChargingStation> stations = {
      station(105, kLat - 0.0005, kLon + kStep * 5, 50.0f, "A"),
      station(115, kLat - 0.0005, kLon + kStep * 15, 50.0f, "B"),
      station(125, kLat + kRowGap - 0.0005, kLon + kStep * 10, 50.0f, "C")};
  for (const Case& c : cases) {
    GraphSpec spec = line_spec(36, 18);
    for (const auto& [a, b] : c.cross) {
      GraphEdge e = road(a, b);
      e.length_m = a == 5 ? 3200.0f : 1000.0f;
      spec.edges.push_back(e);
      std::swap(e.source, e.target);
      spec.edges.push_back(e);
    }
    const Graph g(spec);
    std::vector<evf::Waypoint> plan;
    const std::string log = planner_log([&] {
      plan = evf::build_charge_plan(g.g, iota(0, 35), p, ev, routing_of(ev), stations, 35,
                                    50'000'000, {});
    });
    std::vector<std::int64_t> ids;
    for (const auto& w : plan) {
      if (w.station) ids.push_back(w.station->id);
    }
    EXPECT_EQ(ids, c.stops) << c.name << "\n" << log;
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.back().node, 35u);
    // The energy to the next stop follows the given path from stop to stop.
    const std::uint32_t next = ids.size() > 1 ? static_cast<std::uint32_t>(ids[1] - 100) : 35;
    EXPECT_NEAR(plan[0].energy_to_next_kwh, (next - 5) * k, 1e-9) << c.name;
  }
}

// The planner's legs in brief: station id of the stop (0 without one), start and end level, level
// after charging, energy added, path.
struct LegSummary {
  std::int64_t stop = 0;
  double start = 0, end = 0, after = 0, added = 0;
  std::vector<std::uint32_t> path;
  bool operator==(const LegSummary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LegSummary& l) {
  os << "{stop " << l.stop << ", " << l.start << " -> " << l.end << ", after " << l.after << " (+"
     << l.added << "), path";
  for (std::uint32_t n : l.path) os << ' ' << n;
  return os << '}';
}

std::vector<LegSummary> legs_of(const evf::EvRouteFastResult& r) {
  std::vector<LegSummary> out;
  for (std::size_t i = 0; i < r.route.legs.size(); ++i) {
    const auto& leg = r.route.legs[i];
    LegSummary s{0, leg.battery_start_kwh, leg.battery_end_kwh, 0, 0, r.leg_paths.at(i)};
    if (leg.charge_stop) {
      s.stop = leg.charge_stop->station_id;
      s.after = leg.charge_stop->battery_after_kwh;
      s.added = leg.charge_stop->energy_added_kwh;
    }
    out.push_back(s);
  }
  return out;
}

// The planner from row node 0 to `end`, and what it logged.
struct PlannerRun {
  evf::EvRouteFastResult result;
  std::string log;
};

PlannerRun run_planner(const StationRow& row, std::uint32_t end, const EvPlanParams& p) {
  const Graph g(row.spec);
  const auto ev = exact_ev();
  evf::EvPlanOutcome out;
  std::string log = planner_log([&] {
    out = evf::plan_ev_route(g.g, 0, end, routing_of(ev), ev, p, row.stations, 50'000'000);
  });
  return {std::get<evf::EvRouteFastResult>(std::move(out)), std::move(log)};
}

// The planner's events, the full route line (whose cost is the search's business) checked for
// its node count and left out.
std::vector<std::string> events_but_full_route(const std::string& log, std::size_t nodes) {
  std::vector<std::string> events = planner_events(log);
  if (events.size() < 2 ||
      !events[1].starts_with("INFO   Full route: " + std::to_string(nodes) + " nodes, cost=")) {
    ADD_FAILURE() << "no full route line of " << nodes << " nodes second in\n" << log;
    return events;
  }
  events.erase(events.begin() + 1);
  return events;
}

std::vector<std::uint32_t> with(std::vector<std::uint32_t> v,
                                std::initializer_list<std::uint32_t> more, bool front = false) {
  if (front) {
    v.insert(v.begin(), more);
  } else {
    v.insert(v.end(), more);
  }
  return v;
}

TEST(PlanEvRoute, ChargeSizedFromTheRoutedLegElseThePlannedEnergy) {
  // Row 0 .. 10; station S (id 7) on a 0.5 km road from 5. From 27 kWh the reserve breaks at 6,
  // the stop goes to 5, and the plan's energy onwards is the row's 25 kWh; the routed leg from S
  // adds its road: 25.5 kWh. The charge is that plus the reserve and 1 kWh. When S's road may not
  // be left (every turn off it is banned), the planned 25 kWh sizes it and the next leg fails.
  struct Case {
    std::string name;
    bool sealed;
    std::vector<LegSummary> legs;
    std::string last_event;
  };
  const std::vector<std::uint32_t> to_s = {0, 1, 2, 3, 4, 5, 11};
  const Case cases[] = {
      {"routed",
       false,
       {{7, 27.0, 1.5, 27.5, 26.0, to_s}, {0, 27.5, 2.0, 0, 0, {11, 5, 6, 7, 8, 9, 10}}},
       "INFO   Leg (final): 25.5 km, 25.5 kWh, battery 27.5 -> 2.0"},
      {"planned",
       true,
       {{7, 27.0, 1.5, 27.0, 25.5, to_s}},
       "WARN Cannot route 11 -> 10: No drivable route found between these points on the loaded "
       "map (disconnected network or impassable roads)."},
  };
  for (const Case& c : cases) {
    StationRow row(11);
    const std::uint32_t s_in = row.add(7, "S", 5, 5, 0.5, 0.5);
    if (c.sealed) {
      // Edges as given: row i -> i+1 is 2i, i+1 -> i is 2i+1; S's road out is s_in + 1.
      for (std::uint32_t out : {2u * 5, 2u * 4 + 1, s_in}) {
        row.spec.restriction_pairs.push_back({s_in + 1, out});
      }
    }
    const auto [r, log] = run_planner(row, 10, params(100.0, 27.0, 1.0, 30.0));
    EXPECT_EQ(legs_of(r), c.legs) << c.name << "\n" << log;
    EXPECT_EQ(planner_events(log).back(), c.last_event) << c.name << "\n" << log;
  }
}

// The repairs. Row 0 .. 30 and five stations (id, name, row node of its road, km of road and
// south, kW): 11 West 4 4.125 100, 12 Relief 10 4.5 50, 13 Xing 14 2 100, 14 Yard 15 2 50 and
// 15 Zed 21 1 50. The battery holds 40 kWh and departs with 25.5; the reserve is 1 kWh and one
// stop may be planned, so the plan is West (at position 4, reached with 1.375 kWh) and the
// destination. West charges to the full 40 kWh, which is not enough for the rest: the leg breaks
// at 11, and the station search along it finds Relief from 10 (5.875 kWh there). West being full,
// the top-up cannot help there.
struct RepairCase {
  std::string name;
  std::uint32_t end;
  double charge_target;
  std::vector<std::string> events;  // all but the full route line
  std::vector<LegSummary> legs;
};

TEST(PlanEvRoute, RepairsReplacementTopUpAndLimit) {
  StationRow row(31);
  row.add(11, "West", 4, 4, 4.125, 4.125, 100.0f);
  row.add(12, "Relief", 10, 10, 4.5, 4.5);
  row.add(13, "Xing", 14, 14, 2.0, 2.0, 100.0f);
  row.add(14, "Yard", 15, 15, 2.0, 2.0);
  row.add(15, "Zed", 21, 21, 1.0, 1.0);
  const auto span = [](std::uint32_t a, std::uint32_t b) { return iota(a, b); };
  const LegSummary to_west = {11, 25.5, 1.375, 40.0, 38.625, with(span(0, 4), {31})};
  const std::vector<std::string> to_west_events = {
      "INFO   Place stop #1: West (#11) near path[4], snap 0m",
      "WARN Reached max charge stops (1) during planning",
      "INFO   Plan: 2 waypoints (including destination)",
      "INFO   Leg: 24.1 km, 24.1 kWh, battery 25.5 -> 1.4, charge to 40.0 (+38.6, 23 min) at West",
  };
  const auto events = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.begin() + 2, to_west_events.begin(), to_west_events.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const RepairCase cases[] = {
      // To 15: Relief (reached with 1.375 kWh) charges to the 30 kWh target; the 25 km from 10
      // would be driven with 5 kWh to spare, but Relief's road adds 4.5 kWh: short by 0.5, which
      // the top-up at Relief adds.
      {"to 15: replacement, remainder feasible, top-up",
       15,
       30.0,
       events({"INFO EV routing: start=0, end=15, battery=25.5/40.0 kWh, min=1.0 kWh",
               "INFO   Battery: 75.0 km, 75.0 kWh used, final=-49.5 kWh, feasible=false"},
              {"WARN   Leg 31 -> 15: infeasible (battery 40.0 -> -19.1 kWh, short 20.1 kWh)",
               "INFO     Replaced with Relief (#12, snap 0m), 38.6 km, battery 40.0 -> 1.4, charge "
               "to 30.0 (+28.6, 34 min)",
               "INFO     Remainder on original spine from rejoin[10] feasible (25.0 km), no more "
               "charge stops",
               "WARN   Leg 32 -> 15: infeasible (battery 30.0 -> 0.5 kWh, short 0.5 kWh)",
               "INFO     Fix: charge 0.5 kWh more at Relief (was 30.0, now 30.5, +1 min)",
               "INFO   Leg (fixed, final): 29.5 km, battery 30.5 -> 1.0"}),
       {to_west,
        {12, 40.0, 1.375, 30.5, 29.125, with(with(span(4, 10), {31}, true), {32})},
        {0, 30.5, 1.0, 0, 0, with(span(10, 15), {32}, true)}}},
      // To 30 with a target of 1.25 kWh: Relief keeps the 1.375 kWh it is reached with (nothing
      // added), the rest is replanned from 10 with the departure level of 25.5 kWh (stop at
      // Xing, tail position 4); the leg there is short by 26.125 kWh, topped up at Relief. Xing
      // charges to 40 kWh, not enough for the last 82 kWh, and the one replacement allowed is
      // spent: Zed (within reach from 21) is not looked for.
      {"to 30: replacement, replanned, top-up, no second replacement",
       30,
       1.25,
       events({"INFO EV routing: start=0, end=30, battery=25.5/40.0 kWh, min=1.0 kWh",
               "INFO   Battery: 150.0 km, 150.0 kWh used, final=-124.5 kWh, feasible=false"},
              {"WARN   Leg 31 -> 30: infeasible (battery 40.0 -> -94.1 kWh, short 95.1 kWh)",
               "INFO     Replaced with Relief (#12, snap 0m), 38.6 km, battery 40.0 -> 1.4, charge "
               "to 1.4 (+0.0, 0 min)",
               "INFO   Place stop #1: Xing (#13) near path[4], snap 0m",
               "WARN Reached max charge stops (1) during planning",
               "INFO     Replanned downstream charge stops on spine tail (from idx 10, 2 "
               "waypoints)",
               "WARN   Leg 32 -> 33: infeasible (battery 1.4 -> -25.1 kWh, short 26.1 kWh)",
               "INFO     Fix: charge 26.1 kWh more at Relief (was 1.4, now 27.5, +31 min)",
               "INFO   Leg (fixed): 26.5 km, 26.5 kWh, battery 27.5 -> 1.0, charge to 40.0 at Xing",
               "WARN   Leg 33 -> 30: infeasible (battery 40.0 -> -42.0 kWh, short 43.0 kWh)",
               "WARN     All fixes failed; emitting infeasible leg",
               "INFO   Leg (final): 82.0 km, 82.0 kWh, battery 40.0 -> -42.0"}),
       {to_west,
        {12, 40.0, 1.375, 27.5, 26.125, with(with(span(4, 10), {31}, true), {32})},
        {13, 27.5, 1.0, 40.0, 39.0, with(with(span(10, 14), {32}, true), {33})},
        {0, 40.0, -42.0, 0, 0, with(span(14, 30), {33}, true)}}},
  };
  for (const RepairCase& c : cases) {
    EvPlanParams p = params(40.0, 25.5, 1.0, c.charge_target);
    p.max_charge_stops = 1;
    const auto [r, log] = run_planner(row, c.end, p);
    EXPECT_EQ(events_but_full_route(log, c.end + 1), c.events) << c.name;
    EXPECT_EQ(legs_of(r), c.legs) << c.name;
    EXPECT_EQ(r.route.charge_stops, c.legs.size() - 1) << c.name;
  }
}

TEST(PlanEvRoute, AtMostFiveReplacementAttempts) {
  // Row 0 .. 10; stations S1 .. S7 (ids 21 .. 27, 50 kW) on roads of 0.5, 1.0, ... 3.5 km from
  // node 4, ranked in that order. Arriving at 4 along the row, no turn into the roads of S1 .. S6
  // is allowed (nor from one station road into another): they are reached by turning back at 5,
  // ten kWh more. From 4 itself each is a short drive, so the stop search accepts them.
  StationRow row(11);
  std::vector<std::uint32_t> roads;
  for (int i = 0; i < 7; ++i) {
    const double km = 0.5 * (i + 1);
    roads.push_back(row.add(21 + i, "S" + std::to_string(i + 1), 4, 4, km, km));
  }
  for (std::size_t i = 0; i < 6; ++i) {
    row.spec.restriction_pairs.push_back({2 * 3, roads[i]});  // 3 -> 4, then into S(i+1)
    for (std::size_t j = 0; j < roads.size(); ++j) {
      if (j != i) row.spec.restriction_pairs.push_back({roads[j] + 1, roads[i]});
    }
  }
  const auto [r, log] = run_planner(row, 10, params(40.0, 25.5, 1.0, 32.0));
  // The plan stops at S1 (from 4, 5.5 kWh there). Driving to it turns back at 5 and breaks the
  // reserve there: the search along that leg offers S2, S3, ... from 4, and the drive to each
  // turns back too. After five such candidates the leg is kept as it is; S7, which may be
  // entered directly, is never tried. S1 then charges for the 30.5 kWh routed onwards.
  EXPECT_EQ(events_but_full_route(log, 11),
            (std::vector<std::string>{
                "INFO EV routing: start=0, end=10, battery=25.5/40.0 kWh, min=1.0 kWh",
                "INFO   Battery: 50.0 km, 50.0 kWh used, final=-24.5 kWh, feasible=false",
                "INFO   Place stop #1: S1 (#21) near path[4], snap 0m",
                "INFO   Plan: 2 waypoints (including destination)",
                "WARN   Leg 0 -> 11: infeasible (battery 25.5 -> -5.0 kWh, short 6.0 kWh)",
                "WARN     Candidate S2 (#22) not reachable, trying earlier...",
                "WARN     Candidate S3 (#23) not reachable, trying earlier...",
                "WARN     Candidate S4 (#24) not reachable, trying earlier...",
                "WARN     Candidate S5 (#25) not reachable, trying earlier...",
                "WARN     Candidate S6 (#26) not reachable, trying earlier...",
                "WARN     All fixes failed; emitting infeasible leg",
                "INFO   Leg: 30.5 km, 30.5 kWh, battery 25.5 -> -5.0, charge to 32.5 (+37.5, "
                "45 min) at S1",
                "INFO   Leg (final): 30.5 km, 30.5 kWh, battery 32.5 -> 2.0",
            }))
      << log;
  EXPECT_EQ(legs_of(r), (std::vector<LegSummary>{
                            {21, 25.5, -5.0, 32.5, 37.5, {0, 1, 2, 3, 4, 5, 4, 11}},
                            {0, 32.5, 2.0, 0, 0, with(iota(4, 10), {11}, true)},
                        }));
}

TEST(PlanEvRoute, AnEmittedStopIsNeverChosenAgain) {
  // Row 0 .. 36; P (id 31) on a 0.5 km road from 11, and in the first case R (id 32) 1 km south
  // of 24 on a 1 km road from it. The battery holds 70 kWh and departs with 60; the reserve is
  // 1 kWh and one stop may be planned. The plan stops at P (from 11, 4.5 kWh there), which
  // charges to the full 70 kWh; the leg onwards breaks at 25.
  // With R, the search along that leg replaces the destination with R (from 24, reached with
  // 3.5 kWh, charged to the 30 kWh target). The spine from 24 is replanned from the departure
  // level of 60 kWh: it breaks at tail position 12, nothing stands near 35, and from tail
  // positions 1 and 2 R is the one station in reach and would be planned again, a stop where the
  // vehicle already is. Excluded, no station is found; the top-up at R finishes.
  // Without R, nothing is near 24 or within 10 km of 14, and within 20 km of 14 stands only P,
  // which would replace the destination with a stop where the vehicle already is.
  struct Case {
    std::string name;
    bool with_r;
    std::vector<std::string> events;  // after the infeasible leg from P
    std::vector<LegSummary> legs;     // after the leg to P
  };
  const Case cases[] = {
      {"replanned after a replacement",
       true,
       {"INFO     Replaced with R (#32, snap 0m), 66.5 km, battery 70.0 -> 3.5, charge to 30.0 "
        "(+26.5, 32 min)",
        "WARN No reachable station found near path[0..12]; aborting",
        "WARN No reachable station found during forward placement",
        "INFO     Replanned downstream charge stops on spine tail (from idx 24, 1 waypoints)",
        "WARN   Leg 38 -> 36: infeasible (battery 30.0 -> -31.0 kWh, short 32.0 kWh)",
        "INFO     Fix: charge 32.0 kWh more at R (was 30.0, now 62.0, +38 min)",
        "INFO   Leg (fixed, final): 61.0 km, battery 62.0 -> 1.0"},
       {{32, 70.0, 3.5, 62.0, 58.5, with(with(iota(11, 24), {37}, true), {38})},
        {0, 62.0, 1.0, 0, 0, with(iota(24, 36), {38}, true)}}},
      {"replacement searched along the leg",
       false,
       {"WARN     All fixes failed; emitting infeasible leg",
        "INFO   Leg (final): 125.5 km, 125.5 kWh, battery 70.0 -> -55.5"},
       {{0, 70.0, -55.5, 0, 0, with(iota(11, 36), {37}, true)}}},
  };
  for (const Case& c : cases) {
    StationRow row(37);
    row.add(31, "P", 11, 11, 0.5, 0.5);
    if (c.with_r) row.add(32, "R", 24, 24, 1.0, 1.0);
    EvPlanParams p = params(70.0, 60.0, 1.0, 30.0);
    p.max_charge_stops = 1;
    const auto [r, log] = run_planner(row, 36, p);
    std::vector<std::string> events = {
        "INFO EV routing: start=0, end=36, battery=60.0/70.0 kWh, min=1.0 kWh",
        "INFO   Battery: 180.0 km, 180.0 kWh used, final=-120.0 kWh, feasible=false",
        "INFO   Place stop #1: P (#31) near path[11], snap 0m",
        "WARN Reached max charge stops (1) during planning",
        "INFO   Plan: 2 waypoints (including destination)",
        "INFO   Leg: 55.5 km, 55.5 kWh, battery 60.0 -> 4.5, charge to 70.0 (+65.5, 79 min) at P",
        "WARN   Leg 37 -> 36: infeasible (battery 70.0 -> -55.5 kWh, short 56.5 kWh)"};
    events.insert(events.end(), c.events.begin(), c.events.end());
    std::vector<LegSummary> legs = {{31, 60.0, 4.5, 70.0, 65.5, with(iota(0, 11), {37})}};
    legs.insert(legs.end(), c.legs.begin(), c.legs.end());
    EXPECT_EQ(events_but_full_route(log, 37), events) << c.name << "\n" << log;
    EXPECT_EQ(legs_of(r), legs) << c.name;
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
