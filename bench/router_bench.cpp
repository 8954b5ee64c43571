// Route search on a synthetic road network of about a million junctions, and on the graph files
// named in PATHORN_BENCH_GRAPHS (comma-separated paths, for example files converted from real
// extracts): the three search modes under car-fast and ev-default on short, medium and long
// queries, next to a plain textbook Dijkstra on the same graph and queries. Reports milliseconds
// per query, explored states per second, the peak resident memory while the benchmark ran and the
// search structures' size (in all, per node and per edge of the graph).
//
// A third kind of graph holds one node of very high in-degree (test_support::make_hub_graph) and
// one query across it: the worst case for searches that keep several states per node.
//
//   router_bench [--nodes=N] [--in-degree=N] [--dump-results] [google benchmark flags]
//
// --nodes=0 leaves the synthetic network out, --in-degree=0 the hub graph (default 100,000).
// --dump-results runs every query once in every mode and prints cost (exact bits) and explored
// count per query instead of timing, so that a change to the search can be checked for giving the
// same results.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "util/standard_streams.h"
#include "util/text.h"

namespace vr = velorin_routing;

namespace {

constexpr std::uint64_t BUDGET = 50'000'000;
constexpr int QUERIES_PER_BAND = 4;
const char* const BAND_NAMES[3] = {"short", "medium", "long"};
const char* const MODE_NAMES[4] = {"bidirectional", "turn_restricted", "triples", "plain_dijkstra"};

std::uint32_t g_nodes = 1'000'000;
std::uint32_t g_in_degree = 100'000;

struct GraphSource {
  std::string label;  // "synthetic", "hub" or the file's stem
  std::string path;   // empty: the synthetic or hub network, generated on first use
};

struct Fixture {
  test_support::TempDir dir;
  vr::graph::MappedGraph graph;
  std::uint64_t file_bytes = 0;
  // Query sets by length class: short, medium, long.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queries[3];
  vr::profile::RoutingProfile car = vr::profile::RoutingProfile::by_name_with_config("car-fast", {});
  vr::profile::RoutingProfile ev = vr::profile::RoutingProfile::by_name_with_config("ev-default", {});
};

std::vector<GraphSource>& sources() {
  static std::vector<GraphSource> list;
  return list;
}

double distance_m(const vr::graph::MappedGraph& g, std::uint32_t a, std::uint32_t b) {
  auto [la, oa] = g.node_lat_lon(a);
  auto [lb, ob] = g.node_lat_lon(b);
  return vr::spatial::haversine_m(la, oa, lb, ob);
}

// Pairs of routable nodes in bands of straight-line distance, as shares of the network's
// diagonal: corner to corner of the synthetic grid (about 170 km for a million junctions), the
// routable nodes' bounding box of a real network.
void pick_queries(Fixture& fx, bool synthetic) {
  const auto& g = fx.graph;
  const std::uint32_t n = g.node_count();
  if (n == 0) return;
  double diag = distance_m(g, 0, n - 1);
  if (!synthetic) {
    float lat_lo = 90, lat_hi = -90, lon_lo = 180, lon_hi = -180;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!g.is_routable_node(i)) continue;
      auto [lat, lon] = g.node_lat_lon(i);
      lat_lo = std::min(lat_lo, lat), lat_hi = std::max(lat_hi, lat);
      lon_lo = std::min(lon_lo, lon), lon_hi = std::max(lon_hi, lon);
    }
    diag = vr::spatial::haversine_m(lat_lo, lon_lo, lat_hi, lon_hi);
  }
  const double bands[3][2] = {{0.02 * diag, 0.04 * diag}, {0.2 * diag, 0.3 * diag},
                              {0.6 * diag, 2.0 * diag}};
  std::mt19937_64 rng(7);
  for (int band = 0; band < 3; ++band) {
    for (int tries = 0; fx.queries[band].size() < QUERIES_PER_BAND && tries < 10'000'000; ++tries) {
      const auto a = static_cast<std::uint32_t>(rng() % n);
      const auto b = static_cast<std::uint32_t>(rng() % n);
      if (!g.is_routable_node(a) || !g.is_routable_node(b)) continue;
      const double d = distance_m(g, a, b);
      if (d >= bands[band][0] && d < bands[band][1]) fx.queries[band].push_back({a, b});
    }
  }
}

Fixture& fixture(std::size_t index) {
  static std::vector<std::unique_ptr<Fixture>> made(sources().size());
  if (!made[index]) {
    auto fx = std::make_unique<Fixture>();
    std::string path = sources()[index].path;
    const bool hub = sources()[index].label == "hub";
    const bool synthetic = path.empty() && !hub;
    if (synthetic) {
      path = (fx->dir.path() / "synthetic.bin").string();
      test_support::write_synthetic_graph(path, g_nodes, 42);
    } else if (hub) {
      path = (fx->dir.path() / "hub.bin").string();
      test_support::write_graph_file(path, test_support::make_hub_graph(g_in_degree));
    }
    fx->file_bytes = std::filesystem::file_size(path);
    fx->graph = vr::graph::MappedGraph::open(path);
    if (hub) {
      fx->queries[0] = {{0, 2}};  // start to end, across the hub
    } else {
      pick_queries(*fx, synthetic);
    }
    made[index] = std::move(fx);
  }
  return *made[index];
}

// Peak resident memory since the last reset, MB; the reset makes each benchmark's figure its own
// (file pages it touched included) rather than the graph generator's.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double workspace_mb(const vr::router::SearchWorkspace& ws) {
  using WS = vr::router::SearchWorkspace;
  double bytes = static_cast<double>(ws.nodes.size) * sizeof(WS::NodeSlots) +
                 static_cast<double>(ws.node_infos.size) * sizeof(WS::NodeInfo) +
                 static_cast<double>(ws.edge_states.size) * sizeof(WS::EdgeStateSlot) +
                 static_cast<double>(ws.triple_states.capacity()) * sizeof(WS::TripleState) +
                 static_cast<double>(ws.forward_queue.capacity() + ws.backward_queue.capacity()) *
                     sizeof(WS::QueueEntry) +
                 static_cast<double>(ws.edge_queue.capacity()) * sizeof(WS::EdgeQueueEntry) +
                 static_cast<double>(ws.triple_queue.capacity()) * sizeof(WS::TripleQueueEntry);
  return bytes / (1024.0 * 1024.0);
}

enum Mode { Bidirectional, TurnRestricted, Triples, PlainDijkstra };

struct QueryOutcome {
  bool found = false;
  double cost = 0.0;
  std::uint64_t explored = 0;
  std::size_t path_nodes = 0;
};

QueryOutcome run_query(Fixture& fx, Mode mode, bool ev, std::uint32_t s, std::uint32_t t,
                       vr::router::SearchWorkspace& ws,
                       const vr::profile::CarEdgePricer& car_pricer,
                       const vr::profile::EvEdgePricer& ev_pricer) {
  const auto& profile = ev ? fx.ev : fx.car;
  QueryOutcome out;
  if (mode == PlainDijkstra) {
    auto cost = [&](const vr::graph::EdgeView& e) -> double {
      if (e.access_class != 0) return -1.0;
      return ev ? ev_pricer.cost(e) : car_pricer.cost(e);
    };
    auto r = test_support::plain_dijkstra(fx.graph, s, t, cost);
    out = {r.found, r.cost, r.settled, r.nodes.size()};
    benchmark::DoNotOptimize(r);
    return out;
  }
  const vr::router::Islands islands{vr::router::private_island_from(fx.graph, s),
                                    vr::router::private_island_from(fx.graph, t)};
  vr::router::RouteOutcome r;
  if (mode == Bidirectional) {
    r = vr::router::find_route_bidirectional(fx.graph, s, t, profile, BUDGET, islands, ws);
  } else if (mode == TurnRestricted) {
    r = vr::router::find_route_turn_restricted(fx.graph, s, t, profile, BUDGET, std::nullopt,
                                               islands, ws);
  } else {
    r = vr::router::find_route_with_triples(fx.graph, s, t, profile, BUDGET, std::nullopt,
                                            islands, ws);
  }
  if (auto* ok = std::get_if<vr::router::RouteResult>(&r)) {
    out = {true, ok->cost, ok->explored, ok->nodes.size()};
  }
  benchmark::DoNotOptimize(r);
  return out;
}

void run(benchmark::State& state, std::size_t graph, Mode mode, bool ev, int band) {
  Fixture& fx = fixture(graph);
  vr::router::SearchWorkspace ws;
  std::uint64_t explored = 0;
  std::uint64_t queries = 0;
  std::uint64_t failures = 0;
  double seconds = 0.0;
  const auto car_pricer = vr::profile::CarEdgePricer::prepare(*fx.car.car());
  const auto ev_pricer = vr::profile::EvEdgePricer::prepare(*fx.ev.ev());
  reset_peak_rss();
  for (auto _ : state) {
    for (auto [s, t] : fx.queries[band]) {
      const auto t0 = std::chrono::steady_clock::now();
      const QueryOutcome r = run_query(fx, mode, ev, s, t, ws, car_pricer, ev_pricer);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Failed searches count their work too; the plain Dijkstra reports it either way.
      explored += r.explored;
      failures += !r.found;
      ++queries;
    }
  }
  if (queries == 0) {
    state.SkipWithError("no query of this length class on this graph");
    return;
  }
  state.counters["ms_per_query"] = 1000.0 * seconds / static_cast<double>(queries);
  state.counters["states_per_s"] = static_cast<double>(explored) / seconds;
  state.counters["states_per_query"] = static_cast<double>(explored) / static_cast<double>(queries);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["search_MB"] = workspace_mb(ws);
  // The same per node and per edge of the graph: what one search needs per unit of network.
  state.counters["search_B_node"] =
      workspace_mb(ws) * 1024.0 * 1024.0 / std::max(1.0, static_cast<double>(fx.graph.node_count()));
  state.counters["search_B_edge"] =
      workspace_mb(ws) * 1024.0 * 1024.0 / std::max(1.0, static_cast<double>(fx.graph.edge_count()));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["file_MB"] = static_cast<double>(fx.file_bytes) / (1024.0 * 1024.0);
}

void register_all() {
  for (std::size_t graph = 0; graph < sources().size(); ++graph) {
    // The hub graph has its one query in the first length class.
    const int bands = sources()[graph].label == "hub" ? 1 : 3;
    for (int band = 0; band < bands; ++band)
      for (int ev = 0; ev < 2; ++ev)
        for (int mode = 0; mode < 4; ++mode) {
          std::string name = sources()[graph].label + "/" + MODE_NAMES[mode] + "/" +
                             (ev ? "ev-default" : "car-fast") + "/" + BAND_NAMES[band];
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
            run(s, graph, static_cast<Mode>(mode), ev != 0, band);
          })->Unit(benchmark::kMillisecond)->Iterations(band == 2 ? 1 : 3);
        }
  }
}

// One line per query and mode: what a faster search must reproduce exactly.
void dump_results() {
  for (std::size_t graph = 0; graph < sources().size(); ++graph) {
    Fixture& fx = fixture(graph);
    vr::router::SearchWorkspace ws;
    const auto car_pricer = vr::profile::CarEdgePricer::prepare(*fx.car.car());
    const auto ev_pricer = vr::profile::EvEdgePricer::prepare(*fx.ev.ev());
    for (int band = 0; band < 3; ++band)
      for (auto [s, t] : fx.queries[band])
        for (int ev = 0; ev < 2; ++ev)
          for (int mode = 0; mode < 4; ++mode) {
            const QueryOutcome r =
                run_query(fx, static_cast<Mode>(mode), ev != 0, s, t, ws, car_pricer, ev_pricer);
            std::printf("%s %s %s %s %" PRIu32 "->%" PRIu32 " found=%d cost=%a explored=%" PRIu64
                        " nodes=%zu\n",
                        sources()[graph].label.c_str(), BAND_NAMES[band],
                        ev ? "ev-default" : "car-fast", MODE_NAMES[mode], s, t, r.found ? 1 : 0,
                        r.cost, r.explored, r.path_nodes);
            vr::util::flush_standard_output();
          }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("router_bench: ")) return 1;
  bool dump = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) {
      g_nodes = static_cast<std::uint32_t>(std::atol(argv[i] + 8));
    } else if (std::strncmp(argv[i], "--in-degree=", 12) == 0) {
      g_in_degree = static_cast<std::uint32_t>(std::atol(argv[i] + 12));
    } else if (std::strcmp(argv[i], "--dump-results") == 0) {
      dump = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_nodes > 0) sources().push_back({"synthetic", ""});
  if (g_in_degree > 0) sources().push_back({"hub", ""});
  if (const char* list = std::getenv("PATHORN_BENCH_GRAPHS")) {
    std::string text = list;
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      std::string path = text.substr(pos, comma - pos);
      // The label names the graph in the printed results.
      const std::string label =
          velorin_routing::util::printable_text(std::filesystem::path(path).stem().string());
      if (!path.empty()) sources().push_back({label, path});
      pos = comma + 1;
    }
  }
  // A graph file that cannot be opened or written is reported with its cause.
  return velorin_routing::util::exit_status_of("router_bench: ", [&] {
    if (dump) {
      dump_results();
      return velorin_routing::util::exit_status_after_output(0, "router_bench: ");
    }
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return velorin_routing::util::exit_status_after_output(0, "router_bench: ");
  });
}
