// Fuzz target for the graph-file reader: whatever the bytes, opening either fails with an error or
// yields a graph on which every accessor and grid query stays in bounds and terminates.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "graph.h"

namespace {

namespace graph = velorin_routing::graph;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void walk(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count(), e = g.edge_count();
  volatile double sink = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    auto [lat, lon] = g.node_lat_lon(v);
    sink = sink + lat + lon + static_cast<double>(g.node_osm_id(v));
    auto [first, end] = g.out_edge_range(v);
    check(first <= end && end <= e);
    for (std::uint32_t i = first; i < end; ++i) check(g.edge(i).target < n);
    for (graph::IncomingEdge in : g.incoming_edges(v)) {
      check(in.source < n && in.edge < e);
      sink = sink + g.edge(in.edge).distance_m;
    }
    sink = sink + g.in_main_component(v) + g.is_routable_node(v);
    if (auto idx = g.incoming_edge_idx_from_source_osm(v, g.node_osm_id(v))) check(*idx < e);
  }
  for (std::uint32_t i = 0; i < e; ++i) {
    const graph::EdgeView ev = g.edge(i);
    check(ev.target < n && ev.access_class < 8);
  }
  for (std::size_t i = 1; i < g.restriction_pairs.size(); ++i) {
    check(!(g.restriction_pairs[i] < g.restriction_pairs[i - 1]));
  }

  // Queries at the grid's corner, at a few nodes, and beside them, with several radii.
  const auto routable = [&](std::uint32_t v) { return g.is_routable_node(v); };
  const auto any = [](std::uint32_t) { return true; };
  const double radii[] = {0.0, 500.0, 5000.0, 1e9};
  auto query = [&](double lat, double lon) {
    for (double r : radii) {
      for (const auto& s : g.find_within(any, lat, lon, r)) check(s.node < n && s.distance_m <= r);
      for (const auto& s : g.find_within(routable, lat, lon, r)) check(s.node < n);
      if (auto s = g.find_nearest(any, lat, lon, r)) check(s->node < n && s->distance_m <= r);
      if (auto s = g.find_nearest(routable, lat, lon, r)) check(s->node < n);
    }
  };
  query(g.header.origin_lat, g.header.origin_lon);
  for (std::uint32_t v = 0; v < n && v < 8; ++v) {
    auto [lat, lon] = g.node_lat_lon(v);
    query(lat, lon);
    query(lat + 0.003, lon - 0.002);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto g = fuzz_support::open_graph(data, size)) walk(*g);
  return 0;
}
