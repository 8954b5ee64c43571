#pragma once
// A textbook node-based Dijkstra on the graph file: the reference optimum for route-search tests
// and the baseline of the route-search benchmark.

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "graph.h"

namespace test_support {

struct PlainDijkstraResult {
  bool found = false;
  double cost = 0.0;
  std::vector<std::uint32_t> nodes;  // start first
  std::uint64_t settled = 0;         // entries taken from the queue
};

// `edge_cost(view)` gives the cost of an edge, or a negative value / non-finite value to skip it.
template <typename EdgeCost>
PlainDijkstraResult plain_dijkstra(const velorin_routing::graph::MappedGraph& graph,
                                   std::uint32_t start, std::uint32_t end, EdgeCost&& edge_cost) {
  const std::uint32_t n = graph.node_count();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> dist(n, inf);
  std::vector<std::uint32_t> parent(n, UINT32_MAX);
  using Entry = std::pair<double, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  PlainDijkstraResult result;
  dist[start] = 0.0;
  queue.push({0.0, start});
  while (!queue.empty()) {
    auto [d, u] = queue.top();
    queue.pop();
    ++result.settled;
    if (d > dist[u]) continue;
    if (u == end) {
      result.found = true;
      result.cost = d;
      for (std::uint32_t v = end; v != UINT32_MAX; v = parent[v]) result.nodes.push_back(v);
      std::reverse(result.nodes.begin(), result.nodes.end());
      return result;
    }
    auto [first, last] = graph.out_edge_range(u);
    for (std::uint32_t e = first; e < last; ++e) {
      const auto view = graph.edge(e);
      const double c = edge_cost(view);
      if (!(c >= 0.0) || !(c < std::numeric_limits<float>::max())) continue;
      if (d + c < dist[view.target]) {
        dist[view.target] = d + c;
        parent[view.target] = u;
        queue.push({d + c, view.target});
      }
    }
  }
  return result;
}

}  // namespace test_support
