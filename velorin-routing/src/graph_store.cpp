#include "graph_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spatial.h"
#include "util/error.h"

namespace velorin_routing::graph_store {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
// Edge and node indices are 32-bit, NONE marking "no node".
constexpr std::size_t MAX_EDGES = NONE;
// Rounding in the distances may break the triangle inequality in the last bits; the estimate
// stays a lower bound with this much room.
constexpr double ESTIMATE_ROOM = 1.0 - 1e-9;

struct EntryBefore {
  bool operator()(const SearchState::QueueEntry& a, const SearchState::QueueEntry& b) const {
    return a.f < b.f;
  }
};

}  // namespace

double GraphStore::chord(const UnitPoint& a, const UnitPoint& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float distance_km(float lat1, float lon1, float lat2, float lon2) {
  const double m = spatial::haversine_m(lat1, lon1, lat2, lon2);
  return static_cast<float>(m / spatial::EARTH_RADIUS_M * EARTH_RADIUS_KM);
}

std::string SearchError::debug() const {
  if (kind == Kind::StepLimitExceeded) return "StepLimitExceeded";
  return fmt::format("NodeNotFound({})", id);
}

std::optional<std::uint32_t> GraphStore::index_of(std::int64_t id) const {
  const auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void GraphStore::add_node(std::int64_t id, float lat, float lon) {
  if (id == 0) return;
  const auto [it, added] = index_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
  if (added) {
    if (ids_.size() >= NONE) {
      index_.erase(it);
      util::fail("The in-memory graph store is full ({} nodes)", ids_.size());
    }
    ids_.push_back(id);
    lat_.push_back(lat);
    lon_.push_back(lon);
    pending_floor_.push_back(0);
    drop_settled_.push_back(false);
    return;
  }
  const std::uint32_t i = it->second;
  lat_[i] = lat;
  lon_[i] = lon;
  pending_floor_[i] = static_cast<std::uint32_t>(pending_.size());
  drop_settled_[i] = true;
  dirty_ = true;
}

void GraphStore::set_edge(std::int64_t from, std::int64_t to, float cost) {
  const auto a = index_of(from);
  if (!a) return;
  const auto b = index_of(to);
  if (!b) return;
  if (pending_.size() + edges_.size() >= MAX_EDGES) {
    util::fail("The in-memory graph store is full ({} edges)", MAX_EDGES);
  }
  pending_.push_back({*a, *b, cost});
  dirty_ = true;
}

void GraphStore::settle() const {
  const std::size_t n = ids_.size();
  if (!dirty_ && first_edge_.size() == n + 1) return;
  const std::size_t old_n = first_edge_.empty() ? 0 : first_edge_.size() - 1;

  // Settled edges first, then the pending ones in the order they were set: of two edges between
  // the same nodes the later wins.
  std::vector<std::uint32_t> first(n + 1, 0);
  const auto keeps_settled = [&](std::size_t u) { return u < old_n && !drop_settled_[u]; };
  for (std::size_t u = 0; u < old_n; ++u) {
    if (keeps_settled(u)) first[u + 1] += first_edge_[u + 1] - first_edge_[u];
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (i >= pending_floor_[pending_[i].from]) ++first[pending_[i].from + 1];
  }
  for (std::size_t u = 0; u < n; ++u) first[u + 1] += first[u];

  std::vector<Edge> edges(first[n]);
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (std::size_t u = 0; u < old_n; ++u) {
    if (!keeps_settled(u)) continue;
    for (std::uint32_t e = first_edge_[u]; e < first_edge_[u + 1]; ++e) {
      edges[fill[u]++] = edges_[e];
    }
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const PendingEdge& p = pending_[i];
    if (i < pending_floor_[p.from]) continue;
    edges[fill[p.from]++] = {p.to, p.cost};
  }

  // One edge per pair of nodes: a repeat overwrites the cost where the pair first appeared.
  // `slot_of[v]` is where the current node's edge to v was written, when at or after its start.
  std::vector<std::uint32_t> slot_of(n, NONE);
  std::uint32_t out = 0;
  for (std::size_t u = 0; u < n; ++u) {
    const std::uint32_t begin = first[u];
    const std::uint32_t end = first[u + 1];
    first[u] = out;
    for (std::uint32_t e = begin; e < end; ++e) {
      const std::uint32_t v = edges[e].target;
      const std::uint32_t at = slot_of[v];
      if (at != NONE && at >= first[u]) {
        edges[at].cost = edges[e].cost;
        continue;
      }
      slot_of[v] = out;
      edges[out++] = edges[e];
    }
  }
  first[n] = out;
  edges.resize(out);
  edges.shrink_to_fit();

  // Points on the unit sphere, so that the estimate needs one square root per node instead of
  // the trigonometry of a great-circle distance.
  point_.resize(n);
  for (std::size_t u = 0; u < n; ++u) {
    const double lat = static_cast<double>(lat_[u]) * spatial::DEG_TO_RAD;
    const double lon = static_cast<double>(lon_[u]) * spatial::DEG_TO_RAD;
    point_[u] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  }
  // The smallest cost per unit of straight-line (chord) distance bounds every route from below:
  // each edge costs at least that much per unit, and the chords of a route are together at least
  // as long as the chord from its start to its end.
  double per_unit = std::numeric_limits<double>::infinity();
  for (std::size_t u = 0; u < n && per_unit > 0.0; ++u) {
    for (std::uint32_t e = first[u]; e < first[u + 1]; ++e) {
      const float c = edges[e].cost;
      if (!(c >= 0.0f)) {
        per_unit = 0.0;
        break;
      }
      const double d = chord(point_[u], point_[edges[e].target]);
      if (d > 0.0) per_unit = std::min(per_unit, static_cast<double>(c) / d);
    }
  }
  cost_per_unit_ = std::isfinite(per_unit) ? per_unit * ESTIMATE_ROOM : 0.0;

  first_edge_ = std::move(first);
  edges_ = std::move(edges);
  pending_.clear();
  pending_.shrink_to_fit();
  std::fill(pending_floor_.begin(), pending_floor_.end(), 0);
  std::fill(drop_settled_.begin(), drop_settled_.end(), false);
  dirty_ = false;
}

std::optional<StoredNode> GraphStore::node(std::int64_t id) const {
  const auto i = index_of(id);
  if (!i) return std::nullopt;
  return StoredNode{id, lat_[*i], lon_[*i]};
}

std::vector<OutEdge> GraphStore::out_edges(std::int64_t id) const {
  std::vector<OutEdge> out;
  const auto i = index_of(id);
  if (!i) return out;
  settle();
  for (std::uint32_t e = first_edge_[*i]; e < first_edge_[*i + 1]; ++e) {
    out.push_back({ids_[edges_[e].target], edges_[e].cost});
  }
  return out;
}

std::size_t GraphStore::out_degree(std::int64_t id) const {
  const auto i = index_of(id);
  if (!i) return 0;
  settle();
  return first_edge_[*i + 1] - first_edge_[*i];
}

SearchOutcome find_route(const GraphStore& store, std::int64_t start, std::int64_t end,
                         std::uint64_t max_steps, SearchState& st) {
  st.explored = 0;
  const auto s = store.index_of(start);
  if (!s) return SearchError{SearchError::Kind::NodeNotFound, start};
  const auto t = store.index_of(end);
  if (!t) return SearchError{SearchError::Kind::NodeNotFound, end};
  store.settle();
  if (*s == *t) return std::vector<std::int64_t>{start};

  const std::size_t n = store.ids_.size();
  if (st.slots.size() < n) st.slots.resize(n);
  if (st.generation >= NONE / 2 - 1) {
    std::fill(st.slots.begin(), st.slots.end(), SearchState::Slot{});
    st.generation = 0;
  }
  const std::uint32_t generation = ++st.generation;
  const std::uint32_t reached = 2 * generation;
  const std::uint32_t settled = reached + 1;
  st.queue.clear();

  const std::uint32_t* first = store.first_edge_.data();
  const GraphStore::Edge* edges = store.edges_.data();
  const double per_unit = store.cost_per_unit_;
  const GraphStore::UnitPoint* point = store.point_.data();
  const GraphStore::UnitPoint goal = point[*t];
  // A position that is not a number gives no estimate rather than a NaN in the queue.
  const auto estimate = [&](std::uint32_t v) {
    const double h = per_unit * GraphStore::chord(point[v], goal);
    return h >= 0.0 ? h : 0.0;
  };

  SearchState::Slot* slots = st.slots.data();
  slots[*s] = {0.0, estimate(*s), NONE, reached};
  util::heap_push(st.queue, {slots[*s].h, *s}, EntryBefore{});
  while (!st.queue.empty()) {
    const std::uint32_t v = util::heap_pop(st.queue, EntryBefore{}).node;
    SearchState::Slot& slot = slots[v];
    // A node is queued again whenever its cost falls; the first time it leaves is the best.
    if (slot.stamp == settled) continue;
    if (++st.explored > max_steps) return SearchError{SearchError::Kind::StepLimitExceeded, 0};
    slot.stamp = settled;
    if (v == *t) {
      std::vector<std::int64_t> route;
      for (std::uint32_t k = v; k != NONE; k = slots[k].parent) route.push_back(store.ids_[k]);
      std::reverse(route.begin(), route.end());
      return route;
    }
    const double g = slot.g;
    const std::uint32_t came_from = slot.parent;
    for (std::uint32_t e = first[v]; e < first[v + 1]; ++e) {
      const std::uint32_t w = edges[e].target;
      if (w == came_from) continue;
      SearchState::Slot& next = slots[w];
      const double g2 = g + static_cast<double>(edges[e].cost);
      if (next.stamp == settled) continue;
      if (next.stamp != reached) {
        next = {g2, estimate(w), v, reached};
      } else if (g2 < next.g) {
        next.g = g2;
        next.parent = v;
      } else {
        continue;
      }
      util::heap_push(st.queue, {g2 + next.h, w}, EntryBefore{});
    }
  }
  return std::vector<std::int64_t>{};
}

SearchOutcome find_route(const GraphStore& store, std::int64_t start, std::int64_t end,
                         std::uint64_t max_steps) {
  SearchState state;
  return find_route(store, start, end, max_steps, state);
}

}  // namespace velorin_routing::graph_store
