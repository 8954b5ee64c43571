#include "spatial.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "util/numfmt.h"

namespace velorin_routing::spatial {

namespace {
// The length the grid takes for one degree when it sizes its search square.
constexpr double kMetresPerDegree = 111320.0;
}  // namespace

SpatialGrid::CellKey SpatialGrid::key_of(double lat, double lon) const {
  return {util::saturating_cast<std::int32_t>(std::floor(lat / cell_size_deg)),
          util::saturating_cast<std::int32_t>(std::floor(lon / cell_size_deg))};
}

SpatialGrid SpatialGrid::build(const std::vector<database::NodeData>& nodes, double cell_size_deg) {
  SpatialGrid grid;
  grid.cell_size_deg = cell_size_deg;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) {
    grid.cells[grid.key_of(nodes[i].lat, nodes[i].lon)].push_back(i);
  }
  return grid;
}

std::vector<std::pair<std::uint64_t, double>> SpatialGrid::find_within(
    const std::vector<database::NodeData>& nodes, const std::unordered_set<std::uint64_t>& allowed,
    double lat, double lon, double radius_m) const {
  std::vector<std::pair<std::uint64_t, double>> out;
  const std::int32_t k =
      util::saturating_cast<std::int32_t>(std::ceil(radius_m / (cell_size_deg * kMetresPerDegree)));
  // In 64 bits: k + 1 overflows 32 bits for a huge radius. A negative radius gives k + 1 < 0.
  const std::int64_t reach = static_cast<std::int64_t>(k) + 1;
  if (reach < -reach) return out;
  const CellKey centre = key_of(lat, lon);
  auto collect = [&](const std::vector<std::uint64_t>& cell) {
    for (std::uint64_t index : cell) {
      if (!allowed.contains(index)) continue;
      const double d = haversine_m(lat, lon, nodes[index].lat, nodes[index].lon);
      if (d <= radius_m) out.emplace_back(index, d);
    }
  };
  const std::int64_t lat_lo = centre.lat - reach, lat_hi = centre.lat + reach;
  const std::int64_t lon_lo = centre.lon - reach, lon_hi = centre.lon + reach;
  const double side = static_cast<double>(2 * reach + 1);
  if (side * side <= static_cast<double>(cells.size())) {
    for (std::int64_t klat = lat_lo; klat <= lat_hi; ++klat) {
      for (std::int64_t klon = lon_lo; klon <= lon_hi; ++klon) {
        // Keys live in 32 bits; cells beyond that range hold no node.
        if (klat < INT32_MIN || klat > INT32_MAX || klon < INT32_MIN || klon > INT32_MAX) continue;
        const auto it =
            cells.find({static_cast<std::int32_t>(klat), static_cast<std::int32_t>(klon)});
        if (it != cells.end()) collect(it->second);
      }
    }
  } else {
    // A square with more cells than the grid holds (a huge radius): visit the grid's own cells
    // that fall inside it, in the same south-to-north, west-to-east order.
    std::vector<const std::pair<const CellKey, std::vector<std::uint64_t>>*> inside;
    for (const auto& entry : cells) {
      const CellKey& key = entry.first;
      if (key.lat >= lat_lo && key.lat <= lat_hi && key.lon >= lon_lo && key.lon <= lon_hi) {
        inside.push_back(&entry);
      }
    }
    std::sort(inside.begin(), inside.end(), [](const auto* a, const auto* b) {
      return std::pair{a->first.lat, a->first.lon} < std::pair{b->first.lat, b->first.lon};
    });
    for (const auto* entry : inside) collect(entry->second);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

}  // namespace velorin_routing::spatial
