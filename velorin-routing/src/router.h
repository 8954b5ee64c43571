#pragma once
// Route search on the mapped graph file: the cheapest drivable path between two nodes under a
// routing profile. The restrictions the file holds choose the search:
//   - restriction pairs: forward A* over (node, incoming edge) with banned pairs, banned node
//     triples and turn penalties;
//   - only triples: forward A* over (previous node's OpenStreetMap id, node);
//   - neither: bidirectional A* over nodes.
// All three share edge admission (profile cost, access classes, private islands), the heuristic
// and the step budget. Outcomes such as "no route" are values, not exceptions.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph.h"
#include "profile.h"
#include "util/heap.h"

namespace velorin_routing::router {

struct RouteResult {
  std::vector<std::uint32_t> nodes;  // start first, end last; never empty
  double cost = 0.0;                 // profile unit, access and turn penalties included
  std::uint64_t explored = 0;        // entries taken from the queues, skipped ones included
};

struct RouteFindError {
  enum class Kind { NoRoute, StepLimit };
  Kind kind = Kind::NoRoute;
  std::uint64_t max_steps = 0;  // StepLimit: the budget

  static RouteFindError no_route() { return {Kind::NoRoute, 0}; }
  static RouteFindError step_limit(std::uint64_t budget) { return {Kind::StepLimit, budget}; }
  // The display form that callers embed in their own messages.
  std::string message() const;
  bool operator==(const RouteFindError&) const = default;
};

using RouteOutcome = std::variant<RouteResult, RouteFindError>;

// Nodes reachable from a node over access classes 1-4, at most 10,000; `nodes` in the order the
// depth-first walk met them, `sorted` for membership tests.
struct NodeSet {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> sorted;
  bool contains(std::uint32_t node) const;
};

inline constexpr std::size_t PRIVATE_ISLAND_LIMIT = 10'000;

NodeSet private_island_from(const graph::MappedGraph& graph, std::uint32_t node);
bool edge_is_terminus(const NodeSet& origin, const NodeSet& destination, std::uint32_t source,
                      std::uint32_t target);

struct Islands {
  NodeSet origin;
  NodeSet destination;
};

// An array of trivially copyable slots whose fresh memory reads as zero and is only touched
// where written (large blocks come zero-filled from the system), so a big graph costs nothing
// up front. Slots start on a 64-byte boundary, so a slot of 64 bytes is one cache line.
template <typename T>
struct ZeroedArray {
  static constexpr std::size_t ALIGN = 64;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> block;
  T* data = nullptr;
  std::size_t size = 0;

  // Makes room for n slots; growing starts over with zeroed contents.
  void ensure(std::size_t n) {
    if (n <= size && data) return;
    data = nullptr;
    size = 0;
    block.reset(std::calloc(1, (n == 0 ? 1 : n) * sizeof(T) + ALIGN));
    if (!block) throw std::bad_alloc();
    const auto raw = reinterpret_cast<std::uintptr_t>(block.get());
    data = reinterpret_cast<T*>((raw + ALIGN - 1) / ALIGN * ALIGN);
    size = n;
  }
  void clear() { std::memset(static_cast<void*>(data), 0, size * sizeof(T)); }
  T& operator[](std::size_t i) { return data[i]; }
  const T& operator[](std::size_t i) const { return data[i]; }
};

using util::HeapStore;

// Search structures that can be kept between searches (for example by a planner that routes
// many legs on one graph): per-node and per-edge slots are invalidated by a generation counter
// instead of being cleared.
struct SearchWorkspace {
  // Both sides of one node for the bidirectional search, packed into 44 bytes: each side's
  // fields and the shared stamp lie within 24 bytes, so one relaxation touches one or two cache
  // lines, and a node takes less memory than a padded 64-byte slot.
#pragma pack(push, 4)
  struct NodeSlots {
    double dist_forward;
    double h_forward;  // the heuristic of the node, worked out when the node is first reached
    std::uint32_t parent_forward;
    std::uint32_t stamp;  // generation << 4 | STAMP_* flags
    std::uint32_t parent_backward;
    double dist_backward;
    double h_backward;
  };
#pragma pack(pop)
  static constexpr std::uint32_t STAMP_FLAG_BITS = 4;
  // Per side: reached, closed (forward in the low bits).
  static constexpr std::uint32_t STAMP_REACHED[2] = {1, 4};
  static constexpr std::uint32_t STAMP_CLOSED[2] = {2, 8};

  // Per node for the forward searches over states: the heuristic, worked out once per search,
  // and the first of the node's states in `triple_states`. A slot whose stamp is not the current
  // generation is reset (h not a number, no state) when first touched.
  struct NodeInfo {
    double h;
    std::uint32_t stamp;
    std::uint32_t first_state;
  };
  // A state of the turn-restricted search, keyed by its incoming edge. A node's outgoing edges'
  // slots are reset (best infinite, bearing not a number, no parent) when the search first
  // touches the node's NodeInfo, so the slots need no stamp of their own.
  struct EdgeStateSlot {
    double best;
    double bearing;        // of the edge, once worked out
    std::uint32_t parent;  // state key of the parent
    std::uint32_t source;  // the edge's source node (the parent state's node)
  };
  struct TripleState {
    std::int64_t prev_osm_id;
    std::uint32_t node;
    std::uint32_t parent;  // index into `triple_states`; all bits set for the start state
    double best;
    std::uint32_t next_of_node;  // the node's previously made state, or none
  };
  struct QueueEntry {
    double f;
    std::uint32_t node;
  };
  struct EdgeQueueEntry {
    double f;
    double g;
    std::uint32_t node;
    std::uint32_t edge;
  };
  struct TripleQueueEntry {
    std::int64_t prev_osm_id;
    std::uint32_t node;
    std::uint32_t state;  // index into `triple_states`
    double f;
    double g;
  };

  ZeroedArray<NodeSlots> nodes;
  std::uint32_t node_generation = 0;
  ZeroedArray<NodeInfo> node_infos;
  std::uint32_t info_generation = 0;
  ZeroedArray<EdgeStateSlot> edge_states;
  // States by (previous node id, node), in the order they were made; the states of one node are
  // chained from that node's NodeInfo.
  std::vector<TripleState> triple_states;
  HeapStore<QueueEntry> forward_queue;
  HeapStore<QueueEntry> backward_queue;
  HeapStore<EdgeQueueEntry> edge_queue;
  HeapStore<TripleQueueEntry> triple_queue;
};

// A start or end that is not a node of the graph gives NoRoute rather than reading out of bounds.
RouteOutcome find_route(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                        const profile::RoutingProfile& profile, std::uint64_t max_steps);
RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const profile::RoutingProfile& profile,
                                      std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id);
RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const profile::RoutingProfile& profile,
                                      std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id,
                                      SearchWorkspace& workspace);

// The three searches on their own, whatever restrictions the graph holds (start and end must be
// nodes of the graph).
RouteOutcome find_route_turn_restricted(const graph::MappedGraph& graph, std::uint32_t start,
                                        std::uint32_t end, const profile::RoutingProfile& profile,
                                        std::uint64_t max_steps,
                                        std::optional<std::int64_t> approach_osm_id,
                                        const Islands& islands, SearchWorkspace& workspace);
RouteOutcome find_route_with_triples(const graph::MappedGraph& graph, std::uint32_t start,
                                     std::uint32_t end, const profile::RoutingProfile& profile,
                                     std::uint64_t max_steps,
                                     std::optional<std::int64_t> approach_osm_id,
                                     const Islands& islands, SearchWorkspace& workspace);
RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const profile::RoutingProfile& profile,
                                      std::uint64_t max_steps, const Islands& islands,
                                      SearchWorkspace& workspace);

// The penalty, in the profile's unit, for turning at a node with `out_degree` exits from a road
// arriving with bearing `bearing_in` onto one leaving with `bearing_out` (degrees, [0, 360)).
double turn_penalty(double bearing_in, double bearing_out, std::uint32_t out_degree);
// Initial great-circle bearing from the first point to the second, degrees in [0, 360).
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2);

}  // namespace velorin_routing::router
