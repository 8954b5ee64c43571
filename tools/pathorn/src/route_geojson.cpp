/*
 * Turns a computed route into its GeoJSON document and saves it. For `calculate-fast`,
 * summarize_fast_route walks graph-file node indices and build_fast_route_geojson joins that
 * summary with the router's figures. For `calculate`, summarize_database_route walks OpenStreetMap
 * ids through a RouteStoreView and the loaded EdgeMap, and build_route_geojson writes the result.
 * Both paths end in a FeatureCollection with a single LineString. save_route_document serialises
 * any finished document, the electric-vehicle one included, and replaces the file. The small
 * helpers above the anonymous namespace are shared with ev_geojson.cpp.
 */
#include "route_geojson.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

#include "spatial.h"
#include "util/error.h"
#include "util/json.h"
#include "util/replace_file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace pathorn {

namespace graph = velorin_routing::graph;
namespace profile = velorin_routing::profile;
namespace router = velorin_routing::router;
namespace database = velorin_routing::database;
using nlohmann::json;

// Scales, rounds with std::round (halves away from zero) and scales back; for example, 12.25 with
// 1 decimal gives 122.5, then 123, then 12.3.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Only the scale is computed in double. The multiplication and the rounding stay in float, so an
// elevation rounds as its 32-bit value.
float round_to(float value, int decimals) {
  const float scale = static_cast<float>(std::pow(10.0, decimals));
  return std::round(value * scale) / scale;
}

// GeoJSON order puts the longitude first. The third element appears only when an elevation is set.
json position_json(const Position& p) {
  json a = json::array();
  a.push_back(p.lon);
  a.push_back(p.lat);
  if (p.elevation_m) a.push_back(*p.elevation_m);
  return a;
}

json point_json(LatLon p) {
  json a = json::array();
  a.push_back(p.lon);
  a.push_back(p.lat);
  return a;
}

// The graph returns latitude first; the values are swapped into Position's longitude-first order.
Position graph_position(const graph::MappedGraph& g, std::uint32_t node) {
  const auto [lat, lon] = g.node_lat_lon(node);
  return {static_cast<double>(lon), static_cast<double>(lat), std::nullopt};
}

// Ascent or descent of one step, and the elevation range, from the elevation reached.
void add_climb(float from_m, float to_m, double& ascent, double& descent,
               std::optional<float>& lowest, std::optional<float>& highest) {
  // A zero difference takes the descent branch and adds nothing. The range tracks only the
  // elevation reached, so the `from_m` of a first step is not in it; for example, a first step
  // from 100 to 90 adds a descent of 10 and sets both lowest and highest to 90.
  const float diff = to_m - from_m;
  if (diff > 0.0f) {
    ascent += static_cast<double>(diff);
  } else {
    descent += static_cast<double>(-diff);
  }
  lowest = lowest ? std::min(*lowest, to_m) : to_m;
  highest = highest ? std::max(*highest, to_m) : to_m;
}

json feature_json(json coordinates, std::string_view geometry_type, json properties) {
  json geometry = json::object();
  geometry["coordinates"] = std::move(coordinates);
  geometry["type"] = std::string(geometry_type);
  json feature = json::object();
  feature["geometry"] = std::move(geometry);
  feature["properties"] = std::move(properties);
  feature["type"] = "Feature";
  return feature;
}

namespace {

// The collection itself carries no properties; the summary sits on the single feature.
json feature_collection(json coordinates, json properties) {
  json collection = json::object();
  collection["features"] =
      json::array({feature_json(std::move(coordinates), "LineString", std::move(properties))});
  collection["type"] = "FeatureCollection";
  return collection;
}

json coordinates_json(const std::vector<Position>& positions) {
  json a = json::array();
  for (const Position& p : positions) a.push_back(position_json(p));
  return a;
}

}  // namespace

// An empty span gives zero figures and no coordinates. The first position never has an elevation,
// because no edge leads into it.
FastRouteSummary summarize_fast_route(const graph::MappedGraph& g,
                                      std::span<const std::uint32_t> nodes) {
  FastRouteSummary s;
  if (nodes.empty()) return s;
  s.coordinates.reserve(nodes.size());
  s.coordinates.push_back(graph_position(g, nodes.front()));
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const std::uint32_t a = nodes[i - 1];
    const std::uint32_t b = nodes[i];
    const auto [alat, alon] = g.node_lat_lon(a);
    const auto [blat, blon] = g.node_lat_lon(b);
    // The distance is measured between node positions, not taken from any stored edge length.
    s.distance_m += velorin_routing::spatial::haversine_m(alat, alon, blat, blon);
    Position p = graph_position(g, b);
    // With parallel edges the first stored one is measured, whichever the search took.
    const auto edge = g.first_edge_to(a, b);
    if (edge && edge->has_elevation) {
      add_climb(edge->from_elevation_m, edge->to_elevation_m, s.ascent_m, s.descent_m,
                s.min_elevation_m, s.max_elevation_m);
      // The line's elevation is rounded in 32 bits to one decimal, while the minimum and maximum
      // keep the full value until the document is built.
      p.elevation_m = static_cast<double>(round_to(edge->to_elevation_m, 1));
    }
    s.coordinates.push_back(p);
  }
  return s;
}

json build_fast_route_geojson(const profile::RoutingProfile& prof, const router::RouteResult& route,
                              LatLon start, LatLon end, double route_time_ms,
                              const FastRouteSummary& summary) {
  json props = json::object();
  props["cost_unit"] = std::string(prof.cost_unit());
  props["distance_km"] = round_to(summary.distance_m / 1000.0, 2);
  props["end"] = point_json(end);
  // add_climb always sets the minimum and maximum together, so testing the minimum also guarantees
  // the maximum.
  if (summary.has_elevation()) {
    props["max_elevation_m"] = static_cast<double>(round_to(*summary.max_elevation_m, 1));
    props["min_elevation_m"] = static_cast<double>(round_to(*summary.min_elevation_m, 1));
    props["total_ascent_m"] = round_to(summary.ascent_m, 1);
    props["total_descent_m"] = round_to(summary.descent_m, 1);
  }
  props["nodes_explored"] = route.explored;
  props["profile"] = prof.name();
  props["route_nodes"] = static_cast<std::uint64_t>(route.nodes.size());
  props["route_time_ms"] = round_to(route_time_ms, 1);
  props["start"] = point_json(start);
  props["total_cost"] = round_to(route.cost, 1);
  return feature_collection(coordinates_json(summary.coordinates), std::move(props));
}

DatabaseRouteSummary summarize_database_route(const profile::RoutingProfile& prof,
                                              std::span<const std::int64_t> route,
                                              const RouteStoreView& store, const EdgeMap& edges) {
  DatabaseRouteSummary s;
  if (route.empty()) return s;
  const auto widened = [](StoredPosition p) {
    return Position{static_cast<double>(p.lon), static_cast<double>(p.lat), std::nullopt};
  };

  // A first node missing from the store leaves the line without its start position, while the
  // later steps are still walked.
  if (const auto first = store.position(route.front())) {
    Position p = widened(*first);
    // The elevation where the line starts: from the first edge leaving the node.
    const auto it = edges.lower_bound({route.front(), std::numeric_limits<std::int64_t>::min()});
    if (it != edges.end() && it->first.first == route.front() && it->second.from_elevation_m) {
      const float e = *it->second.from_elevation_m;
      p.elevation_m = static_cast<double>(round_to(e, 1));
      s.min_elevation_m = e;
      s.max_elevation_m = e;
      s.elevation_found = true;
    }
    s.coordinates.push_back(p);
  }

  const profile::CarProfile* car = prof.car();
  // Only car profiles start the total at 0, so only they get "estimated_time_s"; a step without a
  // loaded edge adds no time.
  if (car) s.route_time_s = 0.0;
  for (std::size_t i = 1; i < route.size(); ++i) {
    const std::int64_t a = route[i - 1];
    const std::int64_t b = route[i];
    const auto it = edges.find({a, b});
    const database::EdgeData* edge = it == edges.end() ? nullptr : &it->second;
    if (car && edge) {
      const float cost = car->compute_cost(*edge);
      // A negative cost comes only from a broken length or speed limit: no time to add.
      if (!profile::is_impassable(cost) && cost >= 0.0f)
        *s.route_time_s += static_cast<double>(cost);
    }
    const auto pa = store.position(a);
    const auto pb = store.position(b);
    // A step whose end has no stored position adds neither distance nor a coordinate, but its cost
    // has already been counted above.
    if (!pa || !pb) continue;
    // The store measures in 32-bit kilometres; for example, 0.25 km becomes 250 m before it is
    // widened and added.
    s.distance_m += static_cast<double>(store.distance_km(*pa, *pb) * 1000.0f);
    Position p = widened(*pb);
    // Elevation needs both ends of the edge; an edge with only one of them adds no climb and
    // leaves the position flat.
    if (edge && edge->from_elevation_m && edge->to_elevation_m) {
      add_climb(*edge->from_elevation_m, *edge->to_elevation_m, s.ascent_m, s.descent_m,
                s.min_elevation_m, s.max_elevation_m);
      s.elevation_found = true;
      p.elevation_m = static_cast<double>(round_to(*edge->to_elevation_m, 1));
    }
    s.coordinates.push_back(p);
  }
  return s;
}

json build_route_geojson(const profile::RoutingProfile& prof, std::size_t route_nodes, LatLon start,
                         LatLon end, const DatabaseRouteSummary& summary) {
  json props = json::object();
  props["cost_unit"] = std::string(prof.cost_unit());
  props["distance_km"] = round_to(summary.distance_m / 1000.0, 2);
  props["end"] = point_json(end);
  // The estimated time is rounded to whole units (seconds, or metres for a distance profile).
  if (summary.route_time_s) props["estimated_time_s"] = round_to(*summary.route_time_s, 0);
  if (summary.max_elevation_m) {
    props["max_elevation_m"] = static_cast<double>(round_to(*summary.max_elevation_m, 1));
  }
  if (summary.min_elevation_m) {
    props["min_elevation_m"] = static_cast<double>(round_to(*summary.min_elevation_m, 1));
  }
  props["profile"] = prof.name();
  props["route_nodes"] = static_cast<std::uint64_t>(route_nodes);
  props["start"] = point_json(start);
  // The first node's elevation alone sets elevation_found, and then the ascent and descent are
  // written as 0.
  if (summary.elevation_found) {
    props["total_ascent_m"] = round_to(summary.ascent_m, 1);
    props["total_descent_m"] = round_to(summary.descent_m, 1);
  }
  return feature_collection(coordinates_json(summary.coordinates), std::move(props));
}

void write_text_file(const std::string& path, const std::string& text) {
  velorin_routing::util::write_output_file(path, text);
}

// The document is built whole before anything is written: a run that fails while building it (a
// graph file cut short under it ends the process) leaves the file as it was.
void save_route_document(const json& document, const std::string& path) {
  // The whole text exists before the write begins, and write_output_file replaces the file in one
  // step or leaves it as it was.
  write_text_file(path, velorin_routing::util::to_pretty_json(document));
  // The path as the user wrote it, in printable form.
  velorin_routing::util::write_standard_output(
      fmt::format("\nRoute saved to {}\n", velorin_routing::util::printable_text(path)));
}

}  // namespace pathorn
