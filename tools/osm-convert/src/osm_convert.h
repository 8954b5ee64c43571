#pragma once
// OpenStreetMap extracts (PBF, read with libosmium) converted into the drivable road network, and
// the two writers fed from that one conversion: the road-graph file (through the graph-file
// writer) and a psql script that fills the database schema (tools/osm-convert/schema.sql) with
// COPY.
//
// The reading streams in two passes: ways and relations first (the drivable ways, turn
// restrictions and the ways of address points and charging stations), then nodes, of which only
// those used by the kept ways and the tagged points are held. Memory therefore follows the kept
// nodes, not the size of the file. A malformed file throws util::Error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/graph_writer.h"

namespace osm_convert {

struct OsmConvertOptions {
  std::uint8_t country = 0;  // code of the graph file's country table; 0: none
};

struct NetworkNode {
  std::int64_t osm_id = 0;
  double lat = 0.0, lon = 0.0;  // degrees
  // From the node's `ele` tag, in the graph file's resolution (0.1 m, 0 to 6553.5 m).
  std::optional<float> elevation_m;
};

// One directed edge between consecutive nodes of a drivable way, in the units both writers store:
// the length as the graph file reads it back (decimetres up to 6553.5 m), so that the database and
// the graph file price it alike.
struct NetworkEdge {
  std::uint32_t source = 0, target = 0;  // indices into OsmNetwork::nodes
  std::int64_t way_id = 0;
  float length_m = 0.0f;
  std::uint8_t road_class = 0;       // index into graph::ROAD_CLASS_NAMES
  std::uint8_t speed_limit_kmh = 0;  // 0: none
  bool toll = false;
  std::uint8_t access_class = 0;  // 0 open, 1 destination, 4 private, 7 closed
  std::optional<std::pair<float, float>> elevations_m;  // (from, to), both ends tagged
  std::optional<std::string> surface;
};

// A drivable way as the database keeps it: its id and its located nodes in way order.
struct NetworkWay {
  std::int64_t id = 0;
  std::vector<std::uint32_t> nodes;  // indices into OsmNetwork::nodes
};

// A row of the address table: a point with `addr:*` tags, or a named place.
struct AddressPoint {
  double lat = 0.0, lon = 0.0;
  std::optional<std::string> name, street, housenumber, city, postcode, country, category, brand,
      operator_name;
};

struct ChargingPoint {
  std::int64_t id = 0;  // node id, or the negated way id for a station mapped as an area
  std::string source;   // "osm:node/<id>" or "osm:way/<id>"
  double lat = 0.0, lon = 0.0;
  std::optional<float> power_kw;
  std::optional<std::string> operator_name, network, plug_types;
  bool fast_ac = false, fast_dc = false;
};

struct OsmNetworkStats {
  std::uint64_t drivable_ways = 0;
  std::uint64_t missing_refs = 0;            // way nodes absent from the file (segments dropped)
  std::uint64_t restrictions_no = 0;         // "no_*" relations written as banned turns
  std::uint64_t restrictions_only = 0;       // "only_*" relations written as their other turns
  std::uint64_t restrictions_via_way = 0;    // via-way relations, not written
  std::uint64_t restrictions_unmatched = 0;  // no usable from/via/to on drivable edges
  std::uint64_t stations_not_for_cars = 0;   // charging stations left out
};

struct OsmNetwork {
  std::uint8_t country = 0;
  std::vector<NetworkNode> nodes;  // nodes of drivable ways, ascending OpenStreetMap id
  std::vector<NetworkEdge> edges;
  std::vector<NetworkWay> ways;                                 // ascending id
  std::vector<std::pair<std::uint32_t, std::uint32_t>> banned;  // (in edge, out edge), sorted
  std::vector<AddressPoint> addresses;
  std::vector<ChargingPoint> charging_stations;  // those that serve cars, ascending id
  OsmNetworkStats stats;
};

// Throws util::Error.
OsmNetwork read_osm_network(std::span<const unsigned char> pbf, const OsmConvertOptions& options);
OsmNetwork read_osm_network_file(const std::filesystem::path& pbf,
                                 const OsmConvertOptions& options);

// How banned turns go into the graph file: as edge pairs (the turn-restricted search), as node
// triples (the triple search), or not at all (the bidirectional search).
enum class RestrictionForm { pairs, triples, none };

struct OsmGraphOptions {
  std::uint32_t version = 7;
  RestrictionForm restrictions = RestrictionForm::pairs;
};

test_support::GraphSpec to_graph_spec(const OsmNetwork& network, const OsmGraphOptions& options);

// A psql script that fills the tables of the schema in one transaction: `COPY ... FROM STDIN`
// blocks for nodes, routing_edges, road_segments, way_nodes, address_points and
// charging_stations, geometries in SRID 4326. Closed edges (access class 7) are left out, as no
// search may use them; the schema has no other access notion.
void write_sql_load(const OsmNetwork& network, std::ostream& out);

// Speed limit in km/h from a maxspeed value: "50", "50 km/h", "30 mph" (converted), rounded and
// capped at 255; nothing for "none", "signals", zone codes and the like.
std::optional<std::uint8_t> parse_maxspeed(std::string_view value);

// Charging power in kW from "22", "22 kW", "22kW", "150000 W", "0.35 MW"; for a list
// ("11 kW;22 kW") the largest entry. Nothing for text without a number.
std::optional<float> parse_power_kw(std::string_view value);

}  // namespace osm_convert
