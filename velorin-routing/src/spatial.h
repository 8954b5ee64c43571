#pragma once
// Great-circle distance, and a small in-memory point grid over node lists loaded from the
// database.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records.h"

namespace velorin_routing::spatial {

inline constexpr double DEG_TO_RAD = 0.017453292519943295;
inline constexpr double EARTH_RADIUS_M = 6371000.0;

// Haversine distance in metres between two points in degrees, on a sphere of 6,371,000 m.
// `a` is deliberately not clamped to [0, 1]: every user of the distance measures the same way,
// so heuristics and snapping agree to the last bit.
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = (lat2 - lat1) * DEG_TO_RAD;
  const double dlon = (lon2 - lon1) * DEG_TO_RAD;
  const double s_lat = std::sin(dlat / 2.0);
  const double s_lon = std::sin(dlon / 2.0);
  // The squares are whole terms: (cos1 * cos2) * sin² differs in the last bit from multiplying
  // the sine in twice.
  const double a =
      s_lat * s_lat + std::cos(lat1 * DEG_TO_RAD) * std::cos(lat2 * DEG_TO_RAD) * (s_lon * s_lon);
  return 2.0 * std::asin(std::sqrt(a)) * EARTH_RADIUS_M;
}

// Cells of `cell_size_deg` keyed from latitude 0 and longitude 0, without origin or bounds. The
// grid keeps node indices only; every query receives the node list it was built from.
struct SpatialGrid {
  struct CellKey {
    std::int32_t lat = 0;
    std::int32_t lon = 0;
    bool operator==(const CellKey&) const = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const {
      const std::uint64_t v =
          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.lat)) << 32) |
          static_cast<std::uint32_t>(k.lon);
      return std::hash<std::uint64_t>{}(v * 0x9E3779B97F4A7C15ull);
    }
  };

  std::unordered_map<CellKey, std::vector<std::uint64_t>, CellKeyHash> cells;
  double cell_size_deg = 0.0;

  static SpatialGrid build(const std::vector<database::NodeData>& nodes, double cell_size_deg);

  // (node index, distance in metres) of the allowed nodes within `radius_m`, nearest first.
  // The searched square has as many cells in longitude as in latitude, also away from the
  // equator where a degree of longitude is shorter.
  std::vector<std::pair<std::uint64_t, double>> find_within(
      const std::vector<database::NodeData>& nodes,
      const std::unordered_set<std::uint64_t>& allowed, double lat, double lon,
      double radius_m) const;

  CellKey key_of(double lat, double lon) const;
};

}  // namespace velorin_routing::spatial
