/*
 * Plans charging stops for an electric vehicle along a route given as node ids, and turns the plan
 * into a text report. `ev_plan_params` resolves the battery figures, and `build_edge_maps` turns
 * loaded edges into energy-cost and length tables keyed by node pair. `plan_charge_stops` then
 * repeatedly simulates the battery over the remaining route. Where the level first drops below the
 * reserve, it picks an earlier node with a station near enough, cuts a leg there and continues
 * from the charge target. `compute_totals` sums the legs, and `ev_route_report` and
 * `display_ev_route` print them.
 */
#include "ev_routing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "spatial.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace velorin_routing::ev_routing {

namespace {

// Log target for every message written by this file.
constexpr std::string_view kTarget = "velorin_routing::ev_routing";

// Charging power assumed for a station that does not state one, kW.
constexpr double kDefaultStationPowerKw = 50.0;
// Average consumption assumed for a route without length, Wh per metre (= kWh per km).
constexpr double kDefaultConsumptionWhPerM = 0.16;

}  // namespace

// Each figure takes the explicit argument first, then the vehicle configuration, then a default: a
// full battery to start with and a reserve of a tenth of the capacity (60 kWh gives a 6 kWh
// reserve).
EvPlanParams ev_plan_params(const profile::EvProfile& ev, const config::EvConfig& vehicle,
                            std::optional<double> initial_charge,
                            std::optional<double> min_charge) {
  EvPlanParams p;
  p.battery_capacity_kwh = static_cast<double>(ev.battery_capacity_kwh);
  const double capacity = p.battery_capacity_kwh;
  if (initial_charge) {
    p.initial_charge_kwh = *initial_charge;
  } else if (vehicle.initial_charge_kwh) {
    p.initial_charge_kwh = static_cast<double>(*vehicle.initial_charge_kwh);
  } else {
    p.initial_charge_kwh = capacity;
  }
  if (min_charge) {
    p.min_charge_kwh = *min_charge;
  } else if (vehicle.min_charge_kwh) {
    p.min_charge_kwh = static_cast<double>(*vehicle.min_charge_kwh);
  } else {
    p.min_charge_kwh = 0.1 * capacity;
  }
  // The key holds a fraction (0.8 means 80 %); the product is taken in 64 bits.
  p.charge_target_kwh = static_cast<double>(vehicle.charge_target_pct) * capacity;
  // Without a configured limit the field keeps whatever default `EvPlanParams` gives it, and
  // `station_power_kw` applies no cap.
  if (vehicle.max_charge_power_kw) {
    p.max_charge_power_kw = static_cast<double>(*vehicle.max_charge_power_kw);
  }
  return p;
}

// Uses the station's stated power or 50 kW, capped by the vehicle's limit. For example, a 150 kW
// station and a 50 kW vehicle give 50 kW.
double station_power_kw(const charging::ChargingStation& station, const EvPlanParams& params) {
  double power = station.power_kw ? static_cast<double>(*station.power_kw) : kDefaultStationPowerKw;
  if (params.max_charge_power_kw) power = std::fmin(power, *params.max_charge_power_kw);
  return power;
}

// Minutes are kWh divided by kW, times 60, so 30 kWh at 50 kW takes 36 min. A need of zero or
// less, where the level is already at or above the target, takes no time.
double charge_minutes(double kwh, double power_kw) {
  return kwh > 0.0 ? kwh / power_kw * 60.0 : 0.0;
}

// Recomputes every total from zero, so calling it again after changing legs is consistent. The
// arrival charge is the last leg's end level, or 0 with no legs.
void compute_totals(EvRouteResult& result) {
  result.total_distance_m = 0.0;
  result.total_energy_wh = 0.0;
  result.total_charge_time_min = 0.0;
  result.charge_stops = 0;
  for (const RouteLeg& leg : result.legs) {
    result.total_distance_m += leg.distance_m;
    result.total_energy_wh += leg.energy_wh;
    if (leg.charge_stop) {
      result.total_charge_time_min += leg.charge_stop->charge_time_min;
      ++result.charge_stops;
    }
  }
  result.final_charge_kwh = result.legs.empty() ? 0.0 : result.legs.back().battery_end_kwh;
}

std::string ev_route_report(const EvRouteResult& result) {
  using util::fmt_fixed;
  std::string out = "\n=== EV Route Result ===\n";
  for (std::size_t i = 0; i < result.legs.size(); ++i) {
    const RouteLeg& leg = result.legs[i];
    out +=
        fmt::format("\nLeg {}: {} nodes, {} km, {} kWh consumed\n", i + 1, leg.route_nodes.size(),
                    fmt_fixed(leg.distance_m / 1000.0, 1), fmt_fixed(leg.energy_wh / 1000.0, 1));
    out += fmt::format("  Battery: {} kWh -> {} kWh\n", fmt_fixed(leg.battery_start_kwh, 1),
                       fmt_fixed(leg.battery_end_kwh, 1));
    // Station names go through `printable_text` before they enter the report.
    if (const auto& stop = leg.charge_stop) {
      out += fmt::format("  Charge at {}: +{} kWh ({} min at {} kW) -> {} kWh\n",
                         util::printable_text(stop->station_name),
                         fmt_fixed(stop->energy_added_kwh, 1), fmt_fixed(stop->charge_time_min, 0),
                         fmt_fixed(stop->power_kw, 0), fmt_fixed(stop->battery_after_kwh, 1));
    }
  }
  out += "\n--- Summary ---\n";
  out += fmt::format("Total distance: {} km\n", fmt_fixed(result.total_distance_m / 1000.0, 1));
  out += fmt::format("Total energy: {} kWh\n", fmt_fixed(result.total_energy_wh / 1000.0, 1));
  out += fmt::format("Charge stops: {}\n", result.charge_stops);
  // The charging-time line appears only when at least one stop was planned.
  if (result.charge_stops != 0) {
    out += fmt::format("Total charging time: {} min\n", fmt_fixed(result.total_charge_time_min, 0));
  }
  out += fmt::format("Arriving with: {} kWh\n", fmt_fixed(result.final_charge_kwh, 1));
  return out;
}

void display_ev_route(const EvRouteResult& result) {
  const std::string text = ev_route_report(result);
  util::write_standard_output(text);
  // Flushed at once so the report is out before anything written after it.
  util::flush_standard_output();
}

// ---- Charge planning on a route of the database's graph ----

std::size_t NodePairHash::operator()(
    const std::pair<std::int64_t, std::int64_t>& key) const noexcept {
  // splitmix64 finaliser over both ids: consecutive OpenStreetMap ids spread over all buckets.
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  };
  const std::uint64_t a = mix(static_cast<std::uint64_t>(key.first));
  const std::uint64_t b = mix(static_cast<std::uint64_t>(key.second) + 0x9e3779b97f4a7c15ULL);
  return static_cast<std::size_t>(a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)));
}

// Edges that the profile's `usable_cost` rejects enter neither table. For two edges between the
// same ordered pair, the later one in `edges` overwrites the earlier in both tables.
EdgeMaps build_edge_maps(const std::vector<database::EdgeData>& edges,
                         const profile::RoutingProfile& profile) {
  EdgeMaps maps;
  maps.cost.reserve(edges.size());
  maps.length.reserve(edges.size());
  for (const database::EdgeData& e : edges) {
    // The same edges as the in-memory graph of the route: broken ones enter neither table.
    const std::optional<float> cost = profile.usable_cost(e);
    if (!cost) continue;
    const std::pair<std::int64_t, std::int64_t> key{e.from_node, e.to_node};
    maps.cost.insert_or_assign(key, *cost);
    maps.length.insert_or_assign(key, e.distance_m);
  }
  return maps;
}

namespace {

// The battery along the remaining route.
struct RouteSim {
  std::vector<double> level_kwh;  // one per node; [0] is the start level, also for an empty route
  std::vector<double> energy_wh;  // one per edge
  std::vector<double> length_m;   // one per edge
  double energy_sum_wh = 0.0;
  double length_sum_m = 0.0;
  std::optional<std::size_t> break_index;  // first node (from 1) strictly below the reserve
};

// A pair missing from the table counts as zero, so an unknown edge costs no energy and adds no
// length.
double table_value(const EdgeTable& table, std::int64_t from, std::int64_t to) {
  const auto it = table.find({from, to});
  return it == table.end() ? 0.0 : static_cast<double>(it->second);
}

// Walks the route edge by edge, lowering the level by the edge's cost in Wh divided by 1000. With
// a start of 10 kWh, a reserve of 6 and costs of 2000 and 3000 Wh, the levels are 10, 8 and 5, and
// `break_index` is 2.
RouteSim simulate(const std::vector<std::int64_t>& route, double start_level, const EdgeTable& cost,
                  const EdgeTable& length, double min_charge_kwh) {
  RouteSim sim;
  // A route of zero or one node has no edges; this also keeps `size() - 1` from wrapping on an
  // empty route.
  const std::size_t edges = route.empty() ? 0 : route.size() - 1;
  sim.level_kwh.reserve(edges + 1);
  sim.energy_wh.reserve(edges);
  sim.length_m.reserve(edges);
  sim.level_kwh.push_back(start_level);
  for (std::size_t k = 0; k < edges; ++k) {
    const double energy = table_value(cost, route[k], route[k + 1]);
    const double len = table_value(length, route[k], route[k + 1]);
    const double level = sim.level_kwh.back() - energy / 1000.0;
    sim.level_kwh.push_back(level);
    sim.energy_wh.push_back(energy);
    sim.length_m.push_back(len);
    sim.energy_sum_wh += energy;
    sim.length_sum_m += len;
    // Only the first crossing is recorded; the simulation keeps going, and later levels may fall
    // further.
    if (!sim.break_index && level < min_charge_kwh) sim.break_index = k + 1;
  }
  return sim;
}

struct NearestStation {
  std::size_t index = 0;
  double distance_m = 0.0;
};

// The station nearest to a point, the first of equally near ones. A station whose distance is not
// a number (no position) is never the nearest.
std::optional<NearestStation> nearest_station(
    const std::vector<charging::ChargingStation>& stations, double lat, double lon) {
  std::optional<NearestStation> best;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const double d = spatial::haversine_m(lat, lon, stations[i].lat, stations[i].lon);
    // A NaN distance is skipped; the strict comparison below keeps the first of equally near
    // stations.
    if (std::isnan(d)) continue;
    if (!best || d < best->distance_m) best = NearestStation{i, d};
  }
  return best;
}

struct SplitChoice {
  std::size_t index = 0;
  NearestStation station;
};

// One pass of the stop search: the conditions a candidate node must meet.
struct PassRules {
  double max_station_m;
  double margin_kwh;
};

struct SplitSearch {
  const std::vector<std::int64_t>& route;
  const RouteSim& sim;
  const NodePositions& positions;
  const std::vector<charging::ChargingStation>& stations;
  double min_charge_kwh;
  double avg_wh_per_m;

  // For example, a level of 9 kWh, a station 4000 m away and 0.16 Wh/m give 9 - 1.5 × 4 × 0.16 =
  // 8.04 kWh. With a reserve of 6 that passes the first pass's 0.5 kWh margin. The negated
  // comparisons also reject a NaN level.
  std::optional<NearestStation> qualifies(std::size_t i, const PassRules& rules) const {
    const double level = sim.level_kwh[i];
    if (!(level > min_charge_kwh)) return std::nullopt;
    const auto pos = positions.find(route[i]);
    if (pos == positions.end()) return std::nullopt;
    const auto near = nearest_station(stations, pos->second.first, pos->second.second);
    if (!near || !(near->distance_m <= rules.max_station_m)) return std::nullopt;
    // The detour to the station, with a 1.5 allowance, must still leave the reserve (+ margin).
    if (!(level - 1.5 * (near->distance_m / 1000.0) * avg_wh_per_m >=
          min_charge_kwh + rules.margin_kwh)) {
      return std::nullopt;
    }
    return near;
  }

  // Backward from the node before the break in steps of 10; the latest qualifying node wins.
  // `break_index` is at least 2, so every index examined is at least 1.
  std::optional<SplitChoice> backward_scan(std::size_t break_index, const PassRules& rules) const {
    // With `break_index` 25 the scan examines 24, 14 and 4, then gives up. Stopping while `i` is
    // below 11 keeps the unsigned `i -= 10` from wrapping.
    for (std::size_t i = break_index - 1;; i -= 10) {
      if (const auto near = qualifies(i, rules)) return SplitChoice{i, *near};
      if (i < 11) return std::nullopt;
    }
  }

  // The nodes after a first-pass choice, up to 9 of them and before the break, while the battery
  // stays above the reserve; the last qualifying one wins.
  SplitChoice refine(SplitChoice choice, std::size_t break_index, const PassRules& rules) const {
    const std::size_t first = choice.index;
    // Capped at the break, so the break node itself is never chosen.
    const std::size_t end = std::min(first + 10, break_index);
    for (std::size_t j = first + 1; j < end; ++j) {
      // Stops at the first node at or under the reserve instead of skipping over it.
      if (!(sim.level_kwh[j] > min_charge_kwh)) break;
      if (const auto near = qualifies(j, rules)) choice = SplitChoice{j, *near};
    }
    return choice;
  }
};

}  // namespace

EvRouteResult plan_charge_stops(const std::vector<std::int64_t>& route, const EdgeTable& cost,
                                const EdgeTable& length, const NodePositions& positions,
                                const std::vector<charging::ChargingStation>& stations,
                                const EvPlanParams& params) {
  // The first pass wants a station within 10 km with 0.5 kWh to spare. The second, tried only when
  // the first finds nothing, allows 20 km with no margin, and its choice is not refined.
  constexpr PassRules kFirstPass{10'000.0, 0.5};
  constexpr PassRules kSecondPass{20'000.0, 0.0};

  EvRouteResult result;
  // A working copy: each stop removes the part before the split, and the split node starts the
  // next leg.
  std::vector<std::int64_t> remaining = route;
  double start_level = params.initial_charge_kwh;
  std::uint64_t stops = 0;

  RouteSim sim;
  bool limit_reached = false;
  while (true) {
    sim = simulate(remaining, start_level, cost, length, params.min_charge_kwh);
    // Without a break, the whole remaining route fits the battery and becomes the last leg.
    if (!sim.break_index) break;
    // Checked before searching, so no more than `max_charge_stops` stops are ever planned.
    if (stops >= params.max_charge_stops) {
      limit_reached = true;
      break;
    }
    const std::size_t break_index = *sim.break_index;
    // The average consumption of the remaining route prices the detour in `qualifies`; 0.16 Wh/m
    // is used when that route has no length.
    const double avg =
        sim.length_sum_m > 0.0 ? sim.energy_sum_wh / sim.length_sum_m : kDefaultConsumptionWhPerM;

    std::optional<SplitChoice> choice;
    // With `break_index` 1 the only earlier node is the leg's own start, and splitting there would
    // make no progress.
    if (break_index >= 2) {
      const SplitSearch search{remaining, sim, positions, stations, params.min_charge_kwh, avg};
      if (!stations.empty()) {
        choice = search.backward_scan(break_index, kFirstPass);
        if (choice) {
          choice = search.refine(*choice, break_index, kFirstPass);
        } else {
          choice = search.backward_scan(break_index, kSecondPass);
        }
      }
    }
    // The loop ends with `sim` still holding the remaining route, which becomes a last leg that
    // falls below the reserve.
    if (!choice) {
      log::warn(kTarget, "No reachable charging station found; outputting route as single leg");
      break;
    }

    const std::size_t s = choice->index;
    const charging::ChargingStation& station = stations[choice->station.index];
    const double level = sim.level_kwh[s];
    log::info(kTarget,
              "  Charge stop {}: near node {} (route index {}), station #{} ({}m from route), "
              "battery at split: {} kWh",
              stops + 1, remaining[s], s, station.id,
              util::fmt_fixed(choice->station.distance_m, 0), util::fmt_fixed(level, 1));

    const double power = station_power_kw(station, params);
    // Negative when the battery at the split is above the target. The stop then records 0 kWh
    // added and 0 minutes.
    const double needed = params.charge_target_kwh - level;
    const double minutes = charge_minutes(needed, power);

    RouteLeg leg;
    // The leg ends on the split node, which is also the first node of the next leg.
    leg.route_nodes.assign(remaining.begin(),
                           remaining.begin() + static_cast<std::ptrdiff_t>(s) + 1);
    // Edges 0 to s-1 are the ones inside this leg.
    for (std::size_t k = 0; k < s; ++k) {
      leg.distance_m += sim.length_m[k];
      leg.energy_wh += sim.energy_wh[k];
    }
    leg.battery_start_kwh = start_level;
    leg.battery_end_kwh = level;
    leg.charge_stop = ChargeStop{charging::display_name(station), station.id,
                                 std::fmax(needed, 0.0),          minutes,
                                 params.charge_target_kwh,        static_cast<float>(power)};
    result.legs.push_back(std::move(leg));

    ++stops;
    // `s` is at least 1, so each stop shortens the remaining route and the loop ends.
    remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(s));
    // The next leg always starts at the target, even when the level at the split was higher.
    start_level = params.charge_target_kwh;
  }

  // `level_kwh` always holds at least the start level, so `back()` is defined even for an empty
  // remaining route.
  const double end_level = sim.level_kwh.back();
  if (limit_reached) {
    log::warn(kTarget,
              "Route requires more than {} charge stops; last leg may arrive below reserve "
              "({} kWh)",
              params.max_charge_stops, util::fmt_fixed(end_level, 1));
  }
  RouteLeg last;
  last.route_nodes = std::move(remaining);
  // The last leg takes the sums of the whole remaining route from the final simulation.
  last.distance_m = sim.length_sum_m;
  last.energy_wh = sim.energy_sum_wh;
  last.battery_start_kwh = start_level;
  last.battery_end_kwh = end_level;
  result.legs.push_back(std::move(last));

  compute_totals(result);
  return result;
}

}  // namespace velorin_routing::ev_routing
