// `analyse` on a synthetic road network of about one million routing edges in the test cluster
// (tests/support/pg_cluster.sh): the time of each step and the peak memory.
//
//   analyse_bench [SIDE]      (default 500: a SIDE x SIDE grid of nodes, every street both ways)
//
// The grid is cut into five bands by leaving out the north-south streets between them, so the
// component search has several components. Its nodes, edges (with way, class, speed, country and
// toll columns filled as an import fills them), road segments (one per row and per column) and
// way nodes are generated inside the database.
//
// First the loaders are timed as `calculate` uses them (node and edge lists), then the analysis
// steps as the command runs them (the edges streamed into the adjacency, statistics,
// components). Then the whole analysis with both reports runs once more, and its peak resident
// memory above the resident size before it is reported per loaded edge. Peaks come from the
// kernel's high-water mark, reset before each measured stretch.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "database.h"
#include "support/pg_test_db.h"
#include "util/standard_streams.h"

namespace {

namespace analysis = pathorn::analysis;
namespace database = velorin_routing::database;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// VmRSS or VmHWM of this process, in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fill(const test_support::PgTestDatabase& db, int side) {
  const std::string n = std::to_string(side);
  // Node (r, c) has id r * side + c + 1 and lies at 35.8 + r * 0.001, 14.4 + c * 0.001.
  db.exec({
      "INSERT INTO nodes SELECT r * " + n +
          " + c + 1, 35.8 + r * 0.001, 14.4 + c * 0.001, "
          "ST_SetSRID(ST_MakePoint(14.4 + c * 0.001, 35.8 + r * 0.001), 4326) "
          "FROM generate_series(0, " +
          n + " - 1) r, generate_series(0, " + n + " - 1) c",
      // East-west streets (way id = row + 1) and north-south streets (way id = side + column + 1),
      // both directions; no north-south street crosses from row 99 to row 100, 199 to 200, ...
      "INSERT INTO routing_edges "
      "SELECT a, b, w, 90, 'residential', 50, false, 'asphalt', 'MT', NULL, NULL FROM ("
      "SELECT r * " +
          n + " + c + 1 AS a, r * " + n +
          " + c + 2 AS b, r + 1 AS w "
          "FROM generate_series(0, " +
          n + " - 1) r, generate_series(0, " + n +
          " - 2) c "
          "UNION ALL SELECT r * " +
          n + " + c + 2, r * " + n +
          " + c + 1, r + 1 "
          "FROM generate_series(0, " +
          n + " - 1) r, generate_series(0, " + n +
          " - 2) c "
          "UNION ALL SELECT r * " +
          n + " + c + 1, (r + 1) * " + n + " + c + 1, " + n +
          " + c + 1 "
          "FROM generate_series(0, " +
          n + " - 2) r, generate_series(0, " + n +
          " - 1) c "
          "WHERE r % 100 <> 99 "
          "UNION ALL SELECT (r + 1) * " +
          n + " + c + 1, r * " + n + " + c + 1, " + n +
          " + c + 1 "
          "FROM generate_series(0, " +
          n + " - 2) r, generate_series(0, " + n +
          " - 1) c "
          "WHERE r % 100 <> 99) e",
      "INSERT INTO road_segments SELECT r + 1, ST_SetSRID(ST_MakeLine(ST_MakePoint(14.4, 35.8 + r "
      "* 0.001), ST_MakePoint(14.4 + (" +
          n +
          " - 1) * 0.001, 35.8 + r * 0.001)), 4326) "
          "FROM generate_series(0, " +
          n +
          " - 1) r "
          "UNION ALL SELECT " +
          n +
          " + c + 1, ST_SetSRID(ST_MakeLine(ST_MakePoint(14.4 + c * 0.001, "
          "35.8), ST_MakePoint(14.4 + c * 0.001, 35.8 + (" +
          n +
          " - 1) * 0.001)), 4326) "
          "FROM generate_series(0, " +
          n + " - 1) c",
      "INSERT INTO way_nodes SELECT r + 1, r * " + n +
          " + c + 1 "
          "FROM generate_series(0, " +
          n + " - 1) r, generate_series(0, " + n +
          " - 1) c "
          "UNION ALL SELECT " +
          n + " + c + 1, r * " + n +
          " + c + 1 "
          "FROM generate_series(0, " +
          n + " - 1) r, generate_series(0, " + n + " - 1) c",
      "ANALYZE nodes, routing_edges, road_segments, way_nodes",
  });
}

// Fills a fresh test database with a side x side grid and prints the measurements.
int bench(int side, const test_support::PgTestSettings& settings) {
  test_support::PgTestDatabase db(settings);
  const Clock::time_point t_fill = Clock::now();
  fill(db, side);
  std::printf("network: %d x %d grid, generated in %.0f ms\n", side, side, ms_since(t_fill));

  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / fmt::format("analyse-bench-{}.json", ::getpid());
  // The one connection, its reads in one transaction with the settings, as the command has them.
  database::Client client = database::connect(db.connection());
  database::ReadTransaction reads(client, db.connection());

  // The node and edge lists, as the loaders return them.
  const std::uint64_t rss_before = status_bytes("VmRSS");
  reset_peak();
  Clock::time_point t = Clock::now();
  const auto nodes = database::load_nodes(client, std::nullopt);
  const double nodes_ms = ms_since(t);
  t = Clock::now();
  auto edges = database::load_edges(client, std::nullopt);
  const double edges_ms = ms_since(t);
  const std::uint64_t load_peak = status_bytes("VmHWM") - rss_before;
  const std::uint64_t loaded = status_bytes("VmRSS") - rss_before;
  const std::size_t edge_count = edges.size();
  const std::size_t node_count = nodes.size();
  std::vector<database::EdgeData>().swap(edges);

  // Step by step, as analyze_graph runs them: the edges streamed into the adjacency.
  reset_peak();
  const std::uint64_t rss_nodes = status_bytes("VmRSS");
  t = Clock::now();
  analysis::AnalysisGraphBuilder builder(nodes);
  database::each_edge(
      client, std::nullopt, [&] { builder = analysis::AnalysisGraphBuilder(nodes); },
      [&](database::EdgeData&& e) { builder.add_edge(e.from_node, e.to_node); });
  const double stream_ms = ms_since(t);
  t = Clock::now();
  auto graph = std::move(builder).finish();
  const double adjacency_ms = ms_since(t);
  t = Clock::now();
  analysis::AnalysisResult result;
  result.graph_stats = analysis::calculate_graph_statistics(graph, nodes);
  const double statistics_ms = ms_since(t);
  t = Clock::now();
  result.components = analysis::find_connected_components(graph);
  const double components_ms = ms_since(t);
  const std::uint64_t compute_peak = status_bytes("VmHWM") - rss_nodes;
  t = Clock::now();
  result.way_stats = database::load_way_statistics(client, std::nullopt);
  result.oneway_stats = database::load_oneway_statistics(client, std::nullopt);
  result.intersection_count = database::count_intersection_nodes(client, std::nullopt);
  const double db_stats_ms = ms_since(t);
  t = Clock::now();
  const std::string text = analysis::results_text(result);
  analysis::save_results_to_file(result, report.string());
  const double report_ms = ms_since(t);
  const auto report_bytes = std::filesystem::file_size(report);
  graph = analysis::AnalysisGraph{};

  const double computations_ms = adjacency_ms + statistics_ms + components_ms;
  std::printf("loaded: %zu nodes, %zu edges, %zu components\n", node_count, edge_count,
              result.components.size());
  std::printf("load                  %8.1f ms  (nodes %.1f, edges %.1f)\n", nodes_ms + edges_ms,
              nodes_ms, edges_ms);
  std::printf("edges streamed        %8.1f ms  (read and reduced to their ends)\n", stream_ms);
  std::printf("adjacency             %8.1f ms\n", adjacency_ms);
  std::printf("statistics            %8.1f ms\n", statistics_ms);
  std::printf("components            %8.1f ms\n", components_ms);
  std::printf("  computations        %8.1f ms  (%.0f%% of the load)\n", computations_ms,
              100.0 * computations_ms / (nodes_ms + edges_ms));
  std::printf("database statistics   %8.1f ms\n", db_stats_ms);
  std::printf("report writing        %8.1f ms  (console text and %.1f MB of JSON)\n", report_ms,
              report_bytes / 1e6);
  std::printf("memory: load peak %.1f MB (%.0f B/edge), lists held %.1f MB (%.0f B/edge)\n",
              load_peak / 1e6, double(load_peak) / edge_count, loaded / 1e6,
              double(loaded) / edge_count);
  std::printf(
      "memory: streamed edges and computations' peak above the node list %.1f MB (%.0f B/edge)\n",
      compute_peak / 1e6, double(compute_peak) / edge_count);

  // The analysis as a whole, as the command runs it (the console report built, not printed).
  const std::uint64_t rss_flow = status_bytes("VmRSS");
  reset_peak();
  t = Clock::now();
  {
    const analysis::AnalysisResult whole = analysis::analyze_graph(client, std::nullopt, {});
    const std::string console = analysis::results_text(whole);
    analysis::save_results_to_file(whole, report.string());
  }
  const double flow_ms = ms_since(t);
  const std::uint64_t flow_peak = status_bytes("VmHWM") - rss_flow;
  std::filesystem::remove(report);
  std::printf("whole analysis: %.1f ms, peak %.1f MB above the start (%.0f B per loaded edge)\n",
              flow_ms, flow_peak / 1e6, double(flow_peak) / edge_count);
  return velorin_routing::util::exit_status_after_output(0, "analyse_bench: ");
}

}  // namespace

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("analyse_bench: ")) return 1;
  const int side = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto settings = test_support::pg_test_settings();
  if (!settings || side < 2) {
    std::fputs("analyse_bench: start the test cluster first (tests/support/pg_cluster.sh)\n",
               stderr);
    return 1;
  }
  // A database or a report file that fails is reported with its cause.
  return velorin_routing::util::exit_status_of("analyse_bench: ",
                                               [&] { return bench(side, *settings); });
}
