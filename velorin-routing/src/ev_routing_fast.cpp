/*
 * Plans an electric-vehicle route on the mapped graph. It searches the whole route, simulates the
 * battery along it and, where the reserve would be broken, places charging stops on that path and
 * drops stops a later one makes redundant. It then drives the plan one waypoint at a time,
 * searching and simulating each leg again. An infeasible leg is repaired first by charging more at
 * the previous stop, then by swapping the target for a station found along the leg and replanning
 * on the rest of the full route. One Searcher per planning call holds the search workspace,
 * optional timing counts and at most one kept search outcome, which sizing a charge stores and the
 * next leg's search takes.
 */
#include "ev_routing_fast.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "spatial.h"
#include "util/log.h"
#include "util/numfmt.h"

namespace velorin_routing::ev_routing_fast {

namespace {

constexpr std::string_view kTarget = "velorin_routing::ev_routing_fast";

// Stations are snapped to a graph node no farther than 5 km away; with no node that close,
// snap_station gives nothing and the station is passed over or ends placement.
constexpr double SNAP_RADIUS_M = 5'000.0;
// Search radius of best_charge_point's first backward scan and of its forward refinement.
constexpr double FIRST_PASS_RADIUS_M = 10'000.0;
// Radius of best_charge_point's second scan, used only when the first finds nothing.
constexpr double SECOND_PASS_RADIUS_M = 20'000.0;
// candidate_passes needs the level at a position to exceed the reserve by more than this before it
// spends a route search on that position.
constexpr double CANDIDATE_MARGIN_KWH = 0.5;
// Stride of best_charge_point's backward scan and length of its forward refinement window.
constexpr std::size_t SCAN_STEP = 10;
// Stations tried per infeasible leg in the replacement repair, counting those rejected as
// unsnappable, unroutable or unreachable.
constexpr int MAX_REPLACEMENT_ATTEMPTS = 5;
// A top-up of exactly the shortfall can arrive a few ulps below the reserve (the leg's energies
// are subtracted again from a different level); arrivals this close to it count as reaching it.
constexpr double TOP_UP_TOLERANCE_KWH = 1e-9;

using util::fmt_fixed;

// Route searches of one planning call: one reusable workspace, and the counts for benchmarks.
struct Searcher {
  // The graph and profile are held by reference and must outlive the Searcher.
  const graph::MappedGraph& graph;
  const profile::RoutingProfile& routing;
  std::uint64_t max_steps;
  // May be null; counts and timings are then not recorded.
  SearchStats* stats;
  // One workspace reused by every search of this Searcher, so searches run one after another and
  // never concurrently.
  router::SearchWorkspace workspace;

  // Each search runs with no approach constraint; when stats is set it also adds one to the search
  // count and the elapsed wall time in milliseconds.
  router::RouteOutcome route(std::uint32_t from, std::uint32_t to) {
    const auto t0 = std::chrono::steady_clock::now();
    router::RouteOutcome out = router::find_route_with_approach(graph, from, to, routing, max_steps,
                                                                std::nullopt, workspace);
    if (stats) {
      stats->searches += 1;
      stats->search_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    return out;
  }

  // Sizing the charge at a stop searches the next leg, which the planner then drives: that
  // outcome is kept and handed out once for the same two nodes instead of searching again.
  struct Kept {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    router::RouteOutcome outcome;
  };
  // Holds at most one outcome; route_and_keep overwrites it and route_reusing_kept always empties
  // it.
  std::optional<Kept> kept;

  // The returned reference points into `kept` and is valid only until the next route_and_keep or
  // route_reusing_kept call.
  const router::RouteOutcome& route_and_keep(std::uint32_t from, std::uint32_t to) {
    kept = Kept{from, to, route(from, to)};
    return kept->outcome;
  }

  // The kept outcome is taken out before the comparison, so a mismatch discards it: a kept search
  // is used at most once and only for exactly the same from and to nodes.
  router::RouteOutcome route_reusing_kept(std::uint32_t from, std::uint32_t to) {
    std::optional<Kept> last = std::exchange(kept, std::nullopt);
    if (last && last->from == from && last->to == to) return std::move(last->outcome);
    return route(from, to);
  }
};

// Null when the outcome holds an error instead of a route.
const router::RouteResult* found(const router::RouteOutcome& outcome) {
  return std::get_if<router::RouteResult>(&outcome);
}

// A speed limit of 0 is passed as no stated limit, and the elevation flag is passed for both ends.
double pair_energy_wh(const profile::EvProfile& ev, const graph::EdgeView& e) {
  return static_cast<double>(ev.compute_energy_inline(
      e.highway_type, e.speed_limit_kmh != 0, e.speed_limit_kmh, e.has_elevation, e.has_elevation,
      e.distance_m, e.from_elevation_m, e.to_elevation_m));
}

// Energy of the path's pairs from position `from` to position `to`, missing edges skipped.
double path_energy_kwh(const graph::MappedGraph& g, const profile::EvProfile& ev,
                       std::span<const std::uint32_t> path, std::size_t from, std::size_t to) {
  // Sums pairs (i - 1, i) for i from `from` + 1 to `to`, clamped to the path's end; from 2 to 5
  // adds pairs 2-3, 3-4 and 4-5, and `from` >= `to` gives 0.
  double wh = 0.0;
  for (std::size_t i = from + 1; i <= to && i < path.size(); ++i) {
    if (const auto e = g.first_edge_to(path[i - 1], path[i])) wh += pair_energy_wh(ev, *e);
  }
  return wh / 1000.0;
}

// Distance from node a's coordinates to node b.
double node_distance_m(const graph::MappedGraph& g, std::uint32_t a, std::uint32_t b) {
  const auto [alat, alon] = g.node_lat_lon(a);
  return g.distance_to_node_m(static_cast<double>(alat), static_cast<double>(alon), b);
}

// The path position from `from` on whose node is nearest to `node`; the earlier on equal
// distance. `path` must hold more than `from` positions.
std::size_t nearest_position(const graph::MappedGraph& g, std::span<const std::uint32_t> path,
                             std::size_t from, std::uint32_t node) {
  // A NaN distance never beats the current best, and a `from` at or past the end returns `from`
  // unchanged.
  std::size_t best = from;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = from; i < path.size(); ++i) {
    const double d = node_distance_m(g, path[i], node);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// A simulation from simulate_battery always holds at least the departure level, so 0.0 comes only
// from a default BatterySim.
double last_level(const BatterySim& sim) { return sim.soc_kwh.empty() ? 0.0 : sim.soc_kwh.back(); }

// Linear scan over the excluded ids.
bool is_excluded(std::span<const std::int64_t> excluded, std::int64_t id) {
  return std::find(excluded.begin(), excluded.end(), id) != excluded.end();
}

std::vector<std::uint32_t> tail(std::span<const std::uint32_t> path, std::size_t from) {
  // A start past the end gives an empty vector instead of reading out of range.
  return {path.begin() + static_cast<std::ptrdiff_t>(std::min(from, path.size())), path.end()};
}

// Energy of the leg after the plan's first waypoint, from `from` to plan[1]; the search is kept so
// the planner's next leg from that same node reuses it. Gives nothing with fewer than two
// waypoints or no route, and an empty route gives 0.
std::optional<double> routed_energy(Searcher& s, const profile::EvProfile& ev, std::uint32_t from,
                                    std::span<const Waypoint> plan) {
  if (plan.size() < 2) return std::nullopt;
  const router::RouteResult* r = found(s.route_and_keep(from, plan[1].node));
  if (!r) return std::nullopt;
  return path_energy_kwh(s.graph, ev, r->nodes, 0, r->nodes.empty() ? 0 : r->nodes.size() - 1);
}

// Snap the station, route to it from path[i] and drive there from level(i) with the reserve.
bool candidate_passes(Searcher& s, std::span<const std::uint32_t> path, const BatterySim& sim,
                      std::size_t i, const ChargingStation& station, const EvPlanParams& params,
                      const profile::EvProfile& ev) {
  const double level = sim.soc_kwh[i];
  // The negated comparison also rejects a NaN level.
  if (!(level > params.min_charge_kwh + CANDIDATE_MARGIN_KWH)) return false;
  const auto snapped = snap_station(s.graph, station);
  if (!snapped) return false;
  const router::RouteOutcome outcome = s.route(path[i], snapped->node);
  const router::RouteResult* r = found(outcome);
  if (!r) return false;
  // Feasible means the station's snapped node is reached from this position without dropping below
  // the reserve.
  return simulate_battery(s.graph, r->nodes, ev, level, params.min_charge_kwh).feasible;
}

// Candidates come ranked best first; the first that passes is returned, so each rejected candidate
// costs a snap and a route search.
const ChargingStation* first_passing(Searcher& s, std::span<const std::uint32_t> path,
                                     const BatterySim& sim, std::size_t i, double radius_m,
                                     const EvPlanParams& params, const profile::EvProfile& ev,
                                     std::span<const ChargingStation> stations,
                                     std::span<const std::int64_t> excluded) {
  for (const Candidate& c :
       candidate_stations(s.graph, path[i], radius_m, stations, excluded, params)) {
    if (candidate_passes(s, path, sim, i, *c.station, params, ev)) return c.station;
  }
  return nullptr;
}

struct ChargePoint {
  // Position within the path handed to best_charge_point, not necessarily the full route.
  std::size_t position = 0;  // in the path given
  // Points into the stations span, which must outlive the result.
  const ChargingStation* station = nullptr;
};

// The latest path position before the first infeasible one from which a station can be reached
// with the reserve intact: backwards every 10 positions within 10 km, refined forwards, then
// within 20 km.
std::optional<ChargePoint> best_charge_point(Searcher& s, std::span<const std::uint32_t> path,
                                             const BatterySim& sim, const EvPlanParams& params,
                                             const profile::EvProfile& ev,
                                             std::span<const ChargingStation> stations,
                                             std::span<const std::int64_t> excluded) {
  // Infeasibility at position 0 or 1 leaves no position before it to charge from, since position 0
  // is never examined.
  if (!sim.infeasible_at || *sim.infeasible_at < 2) return std::nullopt;
  // A simulation of another path must not lead the scan out of either list.
  const std::size_t n = std::min(path.size(), sim.soc_kwh.size());
  if (n < 2) return std::nullopt;
  const std::size_t e =
      static_cast<std::size_t>(std::min<std::uint64_t>(*sim.infeasible_at, n - 1));
  // The clamp can move e below 2 again, so the check is repeated.
  if (e < 2) return std::nullopt;
  const double min = params.min_charge_kwh;

  // Positions e - 1, e - 11, ... down to the first one below 11; position 0 is never examined.
  const auto scan = [&](double radius_m, auto&& on_hit) -> bool {
    // The stop test runs after a position is examined and before the subtraction, so the unsigned
    // index never wraps; for e = 25 the positions are 24, 14 and 4.
    for (std::size_t i = e - 1;; i -= SCAN_STEP) {
      // Only positions still above the reserve are tried.
      if (sim.soc_kwh[i] > min) {
        if (const ChargingStation* st =
                first_passing(s, path, sim, i, radius_m, params, ev, stations, excluded)) {
          on_hit(i, st);
          return true;
        }
      }
      if (i < SCAN_STEP + 1) return false;
    }
  };

  ChargePoint best;
  // After a first-pass hit, positions up to SCAN_STEP - 1 further on (never reaching e) are tried
  // and the latest passing one is kept; a hit at 14 with e = 25 tries 15 to 23.
  if (scan(FIRST_PASS_RADIUS_M, [&](std::size_t i, const ChargingStation* st) {
        best = {i, st};
      })) {
    const std::size_t limit = std::min(best.position + SCAN_STEP, e);
    for (std::size_t j = best.position + 1; j < limit; ++j) {
      // Refinement stops at the first position at or below the reserve, since no later position
      // can start from a better level.
      if (!(sim.soc_kwh[j] > min)) break;
      if (const ChargingStation* st =
              first_passing(s, path, sim, j, FIRST_PASS_RADIUS_M, params, ev, stations, excluded)) {
        best = {j, st};
      }
    }
    return best;
  }
  // The wider pass keeps the first hit of its backward scan without refinement.
  if (scan(SECOND_PASS_RADIUS_M, [&](std::size_t i, const ChargingStation* st) {
        best = {i, st};
      })) {
    return best;
  }
  return std::nullopt;
}

struct PlacedStop {
  // Points into the stations span.
  const ChargingStation* station = nullptr;
  // Position in the full path where the stop is taken.
  std::size_t route_index = 0;
  // The station's snapped graph node.
  std::uint32_t node = 0;
};

// Walks the path from its start: simulate the rest, find the first infeasible position, pick a
// station before it, then continue from where the path passes the station, assuming departure at
// the charge target. Stations already placed are excluded, so none is used twice.
std::vector<PlacedStop> place_all_charge_stops(Searcher& s, std::span<const std::uint32_t> path,
                                               const EvPlanParams& params,
                                               const profile::EvProfile& ev,
                                               std::span<const ChargingStation> stations,
                                               std::span<const std::int64_t> excluded) {
  std::vector<PlacedStop> placed;
  const std::size_t len = path.size();
  std::size_t start = 0;
  double level = params.initial_charge_kwh;
  const double min = params.min_charge_kwh;
  while (true) {
    // An empty path simulates as feasible, so the loop ends at once.
    const BatterySim rest = simulate_battery(s.graph, path.subspan(start), ev, level, min);
    if (rest.feasible) break;
    // infeasible_at counts from the subspan's start, hence the offset.
    const std::size_t a = start + static_cast<std::size_t>(*rest.infeasible_at);
    // The window runs from start to the first infeasible position inclusive, clamped to the last
    // node.
    const auto window = path.subspan(start, std::min(a, len - 1) - start + 1);
    // Simulated again so the levels line up with the window's positions for best_charge_point.
    const BatterySim wsim = simulate_battery(s.graph, window, ev, level, min);

    std::vector<std::int64_t> excl(excluded.begin(), excluded.end());
    for (const PlacedStop& p : placed) excl.push_back(p.station->id);
    const auto hit = best_charge_point(s, window, wsim, params, ev, stations, excl);
    if (!hit) {
      log::warn(kTarget, "No reachable station found near path[{}..{}]; aborting", start, a);
      break;
    }
    // The hit is a window position; adding start maps it to the full path.
    const std::size_t route_index = start + hit->position;
    const auto snapped = snap_station(s.graph, *hit->station);
    if (!snapped) {
      log::warn(kTarget, "Could not snap station #{} to graph; aborting placement",
                hit->station->id);
      break;
    }
    log::info(kTarget, "  Place stop #{}: {} (#{}) near path[{}], snap {}m", placed.size() + 1,
              station_label(*hit->station), hit->station->id, route_index,
              fmt_fixed(snapped->distance_m, 0));
    placed.push_back({hit->station, route_index, snapped->node});

    // The rejoin search begins at the stop's own position, so it never picks a node behind the
    // stop.
    const std::size_t rejoin =
        nearest_position(s.graph, path, std::min(len - 1, route_index), snapped->node);
    // best_charge_point never returns position 0, so start moves forward by at least one each
    // round and the loop ends.
    start = std::min(len - 1, std::max(rejoin, route_index));
    // The cap is checked after the stop is added, so a round always keeps its stop; a cap of 0
    // still leaves one stop.
    if (placed.size() >= params.max_charge_stops) {
      log::warn(kTarget, "Reached max charge stops ({}) during planning", params.max_charge_stops);
      break;
    }
    // Later segments are simulated as departing at the charge target, whatever the stop actually
    // charges.
    level = params.charge_target_kwh;
  }
  return placed;
}

// For each stop k, if departing at the charge target reaches stop k + 2, or the destination when k
// + 1 is last, stop k + 1 is dropped; passes repeat until nothing changes. With stops A, B, C, a
// feasible A to C drops B, then a feasible A to destination drops C. The first stop is never
// dropped.
void squash_redundant_planned_charge_stops(Searcher& s, std::vector<PlacedStop>& placed,
                                           const EvPlanParams& params, const profile::EvProfile& ev,
                                           std::uint32_t destination) {
  bool removed = true;
  while (removed && placed.size() >= 2) {
    removed = false;
    std::size_t k = 0;
    while (k + 1 < placed.size()) {
      const std::uint32_t to = k + 2 < placed.size() ? placed[k + 2].node : destination;
      const router::RouteOutcome outcome = s.route(placed[k].node, to);
      const router::RouteResult* r = found(outcome);
      if (r &&
          simulate_battery(s.graph, r->nodes, ev, params.charge_target_kwh, params.min_charge_kwh)
              .feasible) {
        const ChargingStation& dropped = *placed[k + 1].station;
        log::info(kTarget,
                  "EV placement: drop redundant intermediate stop #{} ({}) \u2014 still feasible "
                  "to next at {} kWh departure",
                  dropped.id, station_label(dropped), fmt_fixed(params.charge_target_kwh, 1));
        placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(k + 1));
        removed = true;
      } else {
        // k advances only when nothing was removed, so the new stop k + 1 is tested from the same
        // k.
        ++k;
      }
    }
  }
}

// One waypoint per remaining stop, with the energy measured along `path` from its position to the
// next stop's position or the path's end, then the destination without a station; no stops gives a
// plan of the destination alone.
std::vector<Waypoint> charge_plan(Searcher& s, std::span<const std::uint32_t> path,
                                  const EvPlanParams& params, const profile::EvProfile& ev,
                                  std::span<const ChargingStation> stations,
                                  std::uint32_t destination,
                                  std::span<const std::int64_t> excluded) {
  std::vector<PlacedStop> placed = place_all_charge_stops(s, path, params, ev, stations, excluded);
  squash_redundant_planned_charge_stops(s, placed, params, ev, destination);

  std::vector<Waypoint> plan;
  if (placed.empty()) {
    log::warn(kTarget, "No reachable station found during forward placement");
  }
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const std::size_t to =
        k + 1 < placed.size() ? placed[k + 1].route_index : (path.empty() ? 0 : path.size() - 1);
    plan.push_back({*placed[k].station,
                    path_energy_kwh(s.graph, ev, path, placed[k].route_index, to), placed[k].node});
  }
  plan.push_back({std::nullopt, 0.0, destination});
  return plan;
}

// Converts graph node indices to OpenStreetMap ids; the start level is the caller's, the end level
// is the simulation's last.
ev_routing::RouteLeg make_leg(const graph::MappedGraph& g, std::span<const std::uint32_t> path,
                              const BatterySim& sim, double start_kwh,
                              std::optional<ChargeStop> stop) {
  ev_routing::RouteLeg leg;
  leg.route_nodes.reserve(path.size());
  for (std::uint32_t n : path) leg.route_nodes.push_back(g.node_osm_id(n));
  leg.charge_stop = std::move(stop);
  leg.distance_m = sim.total_dist_m;
  leg.energy_wh = sim.total_energy_wh;
  leg.battery_start_kwh = start_kwh;
  leg.battery_end_kwh = last_level(sim);
  return leg;
}

}  // namespace

// ---- Battery simulation and charge sizing ----

BatterySim simulate_battery(const graph::MappedGraph& g, std::span<const std::uint32_t> path,
                            const profile::EvProfile& ev, double departure_kwh, double min_kwh) {
  // soc_kwh gets one level per node starting with the departure, energy_wh and dist_m one entry
  // per pair; an empty path leaves only the departure level and is feasible.
  BatterySim sim;
  const std::size_t pairs = path.empty() ? 0 : path.size() - 1;
  sim.soc_kwh.reserve(pairs + 1);
  sim.energy_wh.reserve(pairs);
  sim.dist_m.reserve(pairs);
  sim.soc_kwh.push_back(departure_kwh);
  double level = departure_kwh;
  for (std::size_t i = 1; i < path.size(); ++i) {
    double energy = 0.0;
    double dist = 0.0;
    // A pair with no edge adds zero energy and distance, with a warning, so the simulation
    // continues.
    if (const auto e = g.first_edge_to(path[i - 1], path[i])) {
      energy = pair_energy_wh(ev, *e);
      dist = static_cast<double>(e->distance_m);
    } else {
      log::warn(kTarget, "Edge not found in graph: node {} -> node {}", path[i - 1], path[i]);
    }
    sim.energy_wh.push_back(energy);
    sim.dist_m.push_back(dist);
    level = level + energy / -1000.0;
    sim.soc_kwh.push_back(level);
    sim.total_energy_wh += energy;
    sim.total_dist_m += dist;
    // Records only the first node whose level falls strictly below the minimum; with departure 10
    // kWh, minimum 2 and pair energies of 5000 and 4000 Wh the levels are 10, 5, 1 and
    // infeasible_at is 2.
    if (!sim.infeasible_at && level < min_kwh) sim.infeasible_at = i;
  }
  sim.feasible = !sim.infeasible_at;
  return sim;
}

std::optional<double> routed_energy_kwh_to_plan_next(const graph::MappedGraph& g,
                                                     const profile::EvProfile& ev,
                                                     const profile::RoutingProfile& routing,
                                                     std::uint64_t max_steps, std::uint32_t from,
                                                     std::span<const Waypoint> plan) {
  // A Searcher of its own without stats; its kept outcome is discarded on return.
  Searcher s{g, routing, max_steps, nullptr, {}, {}};
  return routed_energy(s, ev, from, plan);
}

// The target is the next leg's need plus the reserve plus 1 kWh, capped at capacity and never
// below arrival: need 20, reserve 5, capacity 60 and arrival 10 give a target of 26 and 16 kWh
// added.
std::pair<double, std::optional<ChargeStop>> smart_charge_stop_for_charger_waypoint(
    const EvPlanParams& params, const ChargingStation& station, double needed_kwh,
    double arrival_kwh) {
  // fmin/fmax: a NaN operand is ignored rather than spreading into the target.
  const double target =
      std::fmax(std::fmin(needed_kwh + params.min_charge_kwh + 1.0, params.battery_capacity_kwh),
                arrival_kwh);
  const double added = std::fmax(target - arrival_kwh, 0.0);
  const double power = ev_routing::station_power_kw(station, params);
  const double minutes = ev_routing::charge_minutes(added, power);
  // A stop adding under 1.5 kWh, arriving at 90 % of the charge target or more and lasting under
  // 20 minutes is skipped; NaN minutes fail the last test, so such a stop is kept.
  if (added < 1.5 && arrival_kwh >= 0.9 * params.charge_target_kwh && minutes < 20.0) {
    log::warn(kTarget, "EV: skip cosmetic charge at {} (arrival {} kWh, +{} kWh, {} min)",
              station_label(station), fmt_fixed(arrival_kwh, 1), fmt_fixed(added, 2),
              fmt_fixed(minutes, 0));
    // Skipped: departure equals arrival and no stop is returned.
    return {arrival_kwh, std::nullopt};
  }
  ChargeStop stop;
  stop.station_name = charging::display_name(station);
  stop.station_id = station.id;
  stop.energy_added_kwh = added;
  stop.charge_time_min = minutes;
  stop.battery_after_kwh = target;
  stop.power_kw = static_cast<float>(power);
  return {target, std::move(stop)};
}

// ---- Charging-stop placement ----

std::string station_label(const ChargingStation& station) {
  if (station.operator_name) return *station.operator_name;
  if (station.network) return *station.network;
  return "?";
}

// True when any edge leaving or entering the node has no highway type or a type other than the
// first four road class names.
bool node_has_non_mainline_access(const graph::MappedGraph& g, std::uint32_t node) {
  const auto off_mainline = [](const graph::EdgeView& e) {
    if (!e.highway_type) return true;
    for (std::size_t code = 0; code < 4; ++code) {  // motorway, motorway_link, trunk, trunk_link
      if (*e.highway_type == graph::ROAD_CLASS_NAMES[code]) return false;
    }
    return true;
  };
  const auto [first, end] = g.out_edge_range(node);
  for (std::uint32_t e = first; e < end; ++e) {
    if (off_mainline(g.edge(e))) return true;
  }
  for (const graph::IncomingEdge in : g.incoming_edges(node)) {
    if (off_mainline(g.edge(in.edge))) return true;
  }
  return false;
}

// Prefers a routable node within 5 km that also has an edge off the mainline classes; failing
// that, any routable node within the same radius; otherwise nothing.
std::optional<graph::SnappedNode> snap_station(const graph::MappedGraph& g,
                                               const ChargingStation& station) {
  auto snapped = g.find_nearest(
      [&g](std::uint32_t n) { return g.is_routable_node(n) && node_has_non_mainline_access(g, n); },
      station.lat, station.lon, SNAP_RADIUS_M);
  if (snapped) return snapped;
  return g.find_nearest([&g](std::uint32_t n) { return g.is_routable_node(n); }, station.lat,
                        station.lon, SNAP_RADIUS_M);
}

// Power over distance plus 250 m: 150 kW at 750 m scores 0.15 and 50 kW at 0 m scores 0.2, so a
// near slow station can outrank a far fast one.
double station_rank_score(const ChargingStation& station, double distance_m,
                          const EvPlanParams& params) {
  // 7 kW when no power is stated; a stated power is floored at 0.5 kW, and fmaxf turns a NaN power
  // into 0.5.
  double p = station.power_kw ? static_cast<double>(std::fmaxf(*station.power_kw, 0.5f)) : 7.0;
  if (params.max_charge_power_kw) p = std::fmin(p, *params.max_charge_power_kw);
  const double score = p / (distance_m + 250.0);
  // NaN would break the sort's ordering; such a station ranks last.
  return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
}

// Scans every station, keeps those not excluded within the radius (inclusive) of the node by
// haversine distance, ranks them by score with stable_sort so ties keep input order, and returns
// at most MAX_CANDIDATES. The candidates point into `stations`.
std::vector<Candidate> candidate_stations(const graph::MappedGraph& g, std::uint32_t node,
                                          double radius_m,
                                          std::span<const ChargingStation> stations,
                                          std::span<const std::int64_t> excluded,
                                          const EvPlanParams& params) {
  const auto [nlat, nlon] = g.node_lat_lon(node);
  struct Ranked {
    Candidate c;
    double score;
  };
  std::vector<Ranked> kept;
  for (const ChargingStation& st : stations) {
    if (is_excluded(excluded, st.id)) continue;
    const double d =
        spatial::haversine_m(static_cast<double>(nlat), static_cast<double>(nlon), st.lat, st.lon);
    if (d <= radius_m) kept.push_back({{&st, d}, station_rank_score(st, d, params)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  std::vector<Candidate> out;
  out.reserve(std::min(kept.size(), MAX_CANDIDATES));
  for (std::size_t i = 0; i < kept.size() && i < MAX_CANDIDATES; ++i) out.push_back(kept[i].c);
  return out;
}

// Public entry to the planning steps with a Searcher of its own and no stats.
std::vector<Waypoint> build_charge_plan(const graph::MappedGraph& g,
                                        std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const profile::EvProfile& ev,
                                        const profile::RoutingProfile& routing,
                                        std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::uint64_t max_steps,
                                        std::span<const std::int64_t> excluded) {
  Searcher s{g, routing, max_steps, nullptr, {}, {}};
  return charge_plan(s, path, params, ev, stations, destination, excluded);
}

// ---- The planner ----

std::optional<BatterySim> top_up_previous_stop(const graph::MappedGraph& g,
                                               std::span<const std::uint32_t> path,
                                               const profile::EvProfile& ev,
                                               const EvPlanParams& params, ChargeStop& stop,
                                               double& level, double shortfall) {
  // Saved and put back as they were: subtracting the shortfall again would not give the same
  // bits (and would turn an infinite charging time at a power of 0 into NaN).
  const ChargeStop saved_stop = stop;
  const double saved_level = level;
  // Adds the shortfall to the stop's charge, energy and minutes at the stop's power and to the
  // departure level, then simulates the leg again with the reserve lowered by the tolerance. On
  // success the stop and level keep the new values; capacity is not checked here.
  stop.battery_after_kwh += shortfall;
  stop.energy_added_kwh += shortfall;
  stop.charge_time_min += shortfall / static_cast<double>(stop.power_kw) * 60.0;
  level += shortfall;
  BatterySim sim =
      simulate_battery(g, path, ev, level, params.min_charge_kwh - TOP_UP_TOLERANCE_KWH);
  if (sim.feasible) return sim;
  stop = saved_stop;
  level = saved_level;
  return std::nullopt;
}

EvPlanOutcome plan_ev_route(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                            const profile::RoutingProfile& routing, const profile::EvProfile& ev,
                            const EvPlanParams& params, std::span<const ChargingStation> stations,
                            std::uint64_t max_steps, SearchStats* stats) {
  // The one Searcher of this call, so every search is counted in `stats`.
  Searcher s{g, routing, max_steps, stats, {}, {}};
  const double min = params.min_charge_kwh;
  log::info(kTarget, "EV routing: start={}, end={}, battery={}/{} kWh, min={} kWh", start, end,
            fmt_fixed(params.initial_charge_kwh, 1), fmt_fixed(params.battery_capacity_kwh, 1),
            fmt_fixed(min, 1));
  router::RouteOutcome full_outcome = s.route(start, end);
  // Without a full route there is nothing to plan, and the search error is returned.
  if (const auto* err = std::get_if<router::RouteFindError>(&full_outcome)) return *err;
  // The nodes are moved out; the outcome is read afterwards only for its cost and explored count.
  const std::vector<std::uint32_t> full =
      std::move(std::get<router::RouteResult>(full_outcome).nodes);
  {
    const auto& r = std::get<router::RouteResult>(full_outcome);
    log::info(kTarget, "  Full route: {} nodes, cost={}, explored={}", full.size(),
              fmt_fixed(r.cost, 1), r.explored);
  }
  const BatterySim full_sim = simulate_battery(g, full, ev, params.initial_charge_kwh, min);
  log::info(kTarget, "  Battery: {} km, {} kWh used, final={} kWh, feasible={}",
            fmt_fixed(full_sim.total_dist_m / 1000.0, 1),
            fmt_fixed(full_sim.total_energy_wh / 1000.0, 1), fmt_fixed(last_level(full_sim), 1),
            full_sim.feasible);

  EvRouteFastResult result;
  if (full_sim.feasible) {
    // A feasible full route becomes a single leg with no stop.
    result.route.legs.push_back(make_leg(g, full, full_sim, params.initial_charge_kwh, {}));
    result.leg_paths.push_back(full);
    ev_routing::compute_totals(result.route);
    return result;
  }

  // The initial plan is built on the full route with nothing excluded.
  std::vector<Waypoint> plan = charge_plan(s, full, params, ev, stations, end, {});
  log::info(kTarget, "  Plan: {} waypoints (including destination)", plan.size());

  // current and level are the planner's position and departure charge, advanced by emit and by the
  // replacement repair.
  std::uint32_t current = start;
  double level = params.initial_charge_kwh;
  // Counts replacement attempts over the whole call, not per leg, and is capped by
  // max_charge_stops.
  std::uint64_t replacements = 0;
  auto& legs = result.route.legs;

  // Station ids of the stops on legs already emitted, used for exclusion when replacing or
  // replanning.
  const auto stop_ids = [&legs] {
    std::vector<std::int64_t> ids;
    for (const auto& leg : legs) {
      if (leg.charge_stop) ids.push_back(leg.charge_stop->station_id);
    }
    return ids;
  };

  // Drives to the plan's first waypoint over `path` and sizes the charge there.
  const auto emit = [&](std::vector<std::uint32_t> path, const BatterySim& sim, bool fixed) {
    const Waypoint& target = plan.front();
    const double arrival = last_level(sim);
    const double km = sim.total_dist_m / 1000.0;
    const double kwh = sim.total_energy_wh / 1000.0;
    std::optional<ChargeStop> stop;
    double departure = arrival;
    // The destination waypoint: no charging, so departure equals arrival.
    if (!target.station) {
      if (fixed) {
        log::info(kTarget, "  Leg (fixed, final): {} km, battery {} -> {}", fmt_fixed(km, 1),
                  fmt_fixed(level, 1), fmt_fixed(arrival, 1));
      } else {
        log::info(kTarget, "  Leg (final): {} km, {} kWh, battery {} -> {}", fmt_fixed(km, 1),
                  fmt_fixed(kwh, 1), fmt_fixed(level, 1), fmt_fixed(arrival, 1));
      }
    } else {
      // The next leg is searched here and kept, so the loop's next search from this station reuses
      // it; without a route the plan's estimate is used.
      const double needed =
          routed_energy(s, ev, target.node, plan).value_or(target.energy_to_next_kwh);
      std::tie(departure, stop) =
          smart_charge_stop_for_charger_waypoint(params, *target.station, needed, arrival);
      if (stop && fixed) {
        log::info(kTarget, "  Leg (fixed): {} km, {} kWh, battery {} -> {}, charge to {} at {}",
                  fmt_fixed(km, 1), fmt_fixed(kwh, 1), fmt_fixed(level, 1), fmt_fixed(arrival, 1),
                  fmt_fixed(departure, 1), station_label(*target.station));
      } else if (stop) {
        log::info(kTarget,
                  "  Leg: {} km, {} kWh, battery {} -> {}, charge to {} (+{}, {} min) at {}",
                  fmt_fixed(km, 1), fmt_fixed(kwh, 1), fmt_fixed(level, 1), fmt_fixed(arrival, 1),
                  fmt_fixed(departure, 1), fmt_fixed(stop->energy_added_kwh, 1),
                  fmt_fixed(stop->charge_time_min, 0), stop->station_name);
      } else if (!fixed) {
        log::info(kTarget, "  Leg: {} km, {} kWh, battery {} -> {} (no charge) at {}",
                  fmt_fixed(km, 1), fmt_fixed(kwh, 1), fmt_fixed(level, 1), fmt_fixed(arrival, 1),
                  station_label(*target.station));
      }
    }
    // The leg starts at the level before this leg, then the state moves to the waypoint's node and
    // departure level.
    legs.push_back(make_leg(g, path, sim, level, std::move(stop)));
    result.leg_paths.push_back(std::move(path));
    current = target.node;
    level = departure;
    // Erasing the front invalidates `target`, so it is the last step.
    plan.erase(plan.begin());
  };

  while (!plan.empty()) {
    const Waypoint& target = plan.front();
    // Reuses the search kept by emit when it is for exactly this pair of nodes.
    router::RouteOutcome outcome = s.route_reusing_kept(current, target.node);
    if (const auto* err = std::get_if<router::RouteFindError>(&outcome)) {
      log::warn(kTarget, "Cannot route {} -> {}: {}", current, target.node, err->message());
      // Stops driving; waypoints left in the plan get no legs, and the totals cover only the legs
      // emitted.
      break;
    }
    std::vector<std::uint32_t> path = std::move(std::get<router::RouteResult>(outcome).nodes);
    const BatterySim sim = simulate_battery(g, path, ev, level, min);
    if (sim.feasible) {
      emit(std::move(path), sim, false);
      continue;
    }
    const double arrival = last_level(sim);
    // Positive, since an infeasible leg ends below the reserve.
    const double shortfall = min - arrival;
    log::warn(kTarget, "  Leg {} -> {}: infeasible (battery {} -> {} kWh, short {} kWh)", current,
              target.node, fmt_fixed(level, 1), fmt_fixed(arrival, 1), fmt_fixed(shortfall, 1));

    // Repair 1: charge more at the previous stop.
    if (!legs.empty() && legs.back().charge_stop &&
        params.battery_capacity_kwh - legs.back().charge_stop->battery_after_kwh >= shortfall) {
      // A reference into the last emitted leg, changed in place by the top-up.
      ChargeStop& prev = *legs.back().charge_stop;
      const double was = prev.battery_after_kwh;
      if (auto fixed = top_up_previous_stop(g, path, ev, params, prev, level, shortfall)) {
        log::info(kTarget, "    Fix: charge {} kWh more at {} (was {}, now {}, +{} min)",
                  fmt_fixed(shortfall, 1), prev.station_name, fmt_fixed(was, 1),
                  fmt_fixed(prev.battery_after_kwh, 1),
                  fmt_fixed(shortfall / static_cast<double>(prev.power_kw) * 60.0, 0));
        // The top-up raised `level`, so the leg is emitted with its start at the new departure
        // level.
        emit(std::move(path), *fixed, true);
        continue;
      }
      log::warn(kTarget, "    Fix: still infeasible after top-up; will try earlier stop");
    }

    // Repair 2: a station along this leg in place of the unreachable target.
    bool replaced = false;
    // Incremented before the test, so the repair is offered at most max_charge_stops times in the
    // whole call.
    if (++replacements <= params.max_charge_stops) {
      // Stations already used and the unreachable target may not be chosen.
      std::vector<std::int64_t> excluded = stop_ids();
      if (target.station) excluded.push_back(target.station->id);
      for (int attempt = 0; attempt < MAX_REPLACEMENT_ATTEMPTS; ++attempt) {
        // Scans this leg's path and simulation; each rejected station is excluded and the scan
        // runs again.
        const auto hit = best_charge_point(s, path, sim, params, ev, stations, excluded);
        if (!hit) break;
        const ChargingStation& st = *hit->station;
        const auto snapped = snap_station(g, st);
        if (!snapped) {
          excluded.push_back(st.id);
          continue;
        }
        router::RouteOutcome detour_outcome = s.route(current, snapped->node);
        if (!found(detour_outcome)) {
          excluded.push_back(st.id);
          continue;
        }
        std::vector<std::uint32_t> detour =
            std::move(std::get<router::RouteResult>(detour_outcome).nodes);
        const BatterySim dsim = simulate_battery(g, detour, ev, level, min);
        if (!dsim.feasible) {
          log::warn(kTarget, "    Candidate {} (#{}) not reachable, trying earlier...",
                    station_label(st), st.id);
          excluded.push_back(st.id);
          continue;
        }

        const double reached = last_level(dsim);
        const double power = ev_routing::station_power_kw(st, params);
        // Charges to the charge target, or keeps the arrival level if already above it, so added
        // is never negative.
        const double charge_to = std::fmax(params.charge_target_kwh, reached);
        const double added = std::fmax(charge_to - reached, 0.0);
        const double minutes = ev_routing::charge_minutes(added, power);
        log::info(kTarget,
                  "    Replaced with {} (#{}, snap {}m), {} km, battery {} -> {}, charge to {} "
                  "(+{}, {} min)",
                  station_label(st), st.id, fmt_fixed(snapped->distance_m, 0),
                  fmt_fixed(dsim.total_dist_m / 1000.0, 1), fmt_fixed(level, 1),
                  fmt_fixed(reached, 1), fmt_fixed(charge_to, 1), fmt_fixed(added, 1),
                  fmt_fixed(minutes, 0));
        // Fields in declaration order: name, id, energy added, minutes, battery after, power.
        ChargeStop stop{station_label(st), st.id,     added,
                        minutes,           charge_to, static_cast<float>(power)};
        legs.push_back(make_leg(g, detour, dsim, level, std::move(stop)));
        result.leg_paths.push_back(std::move(detour));
        current = snapped->node;
        level = charge_to;

        // The rejoin is the full route's position nearest the station, searched from position 0.
        const std::size_t rejoin = full.empty() ? 0 : nearest_position(g, full, 0, current);
        const std::vector<std::uint32_t> spine = tail(full, rejoin);
        const BatterySim rest = simulate_battery(g, spine, ev, charge_to, min);
        if (rest.feasible) {
          // The rest needs no charging, so the plan is the destination alone.
          plan = {Waypoint{std::nullopt, 0.0, end}};
          log::info(kTarget,
                    "    Remainder on original spine from rejoin[{}] feasible ({} km), no more "
                    "charge stops",
                    rejoin, fmt_fixed(rest.total_dist_m / 1000.0, 1));
        } else {
          // The new plan starts at the rejoin node; the loop's next search still runs from the
          // station's node to its first waypoint.
          plan = charge_plan(s, spine, params, ev, stations, end, stop_ids());
          log::info(kTarget,
                    "    Replanned downstream charge stops on spine tail (from idx {}, {} "
                    "waypoints)",
                    rejoin, plan.size());
        }
        replaced = true;
        break;
      }
    }
    if (replaced) continue;

    log::warn(kTarget, "    All fixes failed; emitting infeasible leg");
    // With no repair the leg is emitted as it is, so the plan still advances and the loop ends.
    emit(std::move(path), sim, false);
  }

  // Totals are filled from whatever legs were emitted, including infeasible ones.
  ev_routing::compute_totals(result.route);
  return result;
}

}  // namespace velorin_routing::ev_routing_fast
