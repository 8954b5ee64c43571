#pragma once
// Plain records in which the database's road network travels through the system.

#include <cstdint>
#include <optional>
#include <string>

namespace velorin_routing::database {

struct NodeData {
  std::int64_t id = 0;  // OpenStreetMap node id
  double lat = 0.0;     // degrees
  double lon = 0.0;     // degrees
};

// One directed routing edge; fields in the order of the loading statement's columns.
struct EdgeData {
  std::int64_t from_node = 0;
  std::int64_t to_node = 0;
  std::optional<std::int64_t> way_id;
  float distance_m = 0.0f;
  std::optional<std::string> highway_type;
  std::optional<std::int16_t> speed_limit_kmh;
  std::optional<bool> is_toll;
  std::optional<std::string> surface;
  std::optional<std::string> country_code;
  std::optional<float> from_elevation_m;
  std::optional<float> to_elevation_m;
};

// Degrees, in the argument order of the envelope constructor of every spatial statement.
struct BoundingBox {
  double min_lon = 0.0;
  double min_lat = 0.0;
  double max_lon = 0.0;
  double max_lat = 0.0;
};

}  // namespace velorin_routing::database
