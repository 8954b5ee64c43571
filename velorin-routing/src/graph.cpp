#include "graph.h"

#include "util/error.h"

namespace velorin_routing::graph {

// Placeholder bodies so that dependants link while the reader is being written.
Mapping::Mapping(Mapping&& other) noexcept : data(other.data), size(other.size) {
  other.data = nullptr;
  other.size = 0;
}
Mapping& Mapping::operator=(Mapping&& other) noexcept {
  std::swap(data, other.data);
  std::swap(size, other.size);
  return *this;
}
Mapping::~Mapping() = default;

bool operator<(const CellLb& a, const CellLb& b) {
  if (a.lower_bound_m != b.lower_bound_m) return a.lower_bound_m < b.lower_bound_m;
  if (a.row != b.row) return a.row < b.row;
  return a.col < b.col;
}

double dist_query_inside_cell_to_boundary_m(double, double, double, double, double, double) {
  return 0.0;
}

MappedGraph MappedGraph::open(const std::string&) { util::fail("Graph reader not built yet"); }

std::optional<std::pair<std::int32_t, std::int32_t>> MappedGraph::home_cell(double, double) const {
  return std::nullopt;
}
MappedGraph::CellRect MappedGraph::cell_rect(std::int32_t, std::int32_t) const { return {}; }
double MappedGraph::cell_lower_bound_m(double, double, std::int32_t, std::int32_t) const {
  return 0.0;
}
void MappedGraph::push_neighbours(double, double, double, std::int32_t, std::int32_t,
                                  detail::CellQueue&) const {}
std::pair<std::uint32_t, std::uint32_t> MappedGraph::cell_entry_range(std::int32_t,
                                                                      std::int32_t) const {
  return {0, 0};
}
float MappedGraph::sloped_length(const EdgeView& v) { return v.distance_m; }

ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph&) { return {}; }
bool validate_embedded_rcsr(const unsigned char*, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t) {
  return false;
}
std::optional<std::uint64_t> mccm_bitset_base_if_valid(const unsigned char*, std::uint64_t,
                                                       std::uint64_t, std::uint32_t) {
  return std::nullopt;
}
MainComponent compute_main_component_from_mmap(const MappedGraph&) { return {}; }

}  // namespace velorin_routing::graph
