#pragma once
// The electric-vehicle planner of the graph file: battery simulation, charging-stop placement,
// legs and repairs.
//
// Every route search of the planner goes through the route search of `router` without an approach
// node, with the routing profile and step budget of the call; battery energies are priced with
// the EV profile's energy estimate on the first stored edge between two consecutive path nodes.
// Battery values are in kWh, edge energies in Wh.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "charging.h"
#include "ev_routing.h"
#include "graph.h"
#include "profile.h"
#include "router.h"

namespace velorin_routing::ev_routing_fast {

using charging::ChargingStation;
using ev_routing::ChargeStop;
using ev_routing::EvPlanParams;
using ev_routing::EvRouteResult;

// The battery along one path of graph nodes. For a path of n >= 1 nodes `soc_kwh` has n entries
// and the pair lists n - 1; an empty path still has the departure level.
struct BatterySim {
  std::optional<std::uint64_t> infeasible_at;  // first position below the minimum (1 or more)
  std::vector<double> soc_kwh;                 // level at each position; [0] is the departure
  std::vector<double> energy_wh;               // per consecutive node pair
  std::vector<double> dist_m;                  // per consecutive node pair
  double total_energy_wh = 0.0;
  double total_dist_m = 0.0;
  bool feasible = true;  // infeasible_at absent
};

// One element of a plan, in driving order; a plan always ends with the destination.
struct Waypoint {
  std::optional<ChargingStation> station;  // absent for the destination
  double energy_to_next_kwh = 0.0;         // along the planned route to the next stop
  std::uint32_t node = 0;                  // snapped station node, or the destination
};

// Counts the route searches a planner ran and the time they took (for benchmarks); optional
// everywhere.
struct SearchStats {
  std::uint64_t searches = 0;
  double search_ms = 0.0;
};

// ---- Battery simulation and charge sizing ----

// Walks the whole path; a pair without an edge logs a WARN and costs nothing. Never fails.
BatterySim simulate_battery(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                            const profile::EvProfile& ev, double departure_kwh, double min_kwh);

// Energy (kWh) of the route searched from `from` to the plan's second waypoint; absent when the
// plan has fewer than two waypoints or the search fails.
std::optional<double> routed_energy_kwh_to_plan_next(const graph::MappedGraph& graph,
                                                     const profile::EvProfile& ev,
                                                     const profile::RoutingProfile& routing,
                                                     std::uint64_t max_steps, std::uint32_t from,
                                                     std::span<const Waypoint> plan);

// Departure level and the stop at a planned station: enough for the next waypoint with the
// reserve plus 1 kWh, within the capacity, never below the arrival. No stop when the charge would
// be cosmetic (under 1.5 kWh and 20 minutes, arriving with 90 % of the charge target or more).
std::pair<double, std::optional<ChargeStop>> smart_charge_stop_for_charger_waypoint(
    const EvPlanParams& params, const ChargingStation& station, double needed_kwh,
    double arrival_kwh);

// ---- Charging-stop placement ----

// The station's operator, else its network, else "?".
std::string station_label(const ChargingStation& station);

// A node with an edge in or out that is neither motorway nor trunk (nor their links).
bool node_has_non_mainline_access(const graph::MappedGraph& graph, std::uint32_t node);

// The nearest node within 5,000 m of the station that is routable and off the main lines, else
// the nearest routable one; nothing for a station outside the graph or far from it.
std::optional<graph::SnappedNode> snap_station(const graph::MappedGraph& graph,
                                               const ChargingStation& station);

// p / (d + 250) with p the power raised to 0.5 kW (7 kW when unknown) and capped by the vehicle.
// Never NaN, so the ordering of candidates stays well defined.
double station_rank_score(const ChargingStation& station, double distance_m,
                          const EvPlanParams& params);

struct Candidate {
  const ChargingStation* station = nullptr;
  double distance_m = 0.0;
};

inline constexpr std::size_t MAX_CANDIDATES = 48;

// Stations within `radius_m` of the node (inclusive), excluded ids left out, best score first
// (equal scores in list order), at most 48.
std::vector<Candidate> candidate_stations(const graph::MappedGraph& graph, std::uint32_t node,
                                          double radius_m,
                                          std::span<const ChargingStation> stations,
                                          std::span<const std::int64_t> excluded,
                                          const EvPlanParams& params);

// The plan for driving `path`: one waypoint per charging stop, then the destination. Never empty.
std::vector<Waypoint> build_charge_plan(const graph::MappedGraph& graph,
                                        std::span<const std::uint32_t> path,
                                        const EvPlanParams& params, const profile::EvProfile& ev,
                                        const profile::RoutingProfile& routing,
                                        std::span<const ChargingStation> stations,
                                        std::uint32_t destination, std::uint64_t max_steps,
                                        std::span<const std::int64_t> excluded);

// ---- The planner ----

// Repair of an infeasible leg by charging `shortfall` kWh more at the previous stop (its power
// gives the extra minutes) and departing with that much more. When the leg simulated from the
// raised level is feasible (rounding of up to 1e-9 kWh below the reserve allowed), the stop and
// `level` keep the change and the simulation is returned; otherwise both are restored to their
// exact former values and nothing is returned.
std::optional<BatterySim> top_up_previous_stop(const graph::MappedGraph& graph,
                                               std::span<const std::uint32_t> path,
                                               const profile::EvProfile& ev,
                                               const EvPlanParams& params, ChargeStop& stop,
                                               double& level, double shortfall);

struct EvRouteFastResult {
  EvRouteResult route;
  std::vector<std::vector<std::uint32_t>> leg_paths;  // node indices of each leg, both ends
};

using EvPlanOutcome = std::variant<EvRouteFastResult, router::RouteFindError>;

// Plans the trip from `start` to `end`; the only error is that of the start-to-end search. A leg
// that cannot be routed ends the result early; one that cannot be repaired is kept below the
// reserve.
EvPlanOutcome plan_ev_route(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                            const profile::RoutingProfile& routing, const profile::EvProfile& ev,
                            const EvPlanParams& params, std::span<const ChargingStation> stations,
                            std::uint64_t max_steps, SearchStats* stats = nullptr);

}  // namespace velorin_routing::ev_routing_fast
