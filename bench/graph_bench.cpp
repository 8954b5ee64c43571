// Graph file: opening with embedded blocks (version 7) against opening that builds the reverse
// adjacency and the main component (version 2), grid queries per call, and the memory of both
// opens. The networks are synthetic road-like graphs written by the test writer.
//
//   graph_bench [benchmark options]
//
// The memory figures come from a fresh process per open (this program run with
// --measure-open FILE), so the writer's own allocations do not count. The peak resident growth
// includes the file pages the open touched (page cache, shared and clean, possibly in large
// folios); the anonymous growth is what the open allocated.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "graph.h"
#include "support/graph_writer.h"
#include "util/standard_streams.h"

namespace {

namespace fs = std::filesystem;
using velorin_routing::graph::MappedGraph;

constexpr std::uint64_t kSeed = 20240611;
std::string g_self;  // this program, for the memory measurement

// Generated once per (nodes, version) and removed at exit.
class Files {
 public:
  ~Files() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& get(std::uint32_t nodes, std::uint32_t version) {
    auto& path = paths_[{nodes, version}];
    if (path.empty()) {
      if (dir_.empty()) {
        dir_ = fs::temp_directory_path() / ("pathorn-graph-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
      }
      path =
          (dir_ / ("g" + std::to_string(nodes) + "-v" + std::to_string(version) + ".bin")).string();
      test_support::write_synthetic_graph(path, nodes, kSeed, version);
    }
    return path;
  }

 private:
  fs::path dir_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> paths_;
};

Files& files() {
  static Files f;
  return f;
}

void BM_Open(benchmark::State& state) {
  const auto nodes = static_cast<std::uint32_t>(state.range(0));
  const auto version = static_cast<std::uint32_t>(state.range(1));
  const std::string& path = files().get(nodes, version);
  for (auto _ : state) {
    MappedGraph g = MappedGraph::open(path);
    benchmark::DoNotOptimize(g.node_count());
  }
  state.counters["nodes"] = nodes;
  state.SetLabel(version >= 5 ? "embedded RCSR+MCCM" : "builds reverse adjacency + main SCC");
}
BENCHMARK(BM_Open)->ArgsProduct({{100'000, 1'000'000}, {7, 2}})->Unit(benchmark::kMicrosecond);

// Query points spread over the network's area (48.1-49.2 N, 11.5-13.1 E for a million nodes).
struct Queries {
  std::vector<std::pair<double, double>> points;
  explicit Queries(const MappedGraph& g) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4096; ++i) {
      const auto v = static_cast<std::uint32_t>(rng() % g.node_count());
      auto [lat, lon] = g.node_lat_lon(v);
      // Up to ~300 m off a junction, as typed-in coordinates are.
      const double dlat = (static_cast<double>(rng() % 2001) - 1000.0) * 0.0000027;
      const double dlon = (static_cast<double>(rng() % 2001) - 1000.0) * 0.000004;
      points.emplace_back(lat + dlat, lon + dlon);
    }
  }
};

struct Loaded {
  MappedGraph graph;
  std::unique_ptr<Queries> queries;
};

Loaded& loaded() {
  static Loaded l = [] {
    Loaded x;
    x.graph = MappedGraph::open(files().get(1'000'000, 7));
    x.queries = std::make_unique<Queries>(x.graph);
    return x;
  }();
  return l;
}

void BM_FindNearest(benchmark::State& state) {
  const MappedGraph& g = loaded().graph;
  const auto& points = loaded().queries->points;
  const double radius = static_cast<double>(state.range(0));
  const auto routable = [&](std::uint32_t v) { return g.is_routable_node(v); };
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto [lat, lon] = points[i++ % points.size()];
    auto r = g.find_nearest(routable, lat, lon, radius);
    found += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hit_rate"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindNearest)->Arg(2000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_FindWithin(benchmark::State& state) {
  const MappedGraph& g = loaded().graph;
  const auto& points = loaded().queries->points;
  const double radius = static_cast<double>(state.range(0));
  const auto routable = [&](std::uint32_t v) { return g.is_routable_node(v); };
  std::size_t i = 0, results = 0;
  for (auto _ : state) {
    const auto [lat, lon] = points[i++ % points.size()];
    auto r = g.find_within(routable, lat, lon, radius);
    results += r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes_per_query"] =
      static_cast<double>(results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindWithin)->Arg(500)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Memory of one open, measured in a fresh process.

long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int measure_open(const std::string& path) {
  const long hwm = status_kb("VmHWM:"), anon = status_kb("RssAnon:");
  MappedGraph g = MappedGraph::open(path);
  const long hwm_after = status_kb("VmHWM:"), anon_after = status_kb("RssAnon:");
  const std::size_t heap = g.reverse.owned_rows.size() + g.reverse.owned_entries.size() +
                           g.main_component.owned_flags.size() +
                           g.restriction_pairs.size() * sizeof(g.restriction_pairs[0]) +
                           g.restriction_triples.size() * sizeof(g.restriction_triples[0]);
  std::printf("%ld %ld %zu\n", hwm_after - hwm, anon_after - anon, heap);
  return 0;
}

void BM_OpenMemory(benchmark::State& state) {
  const auto version = static_cast<std::uint32_t>(state.range(0));
  const std::string& path = files().get(1'000'000, version);
  double peak_mb = 0, anon_mb = 0, heap_mb = 0;
  for (auto _ : state) {
    const std::string cmd = "'" + g_self + "' --measure-open '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    long peak_kb = 0, anon_kb = 0;
    std::size_t heap = 0;
    if (!p || std::fscanf(p, "%ld %ld %zu", &peak_kb, &anon_kb, &heap) != 3) {
      state.SkipWithError("measurement failed");
      if (p) ::pclose(p);
      return;
    }
    ::pclose(p);
    peak_mb = static_cast<double>(peak_kb) / 1024.0;
    anon_mb = static_cast<double>(anon_kb) / 1024.0;
    heap_mb = static_cast<double>(heap) / 1048576.0;
  }
  state.counters["peak_rss_growth_MB"] = peak_mb;
  state.counters["anon_rss_growth_MB"] = anon_mb;
  state.counters["owned_heap_MB"] = heap_mb;
  state.SetLabel(version >= 5 ? "v7, embedded blocks" : "v2, builds both");
}
BENCHMARK(BM_OpenMemory)->Arg(7)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("graph_bench: ")) return 1;
  // A graph file that cannot be opened or written is reported with its cause.
  return velorin_routing::util::exit_status_of("graph_bench: ", [&] {
    if (argc == 3 && std::string(argv[1]) == "--measure-open") {
      return velorin_routing::util::exit_status_after_output(measure_open(argv[2]),
                                                             "graph_bench: ");
    }
    g_self = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return velorin_routing::util::exit_status_after_output(0, "graph_bench: ");
  });
}
