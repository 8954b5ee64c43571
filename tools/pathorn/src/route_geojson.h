#pragma once
// The route documents written with --output: a GeoJSON FeatureCollection (RFC 7946) holding one
// LineString feature of the route with summary properties, one form for each routing command,
// and saving a document to a file.
//
// Documents are nlohmann::json values (objects keep their members sorted by key) written by our
// own printer (util/json.h): counts as integers, every other number as a 64-bit float with a
// fraction, non-finite numbers as null.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph.h"
#include "profile.h"
#include "records.h"
#include "router.h"

namespace pathorn {

// A point in degrees, 64-bit.
struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
};

// One position of the route line; positions with and without elevation may mix in one line.
struct Position {
  double lon = 0.0;
  double lat = 0.0;
  std::optional<double> elevation_m;
};

// Rounding to `decimals` places with halves away from zero, in the width of the value: 32-bit
// values (elevations) are rounded in 32-bit arithmetic before they are widened for writing.
double round_to(double value, int decimals);
float round_to(float value, int decimals);

// [longitude, latitude] or [longitude, latitude, elevation].
nlohmann::json position_json(const Position& p);
// [longitude, latitude] of a requested point.
nlohmann::json point_json(LatLon p);
// A node's file position, widened, without elevation.
Position graph_position(const velorin_routing::graph::MappedGraph& graph, std::uint32_t node);
// Ascent or descent of one step from `from_m` to `to_m` (difference in 32 bits), and the elevation
// range with the elevation reached.
void add_climb(float from_m, float to_m, double& ascent, double& descent,
               std::optional<float>& lowest, std::optional<float>& highest);

// A Feature with a geometry of the given type ("LineString", "Point") and its properties.
nlohmann::json feature_json(nlohmann::json coordinates, std::string_view geometry_type,
                            nlohmann::json properties);

// ---- calculate-fast ----

// Statistics and line of a route on the graph file. Each step a -> b is measured on the first
// stored out-edge of a with target b; the elevation figures come only from such edges that carry
// elevations.
struct FastRouteSummary {
  double distance_m = 0.0;  // great-circle, node to node
  double ascent_m = 0.0;
  double descent_m = 0.0;
  std::optional<float> min_elevation_m;  // set by the first edge with elevations
  std::optional<float> max_elevation_m;
  std::vector<Position> coordinates;

  bool has_elevation() const { return min_elevation_m.has_value(); }
};

// One pass over the route's nodes (never empty) with one out-edge scan per step.
FastRouteSummary summarize_fast_route(const velorin_routing::graph::MappedGraph& graph,
                                      std::span<const std::uint32_t> nodes);

nlohmann::json build_fast_route_geojson(const velorin_routing::profile::RoutingProfile& profile,
                                        const velorin_routing::router::RouteResult& route,
                                        LatLon start, LatLon end, double route_time_ms,
                                        const FastRouteSummary& summary);

// ---- calculate (a route on the database's road graph) ----

// A node position as the in-memory graph store keeps it.
struct StoredPosition {
  float lat = 0.0f;
  float lon = 0.0f;
};

// What the in-memory graph store offers the document: node positions by OpenStreetMap id
// (absent for a node it does not hold) and its great-circle distance in kilometres.
struct RouteStoreView {
  std::function<std::optional<StoredPosition>(std::int64_t)> position;
  std::function<float(StoredPosition, StoredPosition)> distance_km;
};

// Loaded edges keyed by (from_node, to_node); of several edges with one key the last loaded
// stays. Ordered, so "the first edge leaving a node" is well defined: the one to the smallest id.
using EdgeMap =
    std::map<std::pair<std::int64_t, std::int64_t>, velorin_routing::database::EdgeData>;

struct DatabaseRouteSummary {
  double distance_m = 0.0;
  double ascent_m = 0.0;
  double descent_m = 0.0;
  std::optional<float> min_elevation_m;
  std::optional<float> max_elevation_m;
  bool elevation_found = false;  // also set by the first node's elevation alone
  // Car profiles only: the summed edge costs (seconds, or metres for a distance profile).
  std::optional<double> route_time_s;
  std::vector<Position> coordinates;
};

// One pass over the route's node ids. Nodes missing from the store add no position, and a step
// touching one adds no distance.
DatabaseRouteSummary summarize_database_route(
    const velorin_routing::profile::RoutingProfile& profile, std::span<const std::int64_t> route,
    const RouteStoreView& store, const EdgeMap& edges);

nlohmann::json build_route_geojson(const velorin_routing::profile::RoutingProfile& profile,
                                   std::size_t route_nodes, LatLon start, LatLon end,
                                   const DatabaseRouteSummary& summary);

// ---- saving ----

// Replaces the file at `path` whole by `text` (util/replace_file.h): a write that fails leaves the
// previous file as it was. "-" writes `text` to standard output. Failures throw util::Error
// "Cannot create {path}" (a new file) or "Cannot write {path}" over the system's message, with
// "cannot create a temporary file in {dir} to replace it" between the two when the file's
// directory takes none.
void write_text_file(const std::string& path, const std::string& text);

// Writes the document and then prints "\nRoute saved to {path}\n".
void save_route_document(const nlohmann::json& document, const std::string& path);

}  // namespace pathorn
