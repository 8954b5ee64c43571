// EV route records: planner parameters, the console report, the edge tables and the charge planner
// on a route of the database's graph.

#include "ev_routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "spatial.h"
#include "support/log_events.h"
#include "util/log.h"
#include "util/numfmt.h"

namespace {

namespace vr = velorin_routing;
namespace ev = vr::ev_routing;
using test_support::capture_stdout;
using vr::charging::ChargingStation;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void install_logger() {
  static const bool installed = vr::log::install(vr::log::Filter{vr::log::Level::Trace, {}}, false);
  (void)installed;
}

// ---- Parameters ----

TEST(EvPlanParams, OptionsThenVehicleFileThenDefaults) {
  vr::profile::EvProfile profile;
  profile.battery_capacity_kwh = 40.0f;
  vr::config::EvConfig vehicle;
  vehicle.battery_capacity_kwh = 99.0f;  // the profile's value is the one that counts

  ev::EvPlanParams p = ev::ev_plan_params(profile, vehicle, std::nullopt, std::nullopt);
  EXPECT_EQ(p.battery_capacity_kwh, 40.0);
  EXPECT_EQ(p.initial_charge_kwh, 40.0);
  EXPECT_EQ(p.min_charge_kwh, 0.1 * 40.0);
  EXPECT_EQ(vr::util::fmt_fixed(p.min_charge_kwh, 1), "4.0");
  // The 32-bit fraction is widened before the product: 0.8f is not 0.8.
  EXPECT_EQ(p.charge_target_kwh, static_cast<double>(0.8f) * 40.0);
  EXPECT_EQ(vr::util::fmt_fixed(p.charge_target_kwh, 1), "32.0");
  EXPECT_EQ(p.max_charge_power_kw, std::nullopt);
  EXPECT_EQ(p.max_charge_stops, 20u);

  vehicle.initial_charge_kwh = 30.3f;
  vehicle.min_charge_kwh = 5.1f;
  vehicle.charge_target_pct = 0.9f;
  vehicle.max_charge_power_kw = 11.1f;
  p = ev::ev_plan_params(profile, vehicle, std::nullopt, std::nullopt);
  EXPECT_EQ(p.initial_charge_kwh, static_cast<double>(30.3f));
  EXPECT_EQ(p.min_charge_kwh, static_cast<double>(5.1f));
  EXPECT_EQ(p.charge_target_kwh, static_cast<double>(0.9f) * 40.0);
  EXPECT_EQ(p.max_charge_power_kw, std::optional<double>(static_cast<double>(11.1f)));

  p = ev::ev_plan_params(profile, vehicle, 12.5, 2.25);
  EXPECT_EQ(p.initial_charge_kwh, 12.5);
  EXPECT_EQ(p.min_charge_kwh, 2.25);
  EXPECT_EQ(p.max_charge_stops, 20u);
}

// ---- Report ----

ev::RouteLeg leg(std::vector<std::int64_t> nodes, double m, double wh, double start, double end,
                 std::optional<ev::ChargeStop> stop = std::nullopt) {
  ev::RouteLeg l;
  l.route_nodes = std::move(nodes);
  l.distance_m = m;
  l.energy_wh = wh;
  l.battery_start_kwh = start;
  l.battery_end_kwh = end;
  l.charge_stop = std::move(stop);
  return l;
}

TEST(EvReport, LegsStopsAndSummary) {
  ev::EvRouteResult r;
  r.legs.push_back(
      leg({1, 2, 3}, 12345, 2049, 40, 10.04, ev::ChargeStop{"Acme", 1, 22.04, 7.46, 32.0, 49.6f}));
  r.legs.push_back(leg({3}, 0, 0, 32, 32));
  ev::compute_totals(r);
  EXPECT_EQ(r.charge_stops, 1u);
  EXPECT_EQ(r.final_charge_kwh, 32.0);
  const std::string expected =
      "\n=== EV Route Result ===\n"
      "\nLeg 1: 3 nodes, 12.3 km, 2.0 kWh consumed\n"
      "  Battery: 40.0 kWh -> 10.0 kWh\n"
      "  Charge at Acme: +22.0 kWh (7 min at 50 kW) -> 32.0 kWh\n"
      "\nLeg 2: 1 nodes, 0.0 km, 0.0 kWh consumed\n"
      "  Battery: 32.0 kWh -> 32.0 kWh\n"
      "\n--- Summary ---\n"
      "Total distance: 12.3 km\n"
      "Total energy: 2.0 kWh\n"
      "Charge stops: 1\n"
      "Total charging time: 7 min\n"
      "Arriving with: 32.0 kWh\n";
  EXPECT_EQ(ev::ev_route_report(r), expected);
  EXPECT_EQ(capture_stdout([&] { ev::display_ev_route(r); }), expected);
}

TEST(EvReport, NoLegsAndNonFiniteMinutes) {
  ev::EvRouteResult empty;
  ev::compute_totals(empty);
  EXPECT_EQ(ev::ev_route_report(empty),
            "\n=== EV Route Result ===\n"
            "\n--- Summary ---\n"
            "Total distance: 0.0 km\n"
            "Total energy: 0.0 kWh\n"
            "Charge stops: 0\n"
            "Arriving with: 0.0 kWh\n");

  // A charging power of 0 gives infinite minutes, printed in the number form, not converted.
  ev::EvRouteResult r;
  r.legs.push_back(leg({1, 2}, 1000, 500, 10, 9.5, ev::ChargeStop{"", 9, 1.0, kInf, 10.5, 0.0f}));
  r.legs.push_back(leg({2, 3}, 1000, 500, 10.5, 10));
  ev::compute_totals(r);
  const std::string text = ev::ev_route_report(r);
  EXPECT_NE(text.find("  Charge at : +1.0 kWh (inf min at 0 kW) -> 10.5 kWh\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Total charging time: inf min\n"), std::string::npos) << text;
}

// ---- Edge tables ----

TEST(EdgeMaps, LaterPairReplacesAndImpassableEdgesAreLeftOut) {
  using vr::database::EdgeData;
  const auto profile = vr::profile::RoutingProfile::by_name_with_config("car-fast", {});
  auto edge = [](std::int64_t from, std::int64_t to, float m) {
    EdgeData e;
    e.from_node = from;
    e.to_node = to;
    e.distance_m = m;
    e.highway_type = "primary";
    return e;
  };
  std::vector<EdgeData> edges = {edge(1, 2, 100), edge(2, 1, 100), edge(1, 2, 250), edge(2, 3, 50),
                                 edge(3, 4, std::nanf(""))};
  edges[3].speed_limit_kmh = 0;  // infinite travel time
  const ev::EdgeMaps maps = ev::build_edge_maps(edges, profile);
  EXPECT_EQ(maps.cost.size(), 2u);
  EXPECT_EQ(maps.length.size(), 2u);
  EXPECT_EQ(maps.cost.at({1, 2}), profile.compute_cost(edges[2]));
  EXPECT_EQ(maps.length.at({1, 2}), 250.0f);
  EXPECT_EQ(maps.cost.at({2, 1}), profile.compute_cost(edges[1]));
  EXPECT_FALSE(maps.cost.contains({2, 3}));
  EXPECT_FALSE(maps.length.contains({3, 4}));
}

TEST(EdgeMaps, BrokenEdgesDoNotReplaceGoodOnes) {
  // Under the electric-vehicle profile a negative length still gets the energy floor, so only the
  // data check keeps such an edge out; a broken later duplicate must not overwrite a good pair.
  using vr::database::EdgeData;
  const auto profile = vr::profile::RoutingProfile::by_name_with_config("ev-default", {});
  auto edge = [](std::int64_t from, std::int64_t to, float m, std::optional<std::int16_t> limit) {
    EdgeData e;
    e.from_node = from;
    e.to_node = to;
    e.distance_m = m;
    e.highway_type = "primary";
    e.speed_limit_kmh = limit;
    return e;
  };
  const std::vector<EdgeData> edges = {edge(1, 2, 100, {}), edge(1, 2, -100, {}),
                                       edge(1, 2, std::nanf(""), {}), edge(1, 2, 100, -30),
                                       edge(2, 3, -5, {})};
  const ev::EdgeMaps maps = ev::build_edge_maps(edges, profile);
  EXPECT_EQ(maps.length.size(), 1u);
  EXPECT_EQ(maps.length.at({1, 2}), 100.0f);
  EXPECT_EQ(maps.cost.at({1, 2}), profile.compute_cost(edges[0]));
}

// ---- Charge planning ----

// A straight route of `n` nodes (ids 1000 + i) northwards from (0, 0), 0.001 degrees apart. Every
// edge takes 1 kWh over 100 m unless changed.
struct Line {
  std::vector<std::int64_t> route;
  ev::EdgeTable cost;
  ev::EdgeTable length;
  ev::NodePositions positions;

  explicit Line(std::size_t n, float wh = 1000.0f, float m = 100.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      route.push_back(id(i));
      positions[id(i)] = {lat(i), 0.0};
      if (i > 0) set_edge(i - 1, wh, m);
    }
  }
  static std::int64_t id(std::size_t i) { return 1000 + static_cast<std::int64_t>(i); }
  static double lat(std::size_t i) { return static_cast<double>(i) * 0.001; }
  void set_edge(std::size_t from, float wh, float m) {
    cost[{id(from), id(from + 1)}] = wh;
    length[{id(from), id(from + 1)}] = m;
  }
  // Only these route indices keep a position.
  void keep_positions(const std::set<std::size_t>& keep) {
    for (std::size_t i = 0; i < route.size(); ++i) {
      if (!keep.contains(i)) positions.erase(id(i));
    }
  }
};

ChargingStation station(std::int64_t id, double lat, double lon,
                        std::optional<float> power = 150.0f) {
  ChargingStation s;
  s.id = id;
  s.lat = lat;
  s.lon = lon;
  s.power_kw = power;
  s.operator_name = "Op" + std::to_string(id);
  return s;
}

// One station at every node of the line.
std::vector<ChargingStation> stations_on(const Line& line) {
  std::vector<ChargingStation> out;
  for (std::size_t i = 0; i < line.route.size(); ++i)
    out.push_back(station(1 + i, Line::lat(i), 0));
  return out;
}

ev::EvPlanParams params(double initial, double min, double target) {
  ev::EvPlanParams p;
  p.battery_capacity_kwh = 100.0;
  p.initial_charge_kwh = initial;
  p.min_charge_kwh = min;
  p.charge_target_kwh = target;
  return p;
}

struct Planned {
  ev::EvRouteResult result;
  std::vector<std::string> events;
};

Planned plan(const Line& line, const std::vector<ChargingStation>& stations,
             const ev::EvPlanParams& p) {
  install_logger();
  Planned out;
  const std::string text = capture_stdout([&] {
    out.result =
        ev::plan_charge_stops(line.route, line.cost, line.length, line.positions, stations, p);
  });
  out.events = test_support::log_events(text, "velorin_routing::ev_routing");
  return out;
}

const std::string kNoStation =
    "WARN No reachable charging station found; outputting route as single leg";

void expect_single_leg(const Planned& got, const Line& line, double start) {
  ASSERT_EQ(got.result.legs.size(), 1u);
  const ev::RouteLeg& l = got.result.legs[0];
  EXPECT_EQ(l.route_nodes, line.route);
  EXPECT_FALSE(l.charge_stop);
  EXPECT_EQ(l.battery_start_kwh, start);
  EXPECT_EQ(got.result.charge_stops, 0u);
}

TEST(PlanChargeStops, NoStopWhenTheReserveIsReachedExactly) {
  const Line line(9);
  // 8 edges of 1 kWh from 10 end exactly at the reserve of 2: no stop, no log.
  const Planned got = plan(line, stations_on(line), params(10, 2, 30));
  expect_single_leg(got, line, 10);
  EXPECT_EQ(got.result.legs[0].battery_end_kwh, 2.0);
  EXPECT_EQ(got.result.legs[0].distance_m, 800.0);
  EXPECT_EQ(got.result.legs[0].energy_wh, 8000.0);
  EXPECT_EQ(got.result.total_distance_m, 800.0);
  EXPECT_EQ(got.result.final_charge_kwh, 2.0);
  EXPECT_TRUE(got.events.empty());
}

TEST(PlanChargeStops, NoPlaceToStopGivesOneLegAndTheWarning) {
  const Line line(9);
  struct Case {
    const char* what;
    double initial;
    std::vector<ChargingStation> stations;
  };
  const Case cases[] = {
      {"initial below reserve (break index 1)", 1.5, stations_on(line)},
      // From 9.5 kWh the break is at node 8, and node 7 could stop at a station on the route.
      {"no stations", 9.5, {}},
      {"only stations without a position", 9.5, {station(1, kNaN, 0), station(2, 0, kNaN)}},
      {"only stations beyond 20 km", 9.5, {station(1, 0.5, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Planned got = plan(line, c.stations, params(c.initial, 2, 30));
    expect_single_leg(got, line, c.initial);
    EXPECT_EQ(got.result.legs[0].battery_end_kwh, c.initial - 8);
    EXPECT_EQ(got.events, std::vector<std::string>{kNoStation});
  }
}

TEST(PlanChargeStops, EmptyAndOneNodeRoutes) {
  for (std::size_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    const Line line(n);
    // Even a start below the reserve: without an edge there is nothing to plan.
    const Planned got = plan(line, stations_on(line), params(1.0, 2, 30));
    expect_single_leg(got, line, 1.0);
    EXPECT_EQ(got.result.legs[0].battery_end_kwh, 1.0);
    EXPECT_EQ(got.result.legs[0].distance_m, 0.0);
    EXPECT_EQ(got.result.legs[0].energy_wh, 0.0);
    EXPECT_TRUE(got.events.empty());
  }
}

// Which route index becomes the stop, given the nodes that have a position. Levels fall by 1 kWh
// per edge from the start level; the reserve is 1 kWh; stations stand on every node.
TEST(PlanChargeStops, BackwardScanAndRefinementIndices) {
  struct Case {
    const char* what;
    double initial;
    std::set<std::size_t> positions;
    std::optional<std::size_t> split;  // absent: no stop and the warning
  };
  const Case cases[] = {
      // break index 25: the scan examines 24, 14 and 4 only
      {"25: 24", 25.5, {24}, 24},
      {"25: 14", 25.5, {14}, 14},
      {"25: 4", 25.5, {4}, 4},
      {"25: 23 is never examined", 25.5, {23}, std::nullopt},
      {"25: 15 is never examined", 25.5, {15}, std::nullopt},
      {"25: 3 is never examined", 25.5, {3}, std::nullopt},
      // refinement: after 14, the nodes 15 to 23; the last qualifying one wins
      {"25: 14 refined to 23", 25.5, {14, 18, 23}, 23},
      {"25: 4 refined to 13", 25.5, {4, 13}, 13},
      {"25: 24 cannot be refined past the break", 25.5, {24, 25, 26}, 24},
      // break index 22: 21, 11 and 1; break index 12: 11 and 1 (the scan ends below 11)
      {"22: 1", 22.5, {1}, 1},
      {"12: 1", 12.5, {1}, 1},
      {"12: 2 is never examined", 12.5, {2}, std::nullopt},
      // break index 11: 10 only; the scan never reaches index 0
      {"11: 10", 11.5, {10}, 10},
      {"11: 1", 11.5, {1}, std::nullopt},
      {"11: 0", 11.5, {0}, std::nullopt},
      // break index 5: one candidate, no step below zero
      {"5: 4", 5.5, {4}, 4},
      {"5: 0", 5.5, {0}, std::nullopt},
      // break index 2: the smallest that can stop
      {"2: 1", 2.5, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(40);
    const auto stations = stations_on(line);
    line.keep_positions(c.positions);
    const Planned got = plan(line, stations, params(c.initial, 1, 100));
    if (!c.split) {
      expect_single_leg(got, line, c.initial);
      EXPECT_EQ(got.events, std::vector<std::string>{kNoStation});
      continue;
    }
    const std::size_t s = *c.split;
    ASSERT_EQ(got.result.legs.size(), 2u);
    const ev::RouteLeg& first = got.result.legs[0];
    ASSERT_EQ(first.route_nodes.size(), s + 1);
    EXPECT_EQ(first.route_nodes.back(), Line::id(s));
    ASSERT_TRUE(first.charge_stop);
    EXPECT_EQ(first.charge_stop->station_id, static_cast<std::int64_t>(s + 1));
    EXPECT_EQ(first.charge_stop->station_name, "Op" + std::to_string(s + 1));
    EXPECT_EQ(first.battery_end_kwh, c.initial - static_cast<double>(s));
    EXPECT_EQ(got.result.legs[1].route_nodes.front(), Line::id(s));
    EXPECT_EQ(got.result.legs[1].route_nodes.size(), 40 - s);
    EXPECT_EQ(got.events.size(), 1u);
  }
}

TEST(PlanChargeStops, RefinementStopsAtTheFirstNodeAtTheReserve) {
  Line line(40);
  // Levels 25.5 - k up to node 15, exactly the reserve at 16, back up to 2 at 17 (regeneration),
  // then falling again: the break is at 19 and the scan looks at 18 and 8.
  line.set_edge(15, 9500.0f, 100.0f);
  line.set_edge(16, -1000.0f, 100.0f);
  const auto stations = stations_on(line);
  line.keep_positions({8, 17});
  const Planned got = plan(line, stations, params(25.5, 1, 100));
  ASSERT_EQ(got.result.legs.size(), 2u);
  EXPECT_EQ(got.result.legs[0].route_nodes.back(), Line::id(8));  // 17 lies past node 16
}

// The longitude east of (lat, 0) at `metres` of great-circle distance, exactly where a double lands
// on it, so that a station can sit right on a limit.
double lon_at(double lat, double metres) {
  double lo = 0.0;
  double hi = 1.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (vr::spatial::haversine_m(lat, 0.0, lat, mid) < metres ? lo : hi) = mid;
  }
  return vr::spatial::haversine_m(lat, 0.0, lat, hi) == metres ? hi : lo;
}

// The limits of the stop search on one shape. Every edge takes 1 kWh; the reserve is 1 kWh and the
// level at node 24 (the probe) is `over` above it, so the battery breaks at node 25 and the scan
// examines 24, then 14 (the anchor). A station stands `station_m` east of the probe. The anchor
// node lies about 110 km off the line with a station of its own, at 0 m (taken by the first pass)
// or at 12 km (taken only by the second pass): the split says whether the probe qualified.
TEST(PlanChargeStops, DetourReserveAndRadiusLimits) {
  constexpr std::size_t kProbe = 24;
  constexpr std::size_t kAnchor = 14;
  constexpr double kReserve = 1.0;
  constexpr double kWh = 0.001;  // slack around each limit, kWh
  struct Case {
    const char* what;
    float edge_m;  // every edge's length; 0 leaves the route without length
    double station_m;
    double over;  // probe level - reserve, kWh
    bool anchor_in_first_pass;
    std::size_t split;
  };
  // 100 km per 1 kWh edge is 0.01 Wh/m on average; a detour of d km is priced 1.5 * d * 0.01.
  const Case cases[] = {
      {"detour fits by 1 Wh", 100000, 5000, 0.5 + 1.5 * 5 * 0.01 + kWh, true, kProbe},
      {"detour misses by 1 Wh", 100000, 5000, 0.5 + 1.5 * 5 * 0.01 - kWh, true, kAnchor},
      {"no length: 0.16 Wh/m, fits", 0, 1000, 0.5 + 1.5 * 1 * 0.16 + kWh, true, kProbe},
      {"no length: 0.16 Wh/m, misses", 0, 1000, 0.5 + 1.5 * 1 * 0.16 - kWh, true, kAnchor},
      {"station at exactly 10 km", 100000, 10000, 0.5 + 1.5 * 10 * 0.01 + kWh, true, kProbe},
      {"station 1 m beyond 10 km", 100000, 10001, 0.5 + 1.5 * 10.001 * 0.01 + kWh, true, kAnchor},
      // At 0 m only the level counts; the first pass wants 0.5 kWh above the reserve, the second
      // pass a level strictly above it.
      {"station at 0 m, level at the reserve", 100000, 0, 0.0, false, kAnchor},
      {"station at 0 m, level 1 Wh above the reserve", 100000, 0, kWh, false, kProbe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(40, 1000.0f, c.edge_m);
    const double lat = Line::lat(kProbe);
    const double probe_lon = lon_at(lat, c.station_m);
    const double probe_m = vr::spatial::haversine_m(lat, 0.0, lat, probe_lon);
    ASSERT_NEAR(probe_m, c.station_m, 1e-9);
    if (c.station_m == 10000) {
      ASSERT_EQ(probe_m, 10000.0);  // right on the limit
    }
    line.keep_positions({kProbe, kAnchor});
    line.positions[Line::id(kAnchor)] = {lat, 1.0};
    const double anchor_lon = c.anchor_in_first_pass ? 1.0 : 1.0 + lon_at(lat, 12000);
    const std::vector<ChargingStation> stations = {station(kProbe, lat, probe_lon),
                                                   station(kAnchor, lat, anchor_lon)};
    const double initial = static_cast<double>(kProbe) + kReserve + c.over;
    const Planned got = plan(line, stations, params(initial, kReserve, 100));
    ASSERT_EQ(got.result.legs.size(), 2u);
    const ev::RouteLeg& first = got.result.legs[0];
    EXPECT_EQ(first.route_nodes.back(), Line::id(c.split));
    ASSERT_TRUE(first.charge_stop);
    EXPECT_EQ(first.charge_stop->station_id, static_cast<std::int64_t>(c.split));
    EXPECT_EQ(first.battery_end_kwh, initial - static_cast<double>(c.split));
  }
}

TEST(PlanChargeStops, SecondPassAllowsStationsUpTo20Km) {
  // 0.1 Wh per metre on average, so that a 15 km detour costs 2.25 kWh by the 1.5 rule.
  Line line(40, 1000.0f, 10000.0f);
  line.keep_positions({14});
  const double lon = 0.135;  // about 15 km east of the route
  const double d = vr::spatial::haversine_m(Line::lat(14), 0.0, Line::lat(14), lon);
  ASSERT_GT(d, 10000.0);
  ASSERT_LT(d, 20000.0);
  const Planned got = plan(line, {station(77, Line::lat(14), lon)}, params(25.5, 1, 30));
  ASSERT_EQ(got.result.legs.size(), 2u);
  EXPECT_EQ(got.result.legs[0].route_nodes.size(), 15u);
  EXPECT_EQ(got.events,
            std::vector<std::string>{fmt::format(
                "INFO   Charge stop 1: near node 1014 (route index 14), station #77 ({}m from "
                "route), battery at split: 11.5 kWh",
                vr::util::fmt_fixed(d, 0))});
  // Nothing of the detour is booked: leg energy and distance are the route's alone.
  EXPECT_EQ(got.result.legs[0].energy_wh, 14000.0);
  EXPECT_EQ(got.result.legs[0].distance_m, 140000.0);
}

TEST(PlanChargeStops, ChargingPowerDefaultCapAndNonFiniteMinutes) {
  struct Case {
    const char* what;
    std::optional<float> station_kw;
    std::optional<double> cap_kw;
    float power;
    double minutes;  // for 18.5 kWh (split at 14 with 11.5 kWh, target 30)
  };
  const Case cases[] = {
      {"station power", 150.0f, std::nullopt, 150.0f, 18.5 / 150.0 * 60.0},
      {"no station power: 50 kW", std::nullopt, std::nullopt, 50.0f, 18.5 / 50.0 * 60.0},
      {"vehicle cap", 150.0f, 11.0, 11.0f, 18.5 / 11.0 * 60.0},
      {"no power and cap", std::nullopt, 11.0, 11.0f, 18.5 / 11.0 * 60.0},
      {"unknown power is not a number: the cap holds", std::nanf(""), 11.0, 11.0f,
       18.5 / 11.0 * 60.0},
      {"cap of 0", 150.0f, 0.0, 0.0f, kInf},
      {"station of 0 kW", 0.0f, std::nullopt, 0.0f, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(40);
    line.keep_positions({14});
    ev::EvPlanParams p = params(25.5, 1, 30);
    p.max_charge_power_kw = c.cap_kw;
    const Planned got = plan(line, {station(5, Line::lat(14), 0, c.station_kw)}, p);
    ASSERT_GE(got.result.legs.size(), 2u);
    const auto& stop = got.result.legs[0].charge_stop;
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->power_kw, c.power);
    EXPECT_EQ(stop->charge_time_min, c.minutes);
    EXPECT_EQ(stop->energy_added_kwh, 18.5);
    EXPECT_EQ(stop->battery_after_kwh, 30.0);
    EXPECT_EQ(got.result.total_charge_time_min, c.minutes);
  }
}

TEST(PlanChargeStops, SplitAboveTheTargetAddsNothing) {
  Line line(40);
  line.keep_positions({14});
  // 11.5 kWh at the split, target 10: nothing added, the next leg starts at the target, runs dry
  // again at its node 10 and finds no further station near its node 9.
  const Planned got = plan(line, {station(5, Line::lat(14), 0)}, params(25.5, 1, 10));
  ASSERT_EQ(got.result.legs.size(), 2u);
  const auto& stop = got.result.legs[0].charge_stop;
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->energy_added_kwh, 0.0);
  EXPECT_EQ(stop->charge_time_min, 0.0);
  EXPECT_EQ(stop->battery_after_kwh, 10.0);
  EXPECT_EQ(got.result.legs[1].battery_start_kwh, 10.0);
  EXPECT_EQ(got.result.legs[1].battery_end_kwh, 10.0 - 25.0);
  EXPECT_EQ(got.result.final_charge_kwh, -15.0);
  EXPECT_EQ(got.events.back(), kNoStation);
}

TEST(PlanChargeStops, StopLimitEndsWithTwentyOneLegs) {
  // Legs of 5 edges from 6.5 kWh with a 1 kWh reserve: every leg needs a stop at its node 5.
  const Line line(120);
  const Planned got = plan(line, stations_on(line), params(6.5, 1, 6.5));
  ASSERT_EQ(got.result.legs.size(), 21u);
  EXPECT_EQ(got.result.charge_stops, 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(got.result.legs[i].route_nodes.front(), Line::id(5 * i));
    EXPECT_EQ(got.result.legs[i].route_nodes.size(), 6u);
    EXPECT_EQ(got.result.legs[i].battery_end_kwh, 1.5);
  }
  const ev::RouteLeg& last = got.result.legs.back();
  EXPECT_EQ(last.route_nodes.size(), 20u);
  EXPECT_EQ(last.battery_end_kwh, 6.5 - 19.0);
  ASSERT_EQ(got.events.size(), 21u);
  EXPECT_EQ(got.events[0],
            "INFO   Charge stop 1: near node 1005 (route index 5), station #6 (0m from route), "
            "battery at split: 1.5 kWh");
  EXPECT_EQ(got.events[19],
            "INFO   Charge stop 20: near node 1100 (route index 5), station #101 (0m from route), "
            "battery at split: 1.5 kWh");
  EXPECT_EQ(got.events[20],
            "WARN Route requires more than 20 charge stops; last leg may arrive below reserve "
            "(-12.5 kWh)");
  double distance = 0.0;
  for (const auto& l : got.result.legs) distance += l.distance_m;
  EXPECT_EQ(got.result.total_distance_m, distance);
  EXPECT_EQ(distance, 11900.0);
}

TEST(PlanChargeStops, EquallyNearStationsTakeTheFirstInListOrder) {
  for (double side : {1.0, -1.0}) {
    SCOPED_TRACE(side);
    Line line(40, 1000.0f, 10000.0f);
    line.keep_positions({14});
    // Equally far east and west of node 14; a station without a position comes first and is
    // never the nearest.
    const std::vector<ChargingStation> stations = {station(1, kNaN, kNaN),
                                                   station(3, Line::lat(14), 0.01 * side),
                                                   station(7, Line::lat(14), -0.01 * side)};
    const Planned got = plan(line, stations, params(25.5, 1, 30));
    ASSERT_GE(got.result.legs.size(), 2u);
    ASSERT_TRUE(got.result.legs[0].charge_stop);
    EXPECT_EQ(got.result.legs[0].charge_stop->station_id, 3);
  }
}

}  // namespace
