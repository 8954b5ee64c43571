/*
 * Builds the electric-vehicle trip document from a fast plan result. Each leg's node path on the
 * mapped graph becomes a LineString with coordinates, elevations and a short series of battery
 * levels. A leg that ends in a charging stop also gets a Point at its last node. Legs are walked
 * only as far as both the leg list and the path list reach, and the ascent and descent totals come
 * from those walked legs. All other summary figures come straight from the route result and the
 * plan parameters, and the rounding, position, feature and climb helpers are shared with
 * route_geojson.cpp.
 */
#include "ev_geojson.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace pathorn {

namespace graph = velorin_routing::graph;
namespace ev_routing = velorin_routing::ev_routing;
using nlohmann::json;

namespace {

// A leg with this many nodes or more gets exactly this many battery samples, the first node
// included; a shorter leg gets one sample per node.
constexpr std::size_t MAX_BATTERY_SAMPLES = 10;

// Energies and time are rounded to one decimal and the power is only widened. The same object
// serves as the leg's "charge_stop" property and as the base of the stop Point.
json charge_stop_json(const ev_routing::ChargeStop& stop) {
  json o = json::object();
  o["battery_after_kwh"] = round_to(stop.battery_after_kwh, 1);
  o["charge_time_min"] = round_to(stop.charge_time_min, 1);
  o["energy_added_kwh"] = round_to(stop.energy_added_kwh, 1);
  o["power_kw"] = static_cast<double>(stop.power_kw);
  o["station_id"] = stop.station_id;
  o["station_name"] = stop.station_name;
  return o;
}

// The caller must check `leg.charge_stop` first. "battery_before_kwh" is the leg's end level,
// because the stop takes place at the end of the leg.
json stop_feature(const graph::MappedGraph& g, std::uint32_t node, const ev_routing::RouteLeg& leg,
                  std::size_t leg_index) {
  const ev_routing::ChargeStop& stop = *leg.charge_stop;
  json props = charge_stop_json(stop);
  props["battery_before_kwh"] = round_to(leg.battery_end_kwh, 1);
  props["leg_index"] = static_cast<std::uint64_t>(leg_index);
  props["marker-color"] = "#00aa00";
  props["marker-symbol"] = "fuel";
  props["type"] = "charge_stop";
  return feature_json(position_json(graph_position(g, node)), "Point", std::move(props));
}

}  // namespace

json build_ev_geojson(const graph::MappedGraph& g,
                      const velorin_routing::ev_routing_fast::EvRouteFastResult& result,
                      const velorin_routing::profile::RoutingProfile& prof,
                      const ev_routing::EvPlanParams& params, LatLon start, LatLon end,
                      double route_time_ms) {
  const ev_routing::EvRouteResult& route = result.route;
  const double capacity = params.battery_capacity_kwh;
  const std::uint64_t leg_total = route.legs.size();
  double total_ascent = 0.0;
  double total_descent = 0.0;
  json features = json::array();

  // A leg without a node path gets no feature, yet "leg_total" and the summary's "legs" still
  // count every leg of the route.
  const std::size_t walked = std::min(route.legs.size(), result.leg_paths.size());
  for (std::size_t i = 0; i < walked; ++i) {
    const ev_routing::RouteLeg& leg = route.legs[i];
    const std::vector<std::uint32_t>& path = result.leg_paths[i];
    const std::size_t n = path.size();
    // The level falls in a straight line over the node count, not over the distance.
    const double step =
        n >= 2 ? (leg.battery_start_kwh - leg.battery_end_kwh) / static_cast<double>(n - 1) : 0.0;
    // level_at(0) is the start level and level_at(n - 1) the end level; for example, 60 and 50 kWh
    // over 5 nodes give a step of 2.5 and the levels 60, 57.5, 55, 52.5 and 50.
    const auto level_at = [&](std::size_t j) {
      return leg.battery_start_kwh - step * static_cast<double>(j);
    };

    double ascent = 0.0;
    double descent = 0.0;
    std::optional<float> lowest, highest;  // not reported per leg
    json coordinates = json::array();
    if (n >= 1) coordinates.push_back(position_json(graph_position(g, path[0])));
    for (std::size_t j = 1; j < n; ++j) {
      const std::uint32_t a = path[j - 1];
      const std::uint32_t b = path[j];
      Position p = graph_position(g, b);
      const auto edge = g.first_edge_to(a, b);
      // Without an edge, or with an edge that has no elevations, the position keeps only longitude
      // and latitude, so one line may mix two- and three-element positions.
      if (edge && edge->has_elevation) {
        add_climb(edge->from_elevation_m, edge->to_elevation_m, ascent, descent, lowest, highest);
        p.elevation_m = static_cast<double>(edge->to_elevation_m);
      }
      coordinates.push_back(position_json(p));
    }

    json props = json::object();
    props["ascent_m"] = round_to(ascent, 1);
    props["battery_end_kwh"] = round_to(leg.battery_end_kwh, 1);
    // With a capacity of 0 the percentage is not finite, and the printer writes it as null.
    props["battery_end_pct"] = round_to(leg.battery_end_kwh / capacity * 100.0, 1);
    if (n >= 2) {
      // Since n >= 2 here, k >= 2 and the division never meets 0. For example, n = 19 gives k = 10
      // and a stride of 2, which samples nodes 0, 2, ..., 18; n = 4 gives stride 1 and samples
      // every node.
      const std::size_t k = std::min(n, MAX_BATTERY_SAMPLES);
      const std::size_t stride = (n - 1) / (k - 1);
      json samples = json::array();
      for (std::size_t m = 0; m < k; ++m) {
        samples.push_back(round_to(level_at(std::min(m * stride, n - 1)), 1));
      }
      props["battery_samples_kwh"] = std::move(samples);
    }
    props["battery_start_kwh"] = round_to(leg.battery_start_kwh, 1);
    props["battery_start_pct"] = round_to(leg.battery_start_kwh / capacity * 100.0, 1);
    if (leg.charge_stop) props["charge_stop"] = charge_stop_json(*leg.charge_stop);
    props["descent_m"] = round_to(descent, 1);
    props["distance_km"] = round_to(leg.distance_m / 1000.0, 2);
    props["energy_kwh"] = round_to(leg.energy_wh / 1000.0, 2);
    props["leg_index"] = static_cast<std::uint64_t>(i);
    props["leg_total"] = leg_total;
    props["route_nodes"] = static_cast<std::uint64_t>(n);
    props["type"] = "route_leg";

    features.push_back(feature_json(std::move(coordinates), "LineString", std::move(props)));
    // The stop is drawn at the last node of the leg's path, so it needs a path with at least one
    // node.
    if (leg.charge_stop && n >= 1) features.push_back(stop_feature(g, path[n - 1], leg, i));

    total_ascent += ascent;
    total_descent += descent;
  }

  json summary = json::object();
  summary["battery_capacity_kwh"] = capacity;
  summary["charge_stops"] = route.charge_stops;
  summary["cost_unit"] = std::string(prof.cost_unit());
  summary["end"] = point_json(end);
  summary["final_charge_kwh"] = round_to(route.final_charge_kwh, 1);
  // Initial and minimum charge are written as the parameters hold them, without rounding, as is
  // the capacity.
  summary["initial_charge_kwh"] = params.initial_charge_kwh;
  summary["legs"] = leg_total;
  summary["min_charge_kwh"] = params.min_charge_kwh;
  summary["profile"] = prof.name();
  summary["route_time_ms"] = round_to(route_time_ms, 1);
  summary["start"] = point_json(start);
  summary["total_ascent_m"] = round_to(total_ascent, 1);
  summary["total_charge_time_min"] = round_to(route.total_charge_time_min, 1);
  summary["total_descent_m"] = round_to(total_descent, 1);
  summary["total_distance_km"] = round_to(route.total_distance_m / 1000.0, 2);
  summary["total_energy_kwh"] = round_to(route.total_energy_wh / 1000.0, 2);

  json collection = json::object();
  collection["features"] = std::move(features);
  collection["properties"] = std::move(summary);
  collection["type"] = "FeatureCollection";
  return collection;
}

}  // namespace pathorn
