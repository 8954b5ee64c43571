// Route search on a synthetic road network of about a million junctions: the three search modes
// under car-fast and ev-default on short, medium and long queries, next to a plain textbook
// Dijkstra on the same graph and queries. Reports milliseconds per query, explored states per
// second, the process's peak resident memory and the search structures' size.
//
//   router_bench [--nodes=N] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph.h"
#include "profile.h"
#include "router.h"
#include "spatial.h"
#include "support/graph_writer.h"
#include "support/plain_dijkstra.h"
#include "support/process.h"

namespace vr = velorin_routing;

namespace {

std::uint32_t g_nodes = 1'000'000;

struct Fixture {
  test_support::TempDir dir;
  vr::graph::MappedGraph graph;
  std::uint64_t file_bytes = 0;
  // Query sets by length class: short, medium, long.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queries[3];
  vr::profile::RoutingProfile car = vr::profile::RoutingProfile::by_name_with_config("car-fast", {});
  vr::profile::RoutingProfile ev = vr::profile::RoutingProfile::by_name_with_config("ev-default", {});
};

double distance_m(const vr::graph::MappedGraph& g, std::uint32_t a, std::uint32_t b) {
  auto [la, oa] = g.node_lat_lon(a);
  auto [lb, ob] = g.node_lat_lon(b);
  return vr::spatial::haversine_m(la, oa, lb, ob);
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    const auto path = fx->dir.path() / "synthetic.bin";
    test_support::write_synthetic_graph(path, g_nodes, 42);
    fx->file_bytes = std::filesystem::file_size(path);
    fx->graph = vr::graph::MappedGraph::open(path.string());
    // Pairs of routable nodes in bands of straight-line distance, as shares of the network's
    // diagonal (about 170 km for a million junctions).
    const std::uint32_t n = fx->graph.node_count();
    const double diag = distance_m(fx->graph, 0, n - 1);
    const double bands[3][2] = {{0.02 * diag, 0.04 * diag}, {0.2 * diag, 0.3 * diag},
                                {0.6 * diag, 2.0 * diag}};
    std::mt19937_64 rng(7);
    for (int band = 0; band < 3; ++band) {
      for (int tries = 0; fx->queries[band].size() < 4 && tries < 10'000'000; ++tries) {
        const auto a = static_cast<std::uint32_t>(rng() % n);
        const auto b = static_cast<std::uint32_t>(rng() % n);
        if (!fx->graph.is_routable_node(a) || !fx->graph.is_routable_node(b)) continue;
        const double d = distance_m(fx->graph, a, b);
        if (d >= bands[band][0] && d < bands[band][1]) fx->queries[band].push_back({a, b});
      }
    }
    return fx;
  }();
  return *f;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double workspace_mb(const vr::router::SearchWorkspace& ws) {
  using WS = vr::router::SearchWorkspace;
  double bytes = static_cast<double>(ws.forward.size + ws.backward.size) * sizeof(WS::NodeSlot) +
                 static_cast<double>(ws.edge_states.size) * sizeof(WS::EdgeStateSlot) +
                 static_cast<double>(ws.triple_states.capacity()) * sizeof(WS::TripleState) +
                 static_cast<double>(ws.triple_table.capacity()) * sizeof(std::uint32_t) +
                 static_cast<double>(ws.forward_queue.capacity() + ws.backward_queue.capacity()) *
                     sizeof(WS::QueueEntry) +
                 static_cast<double>(ws.edge_queue.capacity()) * sizeof(WS::EdgeQueueEntry) +
                 static_cast<double>(ws.triple_queue.capacity()) * sizeof(WS::TripleQueueEntry);
  return bytes / (1024.0 * 1024.0);
}

enum Mode { Bidirectional, TurnRestricted, Triples, PlainDijkstra };

void run(benchmark::State& state, Mode mode, bool ev, int band) {
  Fixture& fx = fixture();
  const auto& profile = ev ? fx.ev : fx.car;
  vr::router::SearchWorkspace ws;
  std::uint64_t explored = 0;
  std::uint64_t queries = 0;
  std::uint64_t failures = 0;
  double seconds = 0.0;
  const auto car_pricer = vr::profile::CarEdgePricer::prepare(*fx.car.car());
  const auto ev_pricer = vr::profile::EvEdgePricer::prepare(*fx.ev.ev());
  for (auto _ : state) {
    for (auto [s, t] : fx.queries[band]) {
      const auto t0 = std::chrono::steady_clock::now();
      if (mode == PlainDijkstra) {
        auto cost = [&](const vr::graph::EdgeView& e) -> double {
          if (e.access_class != 0) return -1.0;
          return ev ? ev_pricer.cost(e) : car_pricer.cost(e);
        };
        auto r = test_support::plain_dijkstra(fx.graph, s, t, cost);
        explored += r.settled;
        failures += !r.found;
        benchmark::DoNotOptimize(r);
      } else {
        const vr::router::Islands islands{vr::router::private_island_from(fx.graph, s),
                                          vr::router::private_island_from(fx.graph, t)};
        vr::router::RouteOutcome r;
        if (mode == Bidirectional) {
          r = vr::router::find_route_bidirectional(fx.graph, s, t, profile, 50'000'000, islands, ws);
        } else if (mode == TurnRestricted) {
          r = vr::router::find_route_turn_restricted(fx.graph, s, t, profile, 50'000'000,
                                                     std::nullopt, islands, ws);
        } else {
          r = vr::router::find_route_with_triples(fx.graph, s, t, profile, 50'000'000,
                                                  std::nullopt, islands, ws);
        }
        if (auto* ok = std::get_if<vr::router::RouteResult>(&r)) {
          explored += ok->explored;
        } else {
          ++failures;
        }
        benchmark::DoNotOptimize(r);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++queries;
    }
  }
  state.counters["ms_per_query"] = 1000.0 * seconds / static_cast<double>(queries);
  state.counters["states_per_s"] = static_cast<double>(explored) / seconds;
  state.counters["states_per_query"] = static_cast<double>(explored) / static_cast<double>(queries);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["search_MB"] = workspace_mb(ws);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["file_MB"] = static_cast<double>(fx.file_bytes) / (1024.0 * 1024.0);
}

void register_all() {
  const char* modes[] = {"bidirectional", "turn_restricted", "triples", "plain_dijkstra"};
  const char* bands[] = {"short", "medium", "long"};
  for (int band = 0; band < 3; ++band)
    for (int ev = 0; ev < 2; ++ev)
      for (int mode = 0; mode < 4; ++mode) {
        std::string name = std::string(modes[mode]) + "/" + (ev ? "ev-default" : "car-fast") + "/" +
                           bands[band];
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
          run(s, static_cast<Mode>(mode), ev != 0, band);
        })->Unit(benchmark::kMillisecond)->Iterations(band == 2 ? 1 : 3);
      }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) g_nodes = static_cast<std::uint32_t>(std::atol(argv[i] + 8));
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
