// The in-memory graph store: its search against a textbook Dijkstra on random graphs, and the
// store's own rules (replacement, absent nodes, id 0, errors and their debug form).
#include "graph_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace {

namespace gs = velorin_routing::graph_store;

struct Edge {
  std::int64_t from;
  std::int64_t to;
  float cost;
};

// Dijkstra over (previous node, node) states that refuses the step straight back: the optimum the
// store's search must reach, found without any estimate. `edges` hold the last cost per pair.
std::optional<double> reference_cost(
    const std::map<std::pair<std::int64_t, std::int64_t>, float>& edges, std::int64_t start,
    std::int64_t end) {
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, float>>> out;
  for (const auto& [key, cost] : edges) out[key.first].push_back({key.second, cost});
  using State = std::pair<std::int64_t, std::int64_t>;  // previous (0: none), node
  std::map<State, double> best;
  using Entry = std::pair<double, State>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  queue.push({0.0, {0, start}});
  best[{0, start}] = 0.0;
  while (!queue.empty()) {
    const auto [d, state] = queue.top();
    queue.pop();
    if (d > best[state]) continue;
    if (state.second == end) return d;
    for (const auto& [w, c] : out[state.second]) {
      if (w == state.first) continue;
      const State next{state.second, w};
      const double nd = d + c;
      const auto it = best.find(next);
      if (it == best.end() || nd < it->second) {
        best[next] = nd;
        queue.push({nd, next});
      }
    }
  }
  return std::nullopt;
}

// Random stores searched against the reference. With `zero_costs` about one edge in ten costs
// nothing, which makes the estimate's cost per distance 0 (plain Dijkstra), and the other costs
// spread widely; without, every cost is positive and the estimate is at work.
void expect_dijkstra_optimum_on_random_graphs(std::uint64_t seed, bool zero_costs) {
  std::mt19937_64 rng(seed);
  gs::SearchState state;  // reused across stores of different sizes
  int routes = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = std::uniform_int_distribution<int>(2, 40)(rng);
    std::uniform_real_distribution<float> coord(0.0f, 0.05f);
    gs::GraphStore store;
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::pair<float, float>> pos;
    for (int i = 0; i < n; ++i) {
      const std::int64_t id = 1000 + 7 * i;
      ids.push_back(id);
      pos[id] = {47.0f + coord(rng), 8.0f + coord(rng)};
      store.add_node(id, pos[id].first, pos[id].second);
    }
    // Costs in km of straight-line distance (a time would be much larger) and some repeated
    // pairs.
    std::map<std::pair<std::int64_t, std::int64_t>, float> last;
    const int m = std::uniform_int_distribution<int>(0, 4 * n)(rng);
    std::uniform_int_distribution<int> pick(0, n - 1);
    for (int k = 0; k < m; ++k) {
      const std::int64_t a = ids[pick(rng)];
      const std::int64_t b = ids[pick(rng)];
      const float d = gs::distance_km(pos[a].first, pos[a].second, pos[b].first, pos[b].second);
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      float cost = 0.0f;
      if (zero_costs) {
        cost = kind == 0  ? 0.0f
               : kind < 4 ? d * std::uniform_real_distribution<float>(0.01f, 0.5f)(rng)
                          : d * std::uniform_real_distribution<float>(1.0f, 3.0f)(rng);
      } else {
        // Within a factor 1.5 of the distance, so that the estimate (the lowest rate) stays close
        // to the cost still to come and an estimate that overshoots shows. A loop from a node to
        // itself has d = 0 and still costs something.
        cost = 1e-4f + d * std::uniform_real_distribution<float>(1.0f, 1.5f)(rng);
      }
      store.set_edge(a, b, cost);
      last[{a, b}] = cost;
      if (kind > 6) {
        store.set_edge(b, a, cost);
        last[{b, a}] = cost;
      }
    }
    for (int q = 0; q < 5; ++q) {
      const std::int64_t s = ids[pick(rng)];
      const std::int64_t t = ids[pick(rng)];
      const gs::SearchOutcome outcome = gs::find_route(store, s, t, 10'000'000, state);
      ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(outcome));
      const auto& route = std::get<std::vector<std::int64_t>>(outcome);
      const std::optional<double> expected = reference_cost(last, s, t);
      ASSERT_EQ(route.empty(), !expected.has_value()) << "trial " << trial << " " << s << "->" << t;
      if (route.empty()) continue;
      ++routes;
      ASSERT_EQ(route.front(), s);
      ASSERT_EQ(route.back(), t);
      double cost = 0.0;
      for (std::size_t i = 1; i < route.size(); ++i) {
        const auto it = last.find({route[i - 1], route[i]});
        ASSERT_NE(it, last.end()) << "not an edge: " << route[i - 1] << "->" << route[i];
        cost += it->second;
        if (i >= 2) {
          ASSERT_NE(route[i], route[i - 2]) << "U-turn at " << route[i - 1];
        }
      }
      EXPECT_NEAR(cost, *expected, 1e-9 * std::max(1.0, *expected)) << "trial " << trial;
    }
  }
  EXPECT_GT(routes, 300);  // the random graphs are connected often enough to mean something
}

TEST(GraphStore, SearchMatchesDijkstraOnRandomGraphs) {
  expect_dijkstra_optimum_on_random_graphs(20261214, true);
}

TEST(GraphStore, SearchWithTheEstimateMatchesDijkstraOnRandomGraphs) {
  expect_dijkstra_optimum_on_random_graphs(20261215, false);
}

// 1 -> 2 -> 4 runs straight east, 600 + 600 units over 1,200 m; 1 -> 3 -> 4 bends 300 m north of
// that line and costs 580 + 580. The bend is cheaper per metre of straight line (580 over about
// 671 m), so only an estimate that prices the remaining distance at that lowest rate keeps the
// cheaper bend. A dead end 1 -> 5 of 100 units leads 100 m west: its estimate (100 + 1,300 m at
// about 0.864) exceeds the 1,160 of the whole route, so an active estimate settles 1, 2, 3 and 4
// but never 5.
TEST(GraphStore, OffLineShortcutAndTheEstimateAtWork) {
  const float lat = 47.0f;
  const float m_per_deg_lon = 111195.08f * std::cos(47.0f * 3.14159265f / 180.0f);
  const auto east = [&](float metres) { return 8.0f + metres / m_per_deg_lon; };
  gs::GraphStore store;
  store.add_node(1, lat, 8.0f);
  store.add_node(2, lat, east(600.0f));
  store.add_node(3, lat + 300.0f / 111195.08f, east(600.0f));
  store.add_node(4, lat, east(1200.0f));
  store.add_node(5, lat, east(-100.0f));
  store.set_edge(1, 2, 600.0f);
  store.set_edge(2, 4, 600.0f);
  store.set_edge(1, 3, 580.0f);
  store.set_edge(3, 4, 580.0f);
  store.set_edge(1, 5, 100.0f);
  gs::SearchState state;
  const gs::SearchOutcome outcome = gs::find_route(store, 1, 4, 100, state);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(outcome));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(outcome), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(state.explored, 4u);
}

TEST(GraphStore, ReplacementAbsentNodesAndIdZero) {
  gs::GraphStore store;
  store.add_node(1, 47.0f, 8.0f);
  store.add_node(2, 47.0f, 8.001f);
  store.add_node(3, 47.0f, 8.002f);
  store.add_node(0, 47.0f, 8.0f);  // outside the key range
  store.set_edge(1, 2, 5.0f);
  store.set_edge(1, 2, 3.0f);  // replaces the first
  store.set_edge(2, 3, 4.0f);
  store.set_edge(2, 9, 1.0f);  // end absent
  store.set_edge(9, 2, 1.0f);  // start absent
  store.set_edge(0, 2, 1.0f);
  EXPECT_EQ(store.node_count(), 3u);
  EXPECT_FALSE(store.node(0).has_value());
  ASSERT_EQ(store.out_edges(1).size(), 1u);
  EXPECT_EQ(store.out_edges(1)[0].target, 2);
  EXPECT_EQ(store.out_edges(1)[0].cost, 3.0f);
  EXPECT_EQ(store.out_degree(2), 1u);
  EXPECT_EQ(store.out_degree(9), 0u);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(gs::find_route(store, 1, 3, 100)),
            (std::vector<std::int64_t>{1, 2, 3}));

  // A node added again replaces its position and drops its outgoing edges; edges into it stay.
  store.add_node(2, 46.5f, 7.5f);
  EXPECT_EQ(store.node(2)->lat, 46.5f);
  EXPECT_EQ(store.node(2)->lon, 7.5f);
  EXPECT_EQ(store.out_degree(2), 0u);
  EXPECT_EQ(store.out_degree(1), 1u);
  EXPECT_TRUE(std::get<std::vector<std::int64_t>>(gs::find_route(store, 1, 3, 100)).empty());
  store.set_edge(2, 3, 1.0f);  // edges set after the replacement count
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(gs::find_route(store, 1, 3, 100)).size(), 3u);
  EXPECT_EQ(store.node_count(), 3u);
}

TEST(GraphStore, ErrorsAndTheirDebugForm) {
  gs::GraphStore store;
  for (std::int64_t id = 1; id <= 5; ++id) store.add_node(id, 47.0f, 8.0f + 0.001f * id);
  for (std::int64_t id = 1; id < 5; ++id) store.set_edge(id, id + 1, 1.0f);

  struct Case {
    std::int64_t start;
    std::int64_t end;
    std::uint64_t max_steps;
    std::string debug;  // empty: a route of `nodes` ids
    std::size_t nodes;
  };
  const Case cases[] = {
      {1, 5, 5, "", 5},  // five nodes settled, the last one the end
      {1, 5, 4, "StepLimitExceeded", 0},
      {1, 5, 0, "StepLimitExceeded", 0},
      {42, 5, 100, "NodeNotFound(42)", 0},
      {1, -7, 100, "NodeNotFound(-7)", 0},
      {0, 5, 100, "NodeNotFound(0)", 0},
      {3, 3, 0, "", 1},    // start is the end: no step needed
      {5, 1, 100, "", 0},  // one-way chain: unreachable, an empty list
  };
  for (const Case& c : cases) {
    const gs::SearchOutcome outcome = gs::find_route(store, c.start, c.end, c.max_steps);
    if (c.debug.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(outcome)) << c.start;
      EXPECT_EQ(std::get<std::vector<std::int64_t>>(outcome).size(), c.nodes) << c.start;
    } else {
      ASSERT_TRUE(std::holds_alternative<gs::SearchError>(outcome)) << c.debug;
      EXPECT_EQ(std::get<gs::SearchError>(outcome).debug(), c.debug);
    }
  }
}

TEST(GraphStore, DistanceInKilometres) {
  EXPECT_NEAR(gs::distance_km(0.0f, 0.0f, 0.0f, 1.0f), 111.195, 0.001);
  EXPECT_EQ(gs::distance_km(47.5f, 8.25f, 47.5f, 8.25f), 0.0f);
}

}  // namespace
