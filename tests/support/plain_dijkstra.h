#pragma once
// Textbook Dijkstra searches on the graph file: a node-based one, the reference optimum for
// route-search tests and the baseline of the route-search benchmark, and one over (node, incoming
// edge) states that applies bans, access classes and turn penalties, the reference for the
// restricted searches.

#include <algorithm>
#include <cmath>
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

// What the state search applies besides edge prices and access classes.
struct StateDijkstraRules {
  bool pair_bans = false;       // the graph's restriction pairs
  bool triple_bans = false;     // the graph's restriction triples
  bool turn_penalties = false;  // `turn_penalty(bearing in, bearing out, out-degree)` at each turn
};

// The optimum over (node, incoming edge) states, infinite when the end is unreachable. Edges of
// access class 1-3 cost ten times their price and class 4 is usable only when one end lies in a
// private island (the nodes reachable over class 1-4 edges from the start or from the end; the
// test graphs are far below the island size limit); classes 5-7 are never used.
// `edge_cost(view)` prices an edge (float max or more: unusable); `turn(p, u, v, out_degree)`
// prices the turn p -> u -> v.
template <typename EdgeCost, typename Turn>
double state_dijkstra(const velorin_routing::graph::MappedGraph& graph, std::uint32_t start,
                      std::uint32_t end, const StateDijkstraRules& rules, EdgeCost&& edge_cost,
                      Turn&& turn) {
  if (start == end) return 0.0;
  const std::uint32_t n = graph.node_count();
  const std::uint32_t m = graph.edge_count();
  std::vector<std::uint32_t> source(m, 0);
  for (std::uint32_t u = 0; u < n; ++u) {
    auto [first, last] = graph.out_edge_range(u);
    for (std::uint32_t e = first; e < last; ++e) source[e] = u;
  }
  auto island = [&](std::uint32_t root) {
    std::vector<bool> in(n, false);
    std::vector<std::uint32_t> stack{root};
    in[root] = true;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      auto [first, last] = graph.out_edge_range(u);
      for (std::uint32_t e = first; e < last; ++e) {
        const auto view = graph.edge(e);
        if (view.access_class >= 1 && view.access_class <= 4 && !in[view.target]) {
          in[view.target] = true;
          stack.push_back(view.target);
        }
      }
    }
    return in;
  };
  const std::vector<bool> origin = island(start);
  const std::vector<bool> destination = island(end);
  auto banned = [&](std::uint32_t in, std::uint32_t out) {
    if (in == m) return false;
    const auto& pairs = graph.restriction_pairs;
    if (rules.pair_bans &&
        std::find(pairs.begin(), pairs.end(), velorin_routing::graph::RestrictionPair{in, out}) !=
            pairs.end()) {
      return true;
    }
    const auto& triples = graph.restriction_triples;
    const velorin_routing::graph::RestrictionTriple t{graph.node_osm_id(source[in]),
                                                      graph.node_osm_id(source[out]),
                                                      graph.node_osm_id(graph.edge(out).target)};
    return rules.triple_bans && std::find(triples.begin(), triples.end(), t) != triples.end();
  };

  // State m: the start without an incoming edge; state e < m: at the target of e, arrived over e.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> dist(static_cast<std::size_t>(m) + 1, inf);
  using Entry = std::pair<double, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  dist[m] = 0.0;
  queue.push({0.0, m});
  while (!queue.empty()) {
    auto [d, state] = queue.top();
    queue.pop();
    if (d > dist[state]) continue;
    const std::uint32_t u = state == m ? start : graph.edge(state).target;
    if (u == end) return d;
    auto [first, last] = graph.out_edge_range(u);
    for (std::uint32_t e = first; e < last; ++e) {
      const auto view = graph.edge(e);
      const double c = edge_cost(view);
      if (!(c < std::numeric_limits<float>::max()) || banned(state, e)) continue;
      const std::uint32_t v = view.target;
      const bool terminus = origin[u] || origin[v] || destination[u] || destination[v];
      double access = 0.0;
      if (view.access_class >= 5 || (view.access_class == 4 && !terminus)) continue;
      if (view.access_class >= 1 && view.access_class <= 3 && !terminus) access = 9.0 * c;
      const double t =
          rules.turn_penalties && state != m ? turn(source[state], u, v, last - first) : 0.0;
      if (d + c + access + t < dist[e]) queue.push({dist[e] = d + c + access + t, e});
    }
  }
  return inf;
}

}  // namespace test_support
