#pragma once
// Electric-vehicle routes as legs with charging stops: the planner parameters, the route records
// both planners fill, the console report, and the planner that cuts a route found on the
// database's graph into legs.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "charging.h"
#include "config.h"
#include "profile.h"
#include "records.h"

namespace velorin_routing::ev_routing {

// Battery values in kWh.
struct EvPlanParams {
  std::optional<double> max_charge_power_kw;  // caps a station's power when present
  double battery_capacity_kwh = 0.0;
  double initial_charge_kwh = 0.0;
  double min_charge_kwh = 0.0;  // reserve
  double charge_target_kwh = 0.0;
  std::uint64_t max_charge_stops = 20;
};

// The parameters as both routing commands fill them: the capacity from the profile, then the
// command-line values, the vehicle file's values, and the defaults (full battery, 10 % reserve).
EvPlanParams ev_plan_params(const profile::EvProfile& ev, const config::EvConfig& vehicle,
                            std::optional<double> initial_charge, std::optional<double> min_charge);

// The power a stop charges at, kW: the station's own (50 kW when it states none), capped by the
// vehicle. fmin lets a number win over a NaN.
double station_power_kw(const charging::ChargingStation& station, const EvPlanParams& params);

// Minutes to add `kwh` at `power_kw`, 0 when nothing is added. A power of 0 gives infinite minutes
// and a power that is not a number NaN minutes; both stay floats.
double charge_minutes(double kwh, double power_kw);

struct ChargeStop {
  std::string station_name;
  std::int64_t station_id = 0;
  double energy_added_kwh = 0.0;
  double charge_time_min = 0.0;
  double battery_after_kwh = 0.0;
  float power_kw = 0.0f;  // after the vehicle's cap
};

struct RouteLeg {
  std::vector<std::int64_t> route_nodes;  // OpenStreetMap ids, both ends included
  std::optional<ChargeStop> charge_stop;  // charging at the leg's last node
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double battery_start_kwh = 0.0;
  double battery_end_kwh = 0.0;  // on arrival, before charging
};

struct EvRouteResult {
  std::vector<RouteLeg> legs;
  double total_distance_m = 0.0;
  double total_energy_wh = 0.0;
  double total_charge_time_min = 0.0;
  std::uint64_t charge_stops = 0;
  double final_charge_kwh = 0.0;  // the last leg's battery_end_kwh; 0.0 without legs
};

// Fills the totals of `result` from its legs.
void compute_totals(EvRouteResult& result);

// The EV route report on standard output.
void display_ev_route(const EvRouteResult& result);
// The same report as text (what display_ev_route prints).
std::string ev_route_report(const EvRouteResult& result);

// ---- Charge planning on a route of the database's graph ----

struct NodePairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& key) const noexcept;
};
using EdgeTable = std::unordered_map<std::pair<std::int64_t, std::int64_t>, float, NodePairHash>;
using NodePositions =
    std::unordered_map<std::int64_t, std::pair<double, double>>;  // id -> lat, lon

struct EdgeMaps {
  EdgeTable cost;    // profile cost (Wh under an electric-vehicle profile)
  EdgeTable length;  // distance_m
};

// Impassable edges enter neither table; a later edge with the same end nodes replaces an earlier.
EdgeMaps build_edge_maps(const std::vector<database::EdgeData>& edges,
                         const profile::RoutingProfile& profile);

// Cuts `route` (node ids) into legs at nodes near stations. Never fails.
EvRouteResult plan_charge_stops(const std::vector<std::int64_t>& route, const EdgeTable& cost,
                                const EdgeTable& length, const NodePositions& positions,
                                const std::vector<charging::ChargingStation>& stations,
                                const EvPlanParams& params);

}  // namespace velorin_routing::ev_routing
