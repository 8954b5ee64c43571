#include "router.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "spatial.h"
#include "util/log.h"
#include "util/numfmt.h"

namespace velorin_routing::router {

namespace {

constexpr std::string_view TARGET = "velorin_routing::router";
constexpr double MAX_COST = std::numeric_limits<double>::max();
constexpr std::uint32_t NONE = 0xFFFFFFFFu;
constexpr std::int64_t NO_PREVIOUS = std::numeric_limits<std::int64_t>::min();
// An entry is outdated when its g exceeds its state's best by more than this; a new cost replaces
// a known one only when lower by more than REPLACE_EPS.
constexpr double OUTDATED_EPS = 1e-9;
constexpr double REPLACE_EPS = 1e-12;
constexpr std::uint64_t POST_MEETING_LIMIT = 1'200'000;
constexpr double RAD_TO_DEG = 57.29577951308232;

using graph::EdgeView;
using graph::MappedGraph;
using profile::RoutingProfile;

using util::heap_pop;
using util::heap_push;

// ---- heuristic ----

struct Heuristic {
  enum class Kind { Distance, CarTime, Ev };
  Kind kind = Kind::Distance;
  double goal_lat = 0.0;
  double goal_lon = 0.0;
  double cos_goal = 1.0;
  double max_speed_ms = 1.0;
  double ev_base = 0.0;  // base consumption x 0.08
  double ev_time_weight = 0.0;
  double ev_speed_ms = 1.0;  // max_speed_kmh / 3.6

  Heuristic(const MappedGraph& graph, std::uint32_t goal, const RoutingProfile& profile) {
    auto [lat, lon] = graph.node_lat_lon(goal);
    goal_lat = static_cast<double>(lat);
    goal_lon = static_cast<double>(lon);
    cos_goal = std::cos(goal_lat * spatial::DEG_TO_RAD);
    if (const profile::CarProfile* car = profile.car()) {
      kind = car->use_distance ? Kind::Distance : Kind::CarTime;
      max_speed_ms = car->max_speed_ms();
    } else {
      const profile::EvProfile& ev = *profile.ev();
      kind = Kind::Ev;
      ev_base = static_cast<double>(ev.base_consumption_wh_per_km) * 0.08;
      // The cost adds no time for a weight of 0 or less, so neither may the estimate: a negative
      // term would fall with the distance and draw the search away from the goal.
      ev_time_weight = ev.time_weight > 0.0f ? static_cast<double>(ev.time_weight) : 0.0;
      ev_speed_ms = static_cast<double>(ev.max_speed_kmh) / 3.6;
    }
  }

  double operator()(const MappedGraph& graph, std::uint32_t node) const {
    auto [flat, flon] = graph.node_lat_lon(node);
    const double lat = static_cast<double>(flat);
    const double lon = static_cast<double>(flon);
    // The great-circle distance of the spatial module, with the goal's cosine computed once.
    const double s_lat = std::sin((goal_lat - lat) * spatial::DEG_TO_RAD / 2.0);
    const double s_lon = std::sin((goal_lon - lon) * spatial::DEG_TO_RAD / 2.0);
    const double a =
        s_lat * s_lat + std::cos(lat * spatial::DEG_TO_RAD) * cos_goal * (s_lon * s_lon);
    const double d = 2.0 * std::asin(std::sqrt(a)) * spatial::EARTH_RADIUS_M;
    double h;
    switch (kind) {
      case Kind::Distance:
        h = d;
        break;
      case Kind::CarTime:
        h = d / max_speed_ms;
        break;
      default:
        h = d * ev_base / 1000.0 + d * ev_time_weight / ev_speed_ms;
        break;
    }
    // Corrupt coordinates or odd vehicle values must not poison the queue order.
    return std::isnan(h) ? 0.0 : h;
  }
};

// ---- edge admission ----

// Prices an edge and applies the access rules; false when the edge must not be used. Inlined into
// the searches, so that the edge fields the pricer ignores are never decoded.
template <typename Pricer>
[[gnu::always_inline]] inline bool admit(const Pricer& pricer, const Islands& islands,
                                         const EdgeView& e, std::uint32_t u, std::uint32_t v,
                                         float& cost, double& access_penalty) {
  const float c = pricer.cost(e);
  // A negative cost can only come from corrupt lengths or limits; it would break the search.
  if (!(c < profile::IMPASSABLE) || c < 0.0f) return false;
  cost = c;
  switch (e.access_class) {
    case 0:
      access_penalty = 0.0;
      return true;
    case 1:
    case 2:
    case 3:
      access_penalty = edge_is_terminus(islands.origin, islands.destination, u, v)
                           ? 0.0
                           : 9.0 * static_cast<double>(c);
      return true;
    case 4:
      access_penalty = 0.0;
      return edge_is_terminus(islands.origin, islands.destination, u, v);
    default:
      return false;
  }
}

// Source node of an edge: the largest node whose first edge is not above it.
std::uint32_t source_of_edge(const MappedGraph& graph, std::uint32_t edge) {
  const std::uint32_t n = graph.node_count();
  if (n < 2) return 0;
  std::uint32_t lo = 0, hi = n - 1;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (graph.out_edge_range(mid).first <= edge) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

double node_bearing(const MappedGraph& graph, std::uint32_t from, std::uint32_t to) {
  auto [lat1, lon1] = graph.node_lat_lon(from);
  auto [lat2, lon2] = graph.node_lat_lon(to);
  return initial_bearing_deg(lat1, lon1, lat2, lon2);
}

// Triples with the given first two ids (the list is sorted by all three).
std::pair<const graph::RestrictionTriple*, const graph::RestrictionTriple*> triples_from(
    const std::vector<graph::RestrictionTriple>& triples, std::int64_t from, std::int64_t via) {
  auto lo = std::lower_bound(triples.begin(), triples.end(),
                             graph::RestrictionTriple{from, via, NO_PREVIOUS});
  auto hi = std::upper_bound(
      lo, triples.end(), std::pair{from, via},
      [](const std::pair<std::int64_t, std::int64_t>& key, const graph::RestrictionTriple& t) {
        return key < std::pair{t.from_osm_id, t.via_osm_id};
      });
  return {triples.data() + (lo - triples.begin()), triples.data() + (hi - triples.begin())};
}

bool triple_range_has(const graph::RestrictionTriple* lo, const graph::RestrictionTriple* hi,
                      std::int64_t to) {
  const auto* it = std::lower_bound(
      lo, hi, to,
      [](const graph::RestrictionTriple& t, std::int64_t v) { return t.to_osm_id < v; });
  return it != hi && it->to_osm_id == to;
}

template <typename F>
RouteOutcome with_pricer(const RoutingProfile& profile, F&& search) {
  if (const profile::CarProfile* car = profile.car()) {
    return search(profile::CarEdgePricer::prepare(*car));
  }
  return search(profile::EvEdgePricer::prepare(*profile.ev()));
}

// Hints for memory the search is about to read: the graph file's node and edge records and the
// per-node slots are far apart and rarely cached, and the search waits on them more than it
// computes.
inline void prefetch(const void* p) { __builtin_prefetch(p); }
inline void prefetch_node_record(const MappedGraph& graph, std::uint32_t node) {
  prefetch(graph.mapping.data + graph.sections.nodes + node * graph.node_record_size);
}
inline void prefetch_edge_record(const MappedGraph& graph, std::uint32_t edge) {
  prefetch(graph.mapping.data + graph.sections.edges + edge * graph.edge_record_size);
}
// The edge records of the node most likely expanded next (the queue's top), asked for at the end
// of an expansion: its node record was asked for when the expansion began and has arrived since.
inline void prefetch_out_edges(const MappedGraph& graph, std::uint32_t node) {
  const auto [first, last] = graph.out_edge_range(node);
  if (first == last) return;
  prefetch_edge_record(graph, first);
  prefetch_edge_record(graph, last - 1);
}

// The route found at state `last`: the states' nodes from the start state (`is_start`) to
// `last`, walked back along `parent_of` links. At most `limit` links are followed, so a cycle
// cannot hang the walk; a missing link or a cycle gives NoRoute.
template <typename NodeOf, typename IsStart, typename ParentOf>
RouteOutcome route_from_links(std::uint32_t last, double cost, std::uint64_t explored,
                              std::uint64_t limit, NodeOf node_of, IsStart is_start,
                              ParentOf parent_of) {
  RouteResult result;
  result.cost = cost;
  result.explored = explored;
  for (std::uint64_t guard = 0;; ++guard) {
    if (guard > limit) return RouteFindError::no_route();
    result.nodes.push_back(node_of(last));
    if (is_start(last)) break;
    last = parent_of(last);
    if (last == NONE) return RouteFindError::no_route();
  }
  std::reverse(result.nodes.begin(), result.nodes.end());
  return result;
}

// Starts a new generation of the bidirectional search's per-node slots, clearing them only when
// the counter runs out (the stamp keeps flags in its low bits); returns the generation.
std::uint32_t next_node_generation(const MappedGraph& graph, SearchWorkspace& ws) {
  ws.nodes.ensure(graph.node_count());
  std::uint32_t gen = ++ws.node_generation;
  if (gen >= (0xFFFFFFFFu >> SearchWorkspace::STAMP_FLAG_BITS)) {
    ws.nodes.clear();
    gen = ws.node_generation = 1;
  }
  return gen;
}

// The per-node information of a forward search over states: the heuristic of each node the
// search reaches, worked out once per search (a node is reached over many states and many times),
// and the head of the node's chain of states. `on_reset(node)` runs when a node's slot is first
// touched in this search.
template <typename OnReset>
struct NodeInfos {
  const MappedGraph& graph;
  const Heuristic& heuristic;
  ZeroedArray<SearchWorkspace::NodeInfo>& slots;
  std::uint32_t stamp;
  OnReset on_reset;

  NodeInfos(const MappedGraph& g, const Heuristic& h, SearchWorkspace& ws, OnReset reset)
      : graph(g), heuristic(h), slots(ws.node_infos), on_reset(reset) {
    slots.ensure(g.node_count());
    stamp = ++ws.info_generation;
    if (stamp == NONE) {
      slots.clear();
      stamp = ws.info_generation = 1;
    }
  }

  SearchWorkspace::NodeInfo& touch(std::uint32_t node) {
    auto& slot = slots[node];
    if (slot.stamp != stamp) {
      slot = {std::numeric_limits<double>::quiet_NaN(), stamp, NONE};
      on_reset(node);
    }
    return slot;
  }

  // The heuristic never gives NaN, which marks it as not yet worked out.
  double operator()(std::uint32_t node) {
    auto& slot = touch(node);
    if (std::isnan(slot.h)) slot.h = heuristic(graph, node);
    return slot.h;
  }
};

// ---- turn-restricted search over (node, incoming edge) ----

// The edges that begin some restriction pair, by a few bits of their index: most expansions
// arrive over an edge that begins none and skip the search of the pair list.
struct EdgeFilter {
  static constexpr std::uint32_t BITS = 1u << 14;
  std::uint64_t words[BITS / 64] = {};

  explicit EdgeFilter(const std::vector<graph::RestrictionPair>& pairs) {
    for (const auto& p : pairs) words[(p.from_edge % BITS) / 64] |= 1ull << (p.from_edge % 64);
  }
  bool may_hold(std::uint32_t edge) const {
    return (words[(edge % BITS) / 64] >> (edge % 64)) & 1u;
  }
};

struct EdgeBefore {
  bool operator()(const SearchWorkspace::EdgeQueueEntry& a,
                  const SearchWorkspace::EdgeQueueEntry& b) const {
    return a.f < b.f;
  }
};

template <typename Pricer>
RouteOutcome turn_restricted(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                             const Pricer& pricer, std::uint64_t max_steps,
                             std::optional<std::int64_t> approach, const Islands& islands,
                             const Heuristic& heuristic, SearchWorkspace& ws) {
  const std::uint32_t edge_count = graph.edge_count();
  // States are keyed by their incoming edge (its target is the node). Two extra keys: the start
  // without incoming edge, and the start with an approach edge that does not end there.
  const std::uint32_t key_start_none = edge_count;
  const std::uint32_t key_start_odd = edge_count + 1;
  ws.edge_states.ensure(static_cast<std::size_t>(edge_count) + 2);
  const auto& pairs = graph.restriction_pairs;
  const auto& triples = graph.restriction_triples;
  const EdgeFilter pair_filter(pairs);

  std::uint32_t start_edge = NONE;
  if (approach) {
    if (auto in = graph.incoming_edge_idx_from_source_osm(start, *approach)) start_edge = *in;
  }
  std::uint32_t start_key = key_start_none;
  if (start_edge != NONE) {
    start_key = graph.edge(start_edge).target == start ? start_edge : key_start_odd;
  }
  auto node_of_key = [&](std::uint32_t key) {
    return key >= edge_count ? start : graph.edge(key).target;
  };
  auto key_of = [&](std::uint32_t node, std::uint32_t edge) {
    if (edge == NONE) return key_start_none;
    if (node == start && edge == start_edge) return start_key;
    return edge;
  };

  // A state's slot is that of its incoming edge: the slots of a node's outgoing edges start
  // unreached when the search first touches the node, which it does (for the heuristic) before
  // it can reach any of them.
  auto& edge_states = ws.edge_states;
  const auto reset_out_edges = [&graph, &edge_states](std::uint32_t node) {
    const auto [first, last] = graph.out_edge_range(node);
    for (std::uint32_t e = first; e < last; ++e) {
      edge_states[e] = {std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), NONE, NONE};
    }
  };
  NodeInfos h(graph, heuristic, ws, reset_out_edges);
  auto& queue = ws.edge_queue;
  queue.clear();
  // Every other state learns its incoming edge's source when it is reached from there.
  const std::uint32_t start_source = start_edge == NONE ? NONE : source_of_edge(graph, start_edge);
  // The start state's slot may be an outgoing edge of the start or of its source: both are
  // touched first so that no later reset clears it.
  h.touch(start);
  if (start_source != NONE) h.touch(start_source);
  edge_states[start_key] = {0.0, std::numeric_limits<double>::quiet_NaN(), NONE, start_source};
  heap_push(queue, {h(start), 0.0, start, start_edge}, EdgeBefore{});
  std::uint64_t steps = 0;

  while (!queue.empty()) {
    const auto top = heap_pop(queue, EdgeBefore{});
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    if (!queue.empty()) {
      const auto& next = queue.front();
      if (next.edge < edge_count) prefetch(&edge_states[next.edge]);
      prefetch_node_record(graph, next.node);
    }
    const std::uint32_t key = key_of(top.node, top.edge);
    auto& slot = edge_states[key];
    if (top.g > slot.best + OUTDATED_EPS) continue;

    if (top.node == end) {
      // The walk ends at the start state itself, not at the first state on the start node: a
      // route that loops back through its start (around a ban) keeps the loop in its path.
      return route_from_links(
          key, top.g, steps, static_cast<std::uint64_t>(edge_count) + 2, node_of_key,
          [&](std::uint32_t k) { return k == start_key; },
          [&](std::uint32_t k) { return edge_states[k].parent; });
    }

    const std::uint32_t u = top.node;
    const std::uint32_t in = top.edge;
    const double g = top.g;
    // What the incoming edge decides for every exit, worked out once per expansion.
    const graph::RestrictionPair* pair_lo = nullptr;
    const graph::RestrictionPair* pair_hi = nullptr;
    const graph::RestrictionTriple* tri_lo = nullptr;
    const graph::RestrictionTriple* tri_hi = nullptr;
    double bearing_in = 0.0;
    const std::uint32_t out_degree = graph.out_degree(u);
    if (in != NONE) {
      const std::uint32_t p = slot.source;
      // Only a file whose nodes share edges (overlapping edge ranges) can clear a slot after its
      // entry was queued; the entry then describes nothing and is passed over.
      if (p >= graph.node_count()) continue;
      if (pair_filter.may_hold(in)) {
        auto lo = std::lower_bound(pairs.begin(), pairs.end(), graph::RestrictionPair{in, 0});
        auto hi = std::upper_bound(
            lo, pairs.end(), in,
            [](std::uint32_t key, const graph::RestrictionPair& r) { return key < r.from_edge; });
        pair_lo = pairs.data() + (lo - pairs.begin());
        pair_hi = pairs.data() + (hi - pairs.begin());
      }
      if (!triples.empty()) {
        std::tie(tri_lo, tri_hi) =
            triples_from(triples, graph.node_osm_id(p), graph.node_osm_id(u));
      }
      if (out_degree >= 2) {
        // Not a number until worked out (and again after a corrupt position: the same result).
        if (std::isnan(slot.bearing)) slot.bearing = node_bearing(graph, p, u);
        bearing_in = slot.bearing;
      }
    } else if (u == start && approach && !triples.empty()) {
      std::tie(tri_lo, tri_hi) = triples_from(triples, *approach, graph.node_osm_id(u));
    }

    auto [first, last] = graph.out_edge_range(u);
    for (std::uint32_t e = first; e < last; ++e) {
      const std::uint32_t v = graph.edge(e).target;
      prefetch(&edge_states[e]);
      prefetch(&ws.node_infos[v]);
      prefetch_node_record(graph, v);
    }
    for (std::uint32_t e = first; e < last; ++e) {
      const EdgeView ev = graph.edge(e);
      const std::uint32_t v = ev.target;
      float cost;
      double access_penalty;
      if (!admit(pricer, islands, ev, u, v, cost, access_penalty)) continue;
      if (pair_lo != pair_hi) {
        auto it = std::lower_bound(pair_lo, pair_hi, graph::RestrictionPair{in, e});
        if (it != pair_hi && it->to_edge == e) continue;
      }
      if (tri_lo != tri_hi && triple_range_has(tri_lo, tri_hi, graph.node_osm_id(v))) continue;
      auto& next = edge_states[e];
      double turn = 0.0;
      if (in != NONE && out_degree >= 2) {
        // An edge's bearing is asked for at every turn onto it and again when leaving its end.
        if (std::isnan(next.bearing)) next.bearing = node_bearing(graph, u, v);
        turn = turn_penalty(bearing_in, next.bearing, out_degree);
      }
      const double cand = access_penalty + ((g + static_cast<double>(cost)) + turn);
      // An unreached state's best is infinite: a finite cost reaches it, as one below the largest
      // double would.
      if (!(cand < next.best - REPLACE_EPS)) continue;
      next.best = cand;
      next.parent = key;
      next.source = u;
      heap_push(queue, {cand + h(v), cand, v, e}, EdgeBefore{});
    }
    if (!queue.empty()) prefetch_out_edges(graph, queue.front().node);
  }
  return RouteFindError::no_route();
}

// ---- search with banned node triples over (previous node id, node) ----

// Smallest f first; then the larger node, then the larger previous id: a total order, so the
// number of explored entries does not depend on the queue's internals.
struct TripleBefore {
  bool operator()(const SearchWorkspace::TripleQueueEntry& a,
                  const SearchWorkspace::TripleQueueEntry& b) const {
    if (a.f != b.f) return a.f < b.f;
    if (a.node != b.node) return a.node > b.node;
    return a.prev_osm_id > b.prev_osm_id;
  }
};

// The states of the search, found by node: each node's states form a chain that starts in the
// node's slot (its second half, which this search does not otherwise use). A node is reached from
// few previous nodes, and its slot is read for the heuristic anyway. A node reached from many
// (a hostile file may give one node any in-degree) would make each look-up walk a long chain, so
// once a chain grows past CHAIN_LIMIT all of its states are also kept in a hash table keyed by
// (previous id, node), and look-ups on that node stop walking there.
struct TripleStates {
  static constexpr std::uint32_t CHAIN_LIMIT = 16;

  std::vector<SearchWorkspace::TripleState>& states;
  ZeroedArray<SearchWorkspace::NodeInfo>& infos;
  std::uint32_t stamp;

  // Open addressing with linear probing; made only when a chain first grows long.
  struct IndexSlot {
    std::int64_t prev;
    std::uint32_t node;
    std::uint32_t state;  // NONE: empty
  };
  std::vector<IndexSlot> index;
  std::size_t indexed = 0;

  TripleStates(SearchWorkspace& ws, std::uint32_t s)
      : states(ws.triple_states), infos(ws.node_infos), stamp(s) {
    states.clear();
  }

  static std::size_t hash(std::int64_t prev, std::uint32_t node) {
    std::uint64_t x = static_cast<std::uint64_t>(prev) * 0x9E3779B97F4A7C15ull + node;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }

  std::uint32_t find(std::int64_t prev, std::uint32_t node) const {
    const auto& info = infos[node];
    if (info.stamp != stamp) return NONE;
    std::uint32_t i = info.first_state;
    for (std::uint32_t walked = 0; i != NONE && walked < CHAIN_LIMIT; ++walked) {
      if (states[i].prev_osm_id == prev) return i;
      i = states[i].next_of_node;
    }
    if (i == NONE) return NONE;
    // A long chain: every state of this node is in the index.
    const std::size_t mask = index.size() - 1;
    for (std::size_t slot = hash(prev, node) & mask;; slot = (slot + 1) & mask) {
      const IndexSlot& e = index[slot];
      if (e.state == NONE) return NONE;
      if (e.prev == prev && e.node == node) return e.state;
    }
  }

  std::uint32_t insert(std::int64_t prev, std::uint32_t node, std::uint32_t parent, double best) {
    auto& info = infos[node];
    if (info.stamp != stamp) info = {std::numeric_limits<double>::quiet_NaN(), stamp, NONE};
    const std::uint32_t next = info.first_state;
    std::uint32_t length = 0;  // of the chain before this state, counted up to CHAIN_LIMIT + 1
    for (std::uint32_t i = next; i != NONE && length <= CHAIN_LIMIT; i = states[i].next_of_node) {
      ++length;
    }
    const auto made = static_cast<std::uint32_t>(states.size());
    states.push_back({prev, node, parent, best, next});
    info.first_state = made;
    if (length == CHAIN_LIMIT) {
      for (std::uint32_t i = made; i != NONE; i = states[i].next_of_node) add_to_index(i);
    } else if (length > CHAIN_LIMIT) {
      add_to_index(made);
    }
    return made;
  }

  void add_to_index(std::uint32_t state) {
    if (2 * (indexed + 1) > index.size()) {
      const std::vector<IndexSlot> previous =
          std::exchange(index, std::vector<IndexSlot>(std::max<std::size_t>(64, 2 * index.size()),
                                                      IndexSlot{0, 0, NONE}));
      indexed = 0;
      for (const IndexSlot& e : previous) {
        if (e.state != NONE) place(e);
      }
    }
    place({states[state].prev_osm_id, states[state].node, state});
  }

  void place(const IndexSlot& entry) {
    const std::size_t mask = index.size() - 1;
    std::size_t slot = hash(entry.prev, entry.node) & mask;
    while (index[slot].state != NONE) slot = (slot + 1) & mask;
    index[slot] = entry;
    ++indexed;
  }
};

template <typename Pricer>
RouteOutcome with_triples(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                          const Pricer& pricer, std::uint64_t max_steps,
                          std::optional<std::int64_t> approach, const Islands& islands,
                          const Heuristic& heuristic, SearchWorkspace& ws) {
  const auto& triples = graph.restriction_triples;
  const std::int64_t start_prev = approach.value_or(NO_PREVIOUS);
  NodeInfos h(graph, heuristic, ws, [](std::uint32_t) {});
  TripleStates states(ws, h.stamp);
  const std::uint32_t start_state = states.insert(start_prev, start, NONE, 0.0);
  auto& queue = ws.triple_queue;
  queue.clear();
  heap_push(queue, {start_prev, start, start_state, h(start), 0.0}, TripleBefore{});
  std::uint64_t steps = 0;

  while (!queue.empty()) {
    const auto top = heap_pop(queue, TripleBefore{});
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    if (!queue.empty()) {
      prefetch(&ws.triple_states[queue.front().state]);
      prefetch_node_record(graph, queue.front().node);
    }
    // Every queued entry names its state, which stays where it was made.
    const std::uint32_t index = top.state;
    if (top.g > ws.triple_states[index].best + OUTDATED_EPS) continue;

    if (top.node == end) {
      const auto& all = ws.triple_states;
      return route_from_links(
          index, top.g, steps, all.size(), [&](std::uint32_t i) { return all[i].node; },
          [&](std::uint32_t i) { return all[i].node == start && all[i].prev_osm_id == start_prev; },
          [&](std::uint32_t i) { return all[i].parent; });
    }

    const std::uint32_t u = top.node;
    const std::int64_t u_osm = graph.node_osm_id(u);
    const double g = top.g;
    const graph::RestrictionTriple* tri_lo = nullptr;
    const graph::RestrictionTriple* tri_hi = nullptr;
    if (!triples.empty()) std::tie(tri_lo, tri_hi) = triples_from(triples, top.prev_osm_id, u_osm);

    auto [first, last] = graph.out_edge_range(u);
    for (std::uint32_t e = first; e < last; ++e) {
      const std::uint32_t v = graph.edge(e).target;
      prefetch(&ws.node_infos[v]);
      prefetch_node_record(graph, v);
    }
    for (std::uint32_t e = first; e < last; ++e) {
      const EdgeView ev = graph.edge(e);
      const std::uint32_t v = ev.target;
      float cost;
      double access_penalty;
      if (!admit(pricer, islands, ev, u, v, cost, access_penalty)) continue;
      if (tri_lo != tri_hi && triple_range_has(tri_lo, tri_hi, graph.node_osm_id(v))) continue;
      const double cand = (g + static_cast<double>(cost)) + access_penalty;
      std::uint32_t state = states.find(u_osm, v);
      if (state != NONE) {
        auto& s = ws.triple_states[state];
        if (!(cand < s.best - REPLACE_EPS)) continue;
        s.best = cand;
        s.parent = index;
      } else {
        if (!(cand < MAX_COST)) continue;
        state = states.insert(u_osm, v, index, cand);
      }
      heap_push(queue, {u_osm, v, state, cand + h(v), cand}, TripleBefore{});
    }
    if (!queue.empty()) prefetch_out_edges(graph, queue.front().node);
  }
  return RouteFindError::no_route();
}

// ---- bidirectional search over nodes ----

struct NodeBefore {
  bool operator()(const SearchWorkspace::QueueEntry& a,
                  const SearchWorkspace::QueueEntry& b) const {
    return a.f < b.f;
  }
};

// One side's fields of a packed node slot, by value: a packed field cannot be bound to a reference
// (nor be an operand of a conditional that yields one).
double side_dist(const SearchWorkspace::NodeSlots& s, int side) {
  if (side == 0) return s.dist_forward;
  return s.dist_backward;
}
double side_h(const SearchWorkspace::NodeSlots& s, int side) {
  if (side == 0) return s.h_forward;
  return s.h_backward;
}

template <typename Pricer>
RouteOutcome bidirectional(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                           const Pricer& pricer, std::uint64_t max_steps, const Islands& islands,
                           const Heuristic& to_end, const Heuristic& to_start,
                           SearchWorkspace& ws) {
  constexpr int FWD = 0;
  constexpr int BWD = 1;
  const std::uint32_t n = graph.node_count();
  using WS = SearchWorkspace;
  const std::uint32_t gen = next_node_generation(graph, ws);
  const std::uint32_t fresh = gen << WS::STAMP_FLAG_BITS;
  auto& nodes = ws.nodes;
  // The flags of a node's slot in this search (none when the slot is from an earlier one).
  const auto flags = [gen, fresh](const WS::NodeSlots& s) {
    return (s.stamp >> WS::STAMP_FLAG_BITS) == gen ? s.stamp : fresh;
  };
  auto dist = [&](int side, std::uint32_t node) {
    const auto& s = nodes[node];
    if (!(flags(s) & WS::STAMP_REACHED[side])) return MAX_COST;
    return side_dist(s, side);
  };
  auto parent = [&](int side, std::uint32_t node) {
    const auto& s = nodes[node];
    if (!(flags(s) & WS::STAMP_REACHED[side])) return NONE;
    return side == FWD ? std::uint32_t{s.parent_forward} : std::uint32_t{s.parent_backward};
  };

  auto& fq = ws.forward_queue;
  auto& bq = ws.backward_queue;
  fq.clear();
  bq.clear();
  // Marks a node reached on one side with its cost, heuristic and parent. The slot's fields are
  // set one by one: a packed field cannot be bound to a reference.
  const auto reach = [&]<int SIDE>(WS::NodeSlots& s, std::uint32_t stamp, double d, double h,
                                   std::uint32_t from) {
    s.stamp = stamp | WS::STAMP_REACHED[SIDE];
    if constexpr (SIDE == FWD) {
      s.dist_forward = d, s.h_forward = h, s.parent_forward = from;
    } else {
      s.dist_backward = d, s.h_backward = h, s.parent_backward = from;
    }
  };
  const double h_start = to_end(graph, start);
  reach.template operator()<FWD>(nodes[start], flags(nodes[start]), 0.0, h_start, NONE);
  heap_push(fq, {h_start, start}, NodeBefore{});
  const double h_end = to_start(graph, end);
  reach.template operator()<BWD>(nodes[end], flags(nodes[end]), 0.0, h_end, NONE);
  heap_push(bq, {h_end, end}, NodeBefore{});

  double mu = MAX_COST;
  std::uint32_t meeting = NONE;
  std::uint64_t steps = 0;
  std::uint64_t first_meeting_steps = 0;
  bool met = false;
  bool step_limited = false;

  // Relaxes one neighbour on one side.
  auto relax = [&]<int SIDE>(HeapStore<WS::QueueEntry>& queue, const Heuristic& h,
                             std::uint32_t from, std::uint32_t nbr, double cand) {
    auto& s = nodes[nbr];
    const std::uint32_t stamp = flags(s);
    const bool known = stamp & WS::STAMP_REACHED[SIDE];
    if (!(cand < (known ? side_dist(s, SIDE) : MAX_COST))) return;
    const double hv = known ? side_h(s, SIDE) : h(graph, nbr);
    reach.template operator()<SIDE>(s, stamp, cand, hv, from);
    heap_push(queue, {cand + hv, nbr}, NodeBefore{});
  };

  // Edges of the node being expanded, read once: targets and edge records are asked for early so
  // that their memory arrives while the earlier ones are priced.
  constexpr std::size_t BATCH = 16;
  std::uint32_t batch_edge[BATCH];
  std::uint32_t batch_nbr[BATCH];

  for (;;) {
    if (fq.empty() && bq.empty()) break;
    if (steps >= max_steps) {
      log::info(TARGET, "Route search hit step limit ({} steps)", max_steps);
      step_limited = true;
      break;
    }
    const double top_f = fq.empty() ? std::numeric_limits<double>::infinity() : fq.front().f;
    const double top_b = bq.empty() ? std::numeric_limits<double>::infinity() : bq.front().f;
    if (mu < MAX_COST && top_f >= mu && top_b >= mu) break;
    if (met && steps - first_meeting_steps > POST_MEETING_LIMIT) {
      log::info(TARGET,
                "Bidirectional A*: stopping after {} post-meeting expansions (best cost {})",
                POST_MEETING_LIMIT, util::fmt_fixed(mu, 1));
      break;
    }
    // Equal tops go forward.
    const bool backward = fq.empty() || (!bq.empty() && top_f > top_b);
    const int side = backward ? BWD : FWD;
    auto& queue = backward ? bq : fq;
    const std::uint32_t node = heap_pop(queue, NodeBefore{}).node;
    ++steps;
    // The nodes the search most likely takes next: their slots and where their edges are listed.
    if (!fq.empty()) {
      prefetch(&nodes[fq.front().node]);
      prefetch_node_record(graph, fq.front().node);
    }
    if (!bq.empty()) {
      prefetch(&nodes[bq.front().node]);
      prefetch(graph.rcsr_rows + 4 * static_cast<std::uint64_t>(bq.front().node));
    }
    auto& slot = nodes[node];
    // A queued node was reached on its side in this search.
    const std::uint32_t stamp = slot.stamp;
    if (stamp & WS::STAMP_CLOSED[side]) continue;
    slot.stamp = stamp | WS::STAMP_CLOSED[side];
    const double g = side_dist(slot, side);

    if ((stamp & WS::STAMP_REACHED[1 - side]) && side_dist(slot, 1 - side) < MAX_COST) {
      const double c = slot.dist_forward + slot.dist_backward;
      if (c < mu) {
        if (!(mu < MAX_COST)) {
          first_meeting_steps = steps;
          met = true;
        }
        mu = c;
        meeting = node;
      }
    }

    float cost;
    double access_penalty;
    if (!backward) {
      auto [first, last] = graph.out_edge_range(node);
      while (first < last) {
        const std::uint32_t count = std::min<std::uint32_t>(last - first, BATCH);
        for (std::uint32_t k = 0; k < count; ++k) {
          batch_nbr[k] = graph.edge(first + k).target;
          prefetch(&nodes[batch_nbr[k]]);
          prefetch_node_record(graph, batch_nbr[k]);  // its position, for the heuristic
        }
        for (std::uint32_t k = 0; k < count; ++k) {
          const EdgeView ev = graph.edge(first + k);
          if (!admit(pricer, islands, ev, node, ev.target, cost, access_penalty)) continue;
          relax.template operator()<FWD>(fq, to_end, node, ev.target,
                                         (g + static_cast<double>(cost)) + access_penalty);
        }
        first += count;
      }
    } else {
      const graph::IncomingEdges incoming = graph.incoming_edges(node);
      auto it = incoming.begin();
      const auto stop = incoming.end();
      while (it != stop) {
        std::uint32_t count = 0;
        for (; it != stop && count < BATCH; ++it, ++count) {
          const graph::IncomingEdge in = *it;
          batch_edge[count] = in.edge;
          batch_nbr[count] = in.source;
          prefetch_edge_record(graph, in.edge);
          prefetch(&nodes[in.source]);
          prefetch_node_record(graph, in.source);
        }
        for (std::uint32_t k = 0; k < count; ++k) {
          const EdgeView ev = graph.edge(batch_edge[k]);
          if (!admit(pricer, islands, ev, batch_nbr[k], node, cost, access_penalty)) continue;
          relax.template operator()<BWD>(bq, to_start, node, batch_nbr[k],
                                         (g + static_cast<double>(cost)) + access_penalty);
        }
      }
    }
    // Where the tops' edges are listed, for the next expansion on either side.
    if (!fq.empty()) prefetch_out_edges(graph, fq.front().node);
    if (!bq.empty()) {
      const graph::IncomingEdges next_in = graph.incoming_edges(bq.front().node);
      if (next_in.begin_ptr != next_in.end_ptr) prefetch(next_in.begin_ptr);
    }
  }

  // The forward path from the start to `node` along the parent links; false when a link is
  // missing. Every walk is bounded by the node count.
  const auto forward_path = [&](std::uint32_t node, std::vector<std::uint32_t>& out) {
    for (std::uint32_t guard = 0; node != start; ++guard) {
      if (guard > n) return false;
      out.push_back(node);
      node = parent(FWD, node);
      if (node == NONE) return false;
    }
    out.push_back(start);
    std::reverse(out.begin(), out.end());
    return true;
  };

  if (meeting != NONE && mu < MAX_COST) {
    RouteResult result;
    if (!forward_path(meeting, result.nodes)) return RouteFindError::no_route();
    std::uint32_t cur = parent(BWD, meeting);
    for (std::uint32_t guard = 0; cur != NONE; ++guard) {
      if (guard > n) return RouteFindError::no_route();
      result.nodes.push_back(cur);
      cur = parent(BWD, cur);
    }
    if (result.nodes.front() != start || result.nodes.back() != end) {
      return RouteFindError::no_route();
    }
    result.cost = mu;
    result.explored = steps;
    return result;
  }
  if (const double to_goal = dist(FWD, end); to_goal < MAX_COST) {
    log::info(TARGET, "Forward search DID reach end node with cost={}, using forward-only path",
              util::fmt_fixed(to_goal, 1));
    RouteResult result;
    if (!forward_path(end, result.nodes)) return RouteFindError::no_route();
    result.cost = to_goal;
    result.explored = steps;
    return result;
  }
  if (step_limited) return RouteFindError::step_limit(max_steps);
  return RouteFindError::no_route();
}

bool nodes_valid(const MappedGraph& graph, std::uint32_t start, std::uint32_t end) {
  return start < graph.node_count() && end < graph.node_count();
}

}  // namespace

std::string RouteFindError::message() const {
  if (kind == Kind::StepLimit) {
    return fmt::format(
        "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try "
        "increasing MaxSteps or splitting into shorter legs.",
        max_steps);
  }
  return "No drivable route found between these points on the loaded map (disconnected network or "
         "impassable roads).";
}

bool NodeSet::contains(std::uint32_t node) const {
  if (sorted.size() <= 8) return std::find(sorted.begin(), sorted.end(), node) != sorted.end();
  return std::binary_search(sorted.begin(), sorted.end(), node);
}

NodeSet private_island_from(const MappedGraph& graph, std::uint32_t node) {
  NodeSet island;
  island.nodes.push_back(node);
  if (node < graph.node_count()) {
    std::unordered_set<std::uint32_t> seen{node};
    std::vector<std::uint32_t> stack{node};
    while (!stack.empty() && island.nodes.size() < PRIVATE_ISLAND_LIMIT) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      auto [first, last] = graph.out_edge_range(u);
      for (std::uint32_t e = first; e < last; ++e) {
        const EdgeView ev = graph.edge(e);
        if (ev.access_class < 1 || ev.access_class > 4) continue;
        if (!seen.insert(ev.target).second) continue;
        island.nodes.push_back(ev.target);
        stack.push_back(ev.target);
        if (island.nodes.size() >= PRIVATE_ISLAND_LIMIT) break;
      }
    }
  }
  island.sorted = island.nodes;
  std::sort(island.sorted.begin(), island.sorted.end());
  return island;
}

bool edge_is_terminus(const NodeSet& origin, const NodeSet& destination, std::uint32_t source,
                      std::uint32_t target) {
  return origin.contains(source) || origin.contains(target) || destination.contains(source) ||
         destination.contains(target);
}

namespace {

// fmod(x, 360) without the library call in the usual range: below 720 the subtraction is exact, as
// fmod is, so the bits are the same.
double wrap_degrees(double x) {
  if (x >= 0.0 && x < 360.0) return x;
  if (x >= 360.0 && x < 720.0) return x - 360.0;
  return std::fmod(x, 360.0);
}

}  // namespace

double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * spatial::DEG_TO_RAD;
  const double phi2 = lat2 * spatial::DEG_TO_RAD;
  const double dlambda = lon2 * spatial::DEG_TO_RAD - lon1 * spatial::DEG_TO_RAD;
  const double theta = std::atan2(
      std::sin(dlambda) * std::cos(phi2),
      std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
  return wrap_degrees(theta * RAD_TO_DEG + 360.0);
}

double turn_penalty(double bearing_in, double bearing_out, std::uint32_t out_degree) {
  double back = 0.0;
  if (out_degree >= 3) {
    double d = wrap_degrees(std::fabs(bearing_in - bearing_out));
    if (d > 180.0) d = 360.0 - d;
    if (d > 150.0) back = 500.0;
  }
  double left = 0.0;
  if (out_degree >= 2) {
    const double t = wrap_degrees(bearing_out - bearing_in + 360.0);
    if (t > 180.0) {
      const double a = 360.0 - t;
      if (a > 90.0) {
        const double x = (a - 90.0) / 90.0;
        left = x * x * 500.0;
      }
    }
  }
  return back + left;
}

RouteOutcome find_route_turn_restricted(const MappedGraph& graph, std::uint32_t start,
                                        std::uint32_t end, const RoutingProfile& profile,
                                        std::uint64_t max_steps,
                                        std::optional<std::int64_t> approach_osm_id,
                                        const Islands& islands, SearchWorkspace& workspace) {
  if (!nodes_valid(graph, start, end)) return RouteFindError::no_route();
  const Heuristic heuristic(graph, end, profile);
  return with_pricer(profile, [&](const auto& pricer) {
    return turn_restricted(graph, start, end, pricer, max_steps, approach_osm_id, islands,
                           heuristic, workspace);
  });
}

RouteOutcome find_route_with_triples(const MappedGraph& graph, std::uint32_t start,
                                     std::uint32_t end, const RoutingProfile& profile,
                                     std::uint64_t max_steps,
                                     std::optional<std::int64_t> approach_osm_id,
                                     const Islands& islands, SearchWorkspace& workspace) {
  if (!nodes_valid(graph, start, end)) return RouteFindError::no_route();
  const Heuristic heuristic(graph, end, profile);
  return with_pricer(profile, [&](const auto& pricer) {
    return with_triples(graph, start, end, pricer, max_steps, approach_osm_id, islands, heuristic,
                        workspace);
  });
}

RouteOutcome find_route_bidirectional(const MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const RoutingProfile& profile,
                                      std::uint64_t max_steps, const Islands& islands,
                                      SearchWorkspace& workspace) {
  if (!nodes_valid(graph, start, end)) return RouteFindError::no_route();
  const Heuristic to_end(graph, end, profile);
  const Heuristic to_start(graph, start, profile);
  return with_pricer(profile, [&](const auto& pricer) {
    return bidirectional(graph, start, end, pricer, max_steps, islands, to_end, to_start,
                         workspace);
  });
}

RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const RoutingProfile& profile,
                                      std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id,
                                      SearchWorkspace& workspace) {
  if (!nodes_valid(graph, start, end)) return RouteFindError::no_route();
  const Islands islands{private_island_from(graph, start), private_island_from(graph, end)};
  if (!graph.restriction_pairs.empty()) {
    return find_route_turn_restricted(graph, start, end, profile, max_steps, approach_osm_id,
                                      islands, workspace);
  }
  if (!graph.restriction_triples.empty()) {
    return find_route_with_triples(graph, start, end, profile, max_steps, approach_osm_id, islands,
                                   workspace);
  }
  return find_route_bidirectional(graph, start, end, profile, max_steps, islands, workspace);
}

RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start,
                                      std::uint32_t end, const RoutingProfile& profile,
                                      std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
  SearchWorkspace workspace;
  return find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id,
                                  workspace);
}

RouteOutcome find_route(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                        const RoutingProfile& profile, std::uint64_t max_steps) {
  return find_route_with_approach(graph, start, end, profile, max_steps, std::nullopt);
}

}  // namespace velorin_routing::router
