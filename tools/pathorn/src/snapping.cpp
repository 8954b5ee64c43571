/*
 * Picks the candidate node with the lowest score: its distance, plus SNAP_LOW_DEGREE_PENALTY_M
 * when its out-degree is below SNAP_MIN_GOOD_OUT_DEGREE.
 */
#include "snapping.h"

namespace pathorn {

std::uint32_t best_snap_candidate(const velorin_routing::graph::MappedGraph& graph,
                                  std::span<const velorin_routing::graph::SnappedNode> candidates) {
  const auto score = [&](const velorin_routing::graph::SnappedNode& c) {
    return graph.out_degree(c.node) < SNAP_MIN_GOOD_OUT_DEGREE
               ? c.distance_m + SNAP_LOW_DEGREE_PENALTY_M
               : c.distance_m;
  };
  std::uint32_t best = candidates.front().node;
  double best_score = score(candidates.front());
  for (const auto& c : candidates.subspan(1)) {
    const double s = score(c);
    // Strict less keeps the earlier candidate on a tie. For example, 50 m at out-degree 1 scores
    // 150 and loses to 120 m at out-degree 3.
    if (s < best_score) {
      best = c.node;
      best_score = s;
    }
  }
  return best;
}

}  // namespace pathorn
