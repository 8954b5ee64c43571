#pragma once
// Snapping a point given in degrees to the graph node that stands for it.

#include <cstdint>
#include <optional>
#include <span>

#include "graph.h"

namespace pathorn {

inline constexpr double SNAP_CANDIDATE_RADIUS_M = 500.0;
inline constexpr double SNAP_FALLBACK_RADIUS_M = 2000.0;
// A node with fewer exits is a poor start or end (a dead end, the tip of a one-way street), so
// among close candidates it counts as this much farther away.
inline constexpr double SNAP_LOW_DEGREE_PENALTY_M = 100.0;
inline constexpr std::uint32_t SNAP_MIN_GOOD_OUT_DEGREE = 2;

// The best of several candidates (nearest first): the smallest distance, penalised for an
// out-degree below 2; an equal score keeps the earlier candidate. `candidates` must not be empty.
std::uint32_t best_snap_candidate(const velorin_routing::graph::MappedGraph& graph,
                                  std::span<const velorin_routing::graph::SnappedNode> candidates);

// The node for the point among the nodes passing `test`: the best candidate within 500 m, else
// the nearest within 2,000 m (without penalty), else nothing.
template <typename NodeTest>
std::optional<std::uint32_t> snap_to_best_node(const velorin_routing::graph::MappedGraph& graph,
                                               NodeTest&& test, double lat, double lon) {
  const auto candidates = graph.find_within(test, lat, lon, SNAP_CANDIDATE_RADIUS_M);
  if (candidates.empty()) {
    const auto nearest = graph.find_nearest(test, lat, lon, SNAP_FALLBACK_RADIUS_M);
    if (!nearest) return std::nullopt;
    return nearest->node;
  }
  if (candidates.size() == 1) return candidates.front().node;
  return best_snap_candidate(graph, candidates);
}

}  // namespace pathorn
