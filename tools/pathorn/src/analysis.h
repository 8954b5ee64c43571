#pragma once
// Connectivity analysis of the database's road network (`pathorn analyse`): the undirected
// adjacency of the loaded nodes and edges, degree statistics, connected components, where the
// navigation file's start and end fall among them, and the console and JSON reports.
//
// Log target: `pathorn::analysis` for the analysis steps, `pathorn` for the command's own steps.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "database.h"
#include "records.h"

namespace pathorn::analysis {

// ---- Adjacency, degree statistics and components ----

// The undirected adjacency of a node and an edge list, on dense node indices. Index i stands for
// node id `ids[i]`: first the ids of the node list in the order of their first listing, then ids
// that occur only in edges, in the order in which the edge list first names them. Each edge adds
// its `to_node` to the list of its `from_node` and then its `from_node` to the list of its
// `to_node`, every occurrence kept: two edges between a pair (one per direction) list each end
// twice, a self-loop lists its node twice in its own list. A node's degree is the length of its
// list.
struct AnalysisGraph {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> offsets;     // ids.size() + 1 entries into `neighbours`
  std::vector<std::uint32_t> neighbours;  // 2 per edge, each node's run in edge-list order
  std::uint32_t listed = 0;               // indices below this come from the node list
  // For each extra listing of an id already listed (a node list naming an id twice or more),
  // the index of that id, in list order.
  std::vector<std::uint32_t> repeated_listings;

  std::size_t node_count() const { return ids.size(); }
  std::uint64_t degree(std::uint32_t node) const { return offsets[node + 1] - offsets[node]; }
  std::span<const std::uint32_t> neighbours_of(std::uint32_t node) const {
    return {neighbours.data() + offsets[node], neighbours.data() + offsets[node + 1]};
  }
};

struct GraphStatistics {
  std::uint64_t total_nodes = 0;  // entries of the node list, repeats included
  std::uint64_t total_edges = 0;
  double avg_node_degree = 0.0;      // 2 * total_edges / total_nodes; 0 for an empty node list
  std::uint64_t isolated_nodes = 0;  // node-list entries whose id occurs in no edge
  std::uint64_t dead_ends = 0;       // degree exactly 1
  std::uint64_t highly_connected_nodes = 0;  // degree above 4
  // Degree -> number of nodes; degree 0 counts the isolated node-list entries.
  std::map<std::uint64_t, std::uint64_t> degree_distribution;
};

struct Component {
  std::uint64_t id = 0;  // order of discovery, from 0
  std::uint64_t size = 0;
  std::vector<std::int64_t> node_ids;  // in the order of the breadth-first search
};

// Throws util::Error when the lists are too large for 32-bit node indices (never for lists a
// database statement returns).
AnalysisGraph build_analysis_graph(std::span<const velorin_routing::database::NodeData> nodes,
                                   std::span<const velorin_routing::database::EdgeData> edges);

// The same adjacency built from the node list and then the edges one at a time, each reduced to
// the indices of its ends as it comes: the edge records need not be held all at once. `finish`
// leaves the builder empty. Throws like `build_analysis_graph` once the edges are too many.
class AnalysisGraphBuilder {
 public:
  explicit AnalysisGraphBuilder(std::span<const velorin_routing::database::NodeData> nodes,
                                std::size_t expected_edges = 0);
  AnalysisGraphBuilder(AnalysisGraphBuilder&&) noexcept = default;
  AnalysisGraphBuilder& operator=(AnalysisGraphBuilder&&) noexcept;
  ~AnalysisGraphBuilder();

  void add_edge(std::int64_t from_node, std::int64_t to_node);
  std::uint64_t edge_count() const;
  AnalysisGraph finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ids that occur in edges but not in the node list take part in the degree counts but not in
// `total_nodes` or `isolated_nodes`. Degrees are read from the adjacency, which counts every edge
// once at each end exactly as the edge list does; `total_edges` is half the adjacency's entries.
GraphStatistics calculate_graph_statistics(
    const AnalysisGraph& graph, std::span<const velorin_routing::database::NodeData> nodes);

// Breadth-first searches started from the node list in order (an id met before starts nothing);
// ids outside the node list are reached through their neighbours but start no component of their
// own. Largest first; equal sizes keep their order of discovery.
std::vector<Component> find_connected_components(const AnalysisGraph& graph);

// ---- The analyse command ----

struct Point {
  double lat = 0.0;  // degrees
  double lon = 0.0;
};

struct RoutePoints {
  Point start;
  Point end;
};

struct CoordinateAnalysis {
  // Positions in the size-sorted component list (0 is the largest), not component ids.
  std::optional<std::uint64_t> start_component_id;
  std::optional<std::uint64_t> end_component_id;
  bool same_component = false;
  std::uint64_t start_node_count = 0;  // routable nodes within 30 m, at most 20
  std::uint64_t end_node_count = 0;
};

struct AnalysisResult {
  GraphStatistics graph_stats;
  std::vector<Component> components;  // largest first
  velorin_routing::database::WayStatistics way_stats;
  velorin_routing::database::OneWayStatistics oneway_stats;
  std::uint64_t intersection_count = 0;
  std::optional<CoordinateAnalysis> coordinate_analysis;
};

inline constexpr double COORDINATE_CHECK_RADIUS_M = 30.0;

// Which components hold the nodes near each point: the components are scanned once for the few
// ids found near the points. Throws the database error of a failed query.
CoordinateAnalysis analyze_coordinates(
    velorin_routing::database::Client& client, const RoutePoints& points,
    const std::optional<velorin_routing::database::BoundingBox>& box,
    std::span<const Component> components);

// Loads, computes and queries everything of the report, one statement after the other on
// `client`. A failed coordinate check leaves `coordinate_analysis` absent without an error.
AnalysisResult analyze_graph(velorin_routing::database::Client& client,
                             const std::optional<velorin_routing::database::BoundingBox>& box,
                             const std::optional<RoutePoints>& points);

// The body of `pathorn analyse`.
void run_analyse(const cli::Analyse& options);

// ---- Reports ----

// Digits grouped by commas in threes from the right: 1234567 -> "1,234,567".
std::string format_number(std::uint64_t value);

// The console report as text, and printed to standard output.
std::string results_text(const AnalysisResult& result);
void display_results(const AnalysisResult& result);

// Writes the JSON report to `path` (created or replaced), streamed through one buffer. Throws
// util::Error "Failed to create output file: {path}" or "Failed to write to file: {path}" over
// the system's error; a file created before a failed write keeps what was written.
void save_results_to_file(const AnalysisResult& result, const std::string& path);

}  // namespace pathorn::analysis
