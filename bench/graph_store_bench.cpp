// The in-memory graph store of `calculate` on a synthetic street grid of about a million directed
// edges: building the store from node and edge calls, and searches over short and long
// distances. Reports milliseconds per query, settled states per second and the store's
// building cost per edge.
//
//   graph_store_bench [--side=N] [google benchmark flags]
//
// The grid has N x N junctions (default 500, giving 998,000 edges), each joined both ways to its
// east and north neighbours; edge costs are travel times in seconds at 30 to 120 km/h.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graph_store.h"
#include "util/standard_streams.h"

namespace gs = velorin_routing::graph_store;

namespace {

int g_side = 500;

struct Grid {
  struct Edge {
    std::int64_t from;
    std::int64_t to;
    float cost;
  };
  std::vector<gs::StoredNode> nodes;
  std::vector<Edge> edges;
};

std::int64_t id_of(int row, int col) { return 1'000'000'000 + std::int64_t{row} * 100'000 + col; }

const Grid& grid() {
  static const Grid g = [] {
    Grid out;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> jitter(-0.0002f, 0.0002f);
    std::uniform_real_distribution<float> speed_kmh(30.0f, 120.0f);
    // About 110 m between junctions.
    for (int r = 0; r < g_side; ++r) {
      for (int c = 0; c < g_side; ++c) {
        out.nodes.push_back(
            {id_of(r, c), 48.0f + 0.001f * r + jitter(rng), 11.0f + 0.0015f * c + jitter(rng)});
      }
    }
    const auto at = [&](int r, int c) -> const gs::StoredNode& {
      return out.nodes[static_cast<std::size_t>(r) * g_side + c];
    };
    const auto add = [&](int r1, int c1, int r2, int c2) {
      const gs::StoredNode& a = at(r1, c1);
      const gs::StoredNode& b = at(r2, c2);
      const float m = gs::distance_km(a.lat, a.lon, b.lat, b.lon) * 1000.0f;
      const float cost = m / 1000.0f / speed_kmh(rng) * 3600.0f;
      out.edges.push_back({a.id, b.id, cost});
      out.edges.push_back({b.id, a.id, cost});
    };
    for (int r = 0; r < g_side; ++r) {
      for (int c = 0; c < g_side; ++c) {
        if (c + 1 < g_side) add(r, c, r, c + 1);
        if (r + 1 < g_side) add(r, c, r + 1, c);
      }
    }
    return out;
  }();
  return g;
}

gs::GraphStore build() {
  const Grid& g = grid();
  gs::GraphStore store;
  for (const gs::StoredNode& n : g.nodes) store.add_node(n.id, n.lat, n.lon);
  for (const Grid::Edge& e : g.edges) store.set_edge(e.from, e.to, e.cost);
  (void)store.out_degree(g.nodes.front().id);  // lays the edges out
  return store;
}

void BM_BuildStore(benchmark::State& state) {
  const Grid& g = grid();
  for (auto _ : state) {
    gs::GraphStore store = build();
    benchmark::DoNotOptimize(store);
  }
  state.counters["edges"] = static_cast<double>(g.edges.size());
  state.counters["ns_per_edge"] = benchmark::Counter(
      static_cast<double>(g.edges.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Queries between random junctions `span` rows and columns apart.
void BM_Search(benchmark::State& state) {
  static const gs::GraphStore store = build();
  const int span = static_cast<int>(state.range(0));
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> pick(0, g_side - 1 - span);
  std::vector<std::pair<std::int64_t, std::int64_t>> queries;
  for (int i = 0; i < 16; ++i) {
    const int r = pick(rng);
    const int c = pick(rng);
    queries.push_back({id_of(r, c), id_of(r + span, c + span)});
  }
  gs::SearchState search;
  std::uint64_t explored = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& [from, to] = queries[next++ % queries.size()];
    gs::SearchOutcome outcome = gs::find_route(store, from, to, 10'000'000, search);
    benchmark::DoNotOptimize(outcome);
    explored += search.explored;
  }
  state.counters["states_per_s"] =
      benchmark::Counter(static_cast<double>(explored), benchmark::Counter::kIsRate);
  state.counters["states_per_query"] =
      static_cast<double>(explored) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_BuildStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Arg(20)->Arg(150)->Arg(450)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("graph_store_bench: ")) return 1;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--side=", 7) == 0) {
      g_side = std::max(2, std::atoi(argv[i] + 7));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  // A failure inside a benchmark (out of memory for the store, say) is reported, not an abort.
  return velorin_routing::util::exit_status_of("graph_store_bench: ", [&] {
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return velorin_routing::util::exit_status_after_output(0, "graph_store_bench: ");
  });
}
