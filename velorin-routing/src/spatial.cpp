#include "spatial.h"

namespace velorin_routing::spatial {

SpatialGrid SpatialGrid::build(const std::vector<database::NodeData>&, double cell_size_deg) {
  SpatialGrid g;
  g.cell_size_deg = cell_size_deg;
  return g;
}

std::vector<std::pair<std::uint64_t, double>> SpatialGrid::find_within(
    const std::vector<database::NodeData>&, const std::unordered_set<std::uint64_t>&, double,
    double, double) const {
  return {};
}

SpatialGrid::CellKey SpatialGrid::key_of(double, double) const { return {}; }

}  // namespace velorin_routing::spatial
