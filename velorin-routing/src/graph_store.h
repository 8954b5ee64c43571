#pragma once
// The in-memory road graph store of `calculate`: nodes keyed by non-zero 64-bit ids with a
// position in 32-bit degrees, directed edges with 32-bit costs, and an A* search that never turns
// straight back along the edge it has just used.
//
// Ids are looked up once per call at the edges of the API; inside, nodes and edges live in dense
// arrays (edges grouped by source node), laid out again on the first query after a change.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/heap.h"

namespace velorin_routing::graph_store {

inline constexpr double EARTH_RADIUS_KM = 6371.0088;

// Great-circle distance in kilometres between two positions in degrees: haversine in 64 bits on
// a sphere of 6,371.0088 km.
float distance_km(float lat1, float lon1, float lat2, float lon2);

struct StoredNode {
  std::int64_t id = 0;
  float lat = 0.0f;
  float lon = 0.0f;
};

struct OutEdge {
  std::int64_t target = 0;
  float cost = 0.0f;
};

// Why a search ended without an answer.
struct SearchError {
  enum class Kind { StepLimitExceeded, NodeNotFound };
  Kind kind = Kind::StepLimitExceeded;
  std::int64_t id = 0;  // NodeNotFound: the id the store lacks

  // "StepLimitExceeded" or "NodeNotFound(<id>)".
  std::string debug() const;
  bool operator==(const SearchError&) const = default;
};

// Ids from start to end, both included; empty when the end cannot be reached.
using SearchOutcome = std::variant<std::vector<std::int64_t>, SearchError>;

struct SearchState;

class GraphStore {
 public:
  // Adds the node, or replaces the node with the same id together with its outgoing edges.
  // Id 0 lies outside the key range: the call does nothing.
  void add_node(std::int64_t id, float lat, float lon);
  // Sets the edge from one node to another, replacing an edge between the same two nodes. Does
  // nothing when either node is absent. Costs are expected to be finite and not negative.
  void set_edge(std::int64_t from, std::int64_t to, float cost);

  std::size_t node_count() const { return ids_.size(); }
  std::optional<StoredNode> node(std::int64_t id) const;
  std::vector<OutEdge> out_edges(std::int64_t id) const;
  // Number of outgoing edges; 0 for an absent node.
  std::size_t out_degree(std::int64_t id) const;

 private:
  friend SearchOutcome find_route(const GraphStore&, std::int64_t, std::int64_t, std::uint64_t,
                                  SearchState&);

  struct PendingEdge {
    std::uint32_t from;
    std::uint32_t to;
    float cost;
  };

  std::optional<std::uint32_t> index_of(std::int64_t id) const;
  // Lays out the edges added since the last query (and the heuristic's bound) in dense form.
  void settle() const;

  std::unordered_map<std::int64_t, std::uint32_t> index_;
  std::vector<std::int64_t> ids_;
  std::vector<float> lat_;
  std::vector<float> lon_;
  // Replacing a node drops the edges it had: pending edges of the node below this position, and
  // all its settled edges when the flag is set.
  mutable std::vector<std::uint32_t> pending_floor_;
  mutable std::vector<bool> drop_settled_;

  mutable std::vector<PendingEdge> pending_;
  mutable bool dirty_ = false;
  // Edges grouped by source node: those of node i are first_edge_[i] .. first_edge_[i + 1].
  mutable std::vector<std::uint32_t> first_edge_;
  struct Edge {
    std::uint32_t target;
    float cost;
  };
  mutable std::vector<Edge> edges_;
  // Each node's position as a point on the unit sphere, and the search's estimate per unit of
  // straight-line distance between such points (see find_route).
  struct UnitPoint {
    double x, y, z;
  };
  static double chord(const UnitPoint& a, const UnitPoint& b);
  mutable std::vector<UnitPoint> point_;
  mutable double cost_per_unit_ = 0.0;
};

// Search structures kept between searches on one store; the slots of a search are told apart
// from older ones by a generation number instead of being cleared.
struct SearchState {
  struct Slot {
    double g;
    double h;              // the estimate, worked out when the node is first reached
    std::uint32_t parent;  // NONE for the start
    std::uint32_t stamp;   // 2 * generation: reached; 2 * generation + 1: settled
  };
  struct QueueEntry {
    double f;
    std::uint32_t node;
  };

  std::vector<Slot> slots;  // one per node
  std::uint32_t generation = 0;
  util::HeapStore<QueueEntry> queue;
  std::uint64_t explored = 0;  // nodes settled by the last search
};

// A* from `start` to `end` over the stored edges; each node settled is one step, and needing more
// than `max_steps` is an error. The route is read back along parent links, so no node appears
// twice in it, and with costs that are not negative the cheapest route is such a route: a step
// straight back to the node just left only ever adds a detour. The search still never relaxes
// the edge back to a node's own parent.
//
// The estimate of the remaining cost is the straight-line (chord) distance to the end times the
// smallest cost per unit of chord distance over the stored edges (0 when a cost is negative).
// Costs are all the store knows, so this is the largest such bound that holds for every profile:
// no edge, hence no route, is cheaper per unit of straight-line progress, and the estimate is
// consistent, so the first time the end is settled its route is optimal. (The chord is within a
// few millimetres per kilometre of the great-circle distance and needs no trigonometry.)
SearchOutcome find_route(const GraphStore& store, std::int64_t start, std::int64_t end,
                         std::uint64_t max_steps, SearchState& state);
SearchOutcome find_route(const GraphStore& store, std::int64_t start, std::int64_t end,
                         std::uint64_t max_steps);

}  // namespace velorin_routing::graph_store
