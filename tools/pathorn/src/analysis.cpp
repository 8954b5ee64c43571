/*
 * Loads the road network from the database, turns it into a compact undirected adjacency graph and
 * reports its degree statistics, connected components and whether the configured start and end
 * points share a component, as text and as a JSON file. `run_analyse` reads the configuration,
 * optionally derives a bounding box from the route's two points, and runs `analyze_graph` inside
 * one read transaction. `analyze_graph` streams edge rows into an `AnalysisGraphBuilder`, which
 * maps node ids to dense indices through `IdIndex` and records only edge ends. `finish()` then
 * lays the adjacency out as offsets plus neighbour lists. Statistics and components are computed
 * from that graph, which is released before the remaining database counts are loaded.
 * `results_text` and `write_report` render the finished `AnalysisResult`.
 */
#include "analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands.h"
#include "config.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/replace_file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace pathorn::analysis {

namespace log = velorin_routing::log;
namespace config = velorin_routing::config;
namespace database = velorin_routing::database;
namespace util = velorin_routing::util;
using database::EdgeData;
using database::NodeData;

namespace {

// Log target of the analysis steps; `kCommandTarget` below is used for the command's own messages.
constexpr std::string_view kTarget = "pathorn::analysis";
constexpr std::string_view kCommandTarget = "pathorn";

// Marks an empty slot in `IdIndex`, so no dense index may ever equal it; `check_size` keeps every
// index and offset below it.
constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

// Node id -> dense index, built once. Open addressing with linear probing over two flat arrays
// (12 bytes a slot, at most half full): a whole region's ids without one allocation per node.
class IdIndex {
 public:
  // The capacity is the smallest power of two that is at least 16 and at least twice `expected`.
  // For 100 expected ids it doubles 16, 32, 64, 128 and stops at 256. A power of two lets `mask_`
  // replace a modulo.
  explicit IdIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    // Keys are meaningful only where `values_` is not `kNoIndex`; the zero keys of empty slots are
    // never compared.
    keys_.resize(capacity);
    values_.assign(capacity, kNoIndex);
    mask_ = capacity - 1;
  }

  // The index of `id`, or `next` (then recorded) when the id is new.
  std::uint32_t find_or_insert(std::int64_t id, std::uint32_t next) {
    // The load check runs before the lookup, so even a hit on an existing id can double the table.
    // With 16 slots and 8 used, (8+1)*2 = 18 > 16 grows it to 32. The table therefore stays at
    // most half full.
    if ((size_ + 1) * 2 > keys_.size()) grow();
    std::size_t slot = home(id);
    // Because at least one slot is always empty, the probe always reaches an empty slot and the
    // loop ends.
    while (values_[slot] != kNoIndex) {
      if (keys_[slot] == id) return values_[slot];
      slot = (slot + 1) & mask_;
    }
    keys_[slot] = id;
    values_[slot] = next;
    ++size_;
    return next;
  }

 private:
  // splitmix64's finaliser: OpenStreetMap ids are dense runs, which plain masking would cluster.
  std::size_t home(std::int64_t id) const {
    std::uint64_t x = static_cast<std::uint64_t>(id);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // Masking the mixed hash keeps the slot inside the power-of-two table.
    return static_cast<std::size_t>(x) & mask_;
  }

  // Doubles the table and re-inserts each occupied slot under the new mask. Stored keys are
  // already distinct, so no key comparison is needed, and `size_` stays unchanged.
  void grow() {
    std::vector<std::int64_t> keys = std::move(keys_);
    std::vector<std::uint32_t> values = std::move(values_);
    keys_.assign(keys.size() * 2, 0);
    values_.assign(keys.size() * 2, kNoIndex);
    mask_ = keys_.size() - 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (values[i] == kNoIndex) continue;
      std::size_t slot = home(keys[i]);
      while (values_[slot] != kNoIndex) slot = (slot + 1) & mask_;
      keys_[slot] = keys[i];
      values_[slot] = values[i];
    }
  }

  std::vector<std::int64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t mask_ = 0;
  // Number of occupied slots, used only for the load check.
  std::size_t size_ = 0;
};

// A zero base yields 0 instead of dividing by zero; percent(1, 4) is 25.
double percent(std::uint64_t value, std::uint64_t base) {
  if (base == 0) return 0.0;
  return static_cast<double>(value) / static_cast<double>(base) * 100.0;
}

// Counts from the database are never negative; a negative one would print as 0.
std::uint64_t count(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The percentage as text with one decimal place, as the reports print it.
std::string pct(std::uint64_t value, std::uint64_t base) {
  return util::fmt_fixed(percent(value, base), 1);
}

}  // namespace

// ---- Adjacency, degree statistics and components ----

namespace {

// Every index and every adjacency offset must fit 32 bits; a statement's rows always do.
void check_size(std::uint64_t nodes, std::uint64_t edges) {
  // Dense ids number at most the listed nodes plus two per edge, and the adjacency holds two
  // entries per edge. Keeping `nodes + 2 * edges` below `kNoIndex` therefore keeps every index and
  // every offset representable and distinct from the empty marker.
  if (nodes + 2 * edges >= kNoIndex) {
    util::fail("Too many nodes and edges to analyse: {} nodes, {} edges", nodes, edges);
  }
}

}  // namespace

// Everything the builder accumulates; `finish()` turns `ends` and `counts` into the graph's
// offsets and neighbours.
struct AnalysisGraphBuilder::State {
  explicit State(std::size_t expected_nodes) : index(expected_nodes) {}

  // Ids first seen in an edge are appended after the listed nodes, so their indices are at least
  // `graph.listed`. Each call adds one to the node's list length, so a self-loop counts twice.
  std::uint32_t index_of(std::int64_t id) {
    const auto next = static_cast<std::uint32_t>(graph.ids.size());
    const std::uint32_t i = index.find_or_insert(id, next);
    if (i == next) {
      graph.ids.push_back(id);
      counts.push_back(0);
    }
    ++counts[i];
    return i;
  }

  AnalysisGraph graph;
  IdIndex index;
  // Listings including repeats, the node figure `check_size` uses.
  std::uint64_t node_entries = 0;
  // Two per edge, the indices of its ends in edge order; with `counts` (list lengths) all that
  // the adjacency needs of an edge.
  std::vector<std::uint32_t> ends;
  std::vector<std::uint32_t> counts;
};

// Listed nodes get indices in listing order. A repeated listing keeps the first index and is
// recorded in `repeated_listings`, so the statistics can still count every listing.
AnalysisGraphBuilder::AnalysisGraphBuilder(std::span<const NodeData> nodes,
                                           std::size_t expected_edges)
    : state_(std::make_unique<State>(nodes.size())) {
  AnalysisGraph& g = state_->graph;
  state_->node_entries = nodes.size();
  state_->ends.reserve(2 * expected_edges);
  g.ids.reserve(nodes.size());
  for (const NodeData& n : nodes) {
    const auto next = static_cast<std::uint32_t>(g.ids.size());
    const std::uint32_t i = state_->index.find_or_insert(n.id, next);
    if (i == next) {
      g.ids.push_back(n.id);
    } else {
      g.repeated_listings.push_back(i);
    }
  }
  // Indices below `listed` are the listed nodes; edge-only ids follow them.
  g.listed = static_cast<std::uint32_t>(g.ids.size());
  state_->counts.assign(g.ids.size(), 0);
}

AnalysisGraphBuilder& AnalysisGraphBuilder::operator=(AnalysisGraphBuilder&&) noexcept = default;
AnalysisGraphBuilder::~AnalysisGraphBuilder() = default;

void AnalysisGraphBuilder::add_edge(std::int64_t from_node, std::int64_t to_node) {
  // The size check runs before anything is appended, so a failing edge leaves the builder
  // unchanged.
  check_size(state_->node_entries, edge_count() + 1);
  state_->ends.push_back(state_->index_of(from_node));
  state_->ends.push_back(state_->index_of(to_node));
}

std::uint64_t AnalysisGraphBuilder::edge_count() const { return state_->ends.size() / 2; }

// Rvalue-qualified: the state is moved out, and the builder holds none afterwards.
AnalysisGraph AnalysisGraphBuilder::finish() && {
  // The lists are filled in edge order, so each node's run keeps the order in which the edges
  // name it.
  const std::unique_ptr<State> state = std::move(state_);
  AnalysisGraph& g = state->graph;
  const std::vector<std::uint32_t>& ends = state->ends;
  std::vector<std::uint32_t>& counts = state->counts;
  // Frees the hash table before the neighbour array is allocated, lowering peak memory;
  // `IdIndex(0)` keeps only 16 slots.
  state->index = IdIndex(0);
  g.offsets.assign(g.ids.size() + 1, 0);
  // Prefix sums of the list lengths: counts {2, 1, 3} give offsets {0, 2, 3, 6}.
  for (std::size_t i = 0; i < counts.size(); ++i) g.offsets[i + 1] = g.offsets[i] + counts[i];
  std::vector<std::uint32_t>& fill = counts;  // reused as each list's write position
  // Each `fill[i]` starts at `offsets[i]`. After the edge loop it equals `offsets[i + 1]`, since
  // every counted entry is written once.
  std::copy(g.offsets.begin(), g.offsets.end() - 1, fill.begin());
  g.neighbours.resize(ends.size());
  // Every edge enters both ends' lists, which makes the graph undirected. A self-loop puts its
  // node into its own list twice, matching its count of two.
  for (std::size_t e = 0; e < ends.size(); e += 2) {
    const std::uint32_t from = ends[e];
    const std::uint32_t to = ends[e + 1];
    g.neighbours[fill[from]++] = to;
    g.neighbours[fill[to]++] = from;
  }
  // Moves the graph out of the state, which is destroyed on return.
  return std::move(g);
}

// The whole-span form: the single size check fails before any index is built.
AnalysisGraph build_analysis_graph(std::span<const NodeData> nodes,
                                   std::span<const EdgeData> edges) {
  check_size(nodes.size(), edges.size());
  AnalysisGraphBuilder builder(nodes, edges.size());
  for (const EdgeData& e : edges) builder.add_edge(e.from_node, e.to_node);
  return std::move(builder).finish();
}

// `total_nodes` counts listings, repeats included, while degrees come from the graph. Four listed
// nodes and three edges give an average degree of 2*3/4 = 1.5. Edge-only ids add degree but not
// nodes.
GraphStatistics calculate_graph_statistics(const AnalysisGraph& graph,
                                           std::span<const NodeData> nodes) {
  GraphStatistics s;
  s.total_nodes = nodes.size();
  s.total_edges = graph.neighbours.size() / 2;
  if (s.total_nodes > 0) {
    s.avg_node_degree = static_cast<double>(2 * s.total_edges) / static_cast<double>(s.total_nodes);
  }
  // A histogram by degree first: a handful of distinct degrees, but one count per node.
  std::vector<std::uint64_t> histogram;
  const auto add = [&](std::uint64_t degree, std::uint64_t n) {
    if (degree >= histogram.size()) histogram.resize(degree + 1, 0);
    histogram[degree] += n;
  };
  // Runs over edge-only ids too; they always have degree of at least 1, so only listed nodes reach
  // the isolated branch.
  for (std::uint32_t i = 0; i < graph.node_count(); ++i) {
    const std::uint64_t d = graph.degree(i);
    if (d == 0) {
      // Only listed nodes can have no edge; each listing counts.
      ++s.isolated_nodes;
      continue;
    }
    add(d, 1);
    if (d == 1) ++s.dead_ends;
    if (d > 4) ++s.highly_connected_nodes;
  }
  // A repeated listing of an isolated node is counted again, keeping `isolated_nodes` on the same
  // base as `total_nodes` for the percentages.
  for (const std::uint32_t i : graph.repeated_listings) {
    if (graph.degree(i) == 0) ++s.isolated_nodes;
  }
  // Isolated nodes enter the histogram once, as a single bucket of degree 0.
  if (s.isolated_nodes > 0) add(0, s.isolated_nodes);
  // Only degrees that occur are stored.
  for (std::size_t d = 0; d < histogram.size(); ++d) {
    if (histogram[d] > 0) s.degree_distribution.emplace(d, histogram[d]);
  }
  return s;
}

// A breadth-first search from each unvisited listed node. A component made only of ids that appear
// in edges but not in the node list is never started and is not reported.
std::vector<Component> find_connected_components(const AnalysisGraph& graph) {
  std::vector<Component> components;
  std::vector<bool> visited(graph.node_count(), false);
  // One queue for all searches: each component is the run of it that its search appended.
  std::vector<std::uint32_t> queue;
  queue.reserve(graph.node_count());
  for (std::uint32_t startnode = 0; startnode < graph.listed; ++startnode) {
    if (visited[startnode]) continue;
    const std::size_t begin = queue.size();
    visited[startnode] = true;
    queue.push_back(startnode);
    // `queue` grows while it is scanned; the run from `begin` is this component in breadth-first
    // order from `startnode`.
    for (std::size_t head = begin; head < queue.size(); ++head) {
      for (const std::uint32_t next : graph.neighbours_of(queue[head])) {
        if (visited[next]) continue;
        visited[next] = true;
        queue.push_back(next);
      }
    }
    Component c;
    // `id` is the discovery order; after the sort it no longer matches the component's position.
    c.id = components.size();
    c.size = queue.size() - begin;
    c.node_ids.reserve(c.size);
    for (std::size_t k = begin; k < queue.size(); ++k) c.node_ids.push_back(graph.ids[queue[k]]);
    components.push_back(std::move(c));
  }
  // Largest first; the stable sort keeps discovery order among components of equal size.
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& a, const Component& b) { return a.size > b.size; });
  return components;
}

// ---- The analyse command ----

namespace {

// All routable nodes within `COORDINATE_CHECK_RADIUS_M` of the point, limited to the box when one
// is given.
std::vector<NodeData> routable_nodes_near(database::Client& client, const Point& point,
                                          const std::optional<database::BoundingBox>& box) {
  return database::find_routable_nodes_near(client, point.lat, point.lon, COORDINATE_CHECK_RADIUS_M,
                                            box);
}

// The coordinate check on the nodes found near the start and near the end.
CoordinateAnalysis locate_points(const std::vector<NodeData>& near_start,
                                 const std::vector<NodeData>& near_end,
                                 std::span<const Component> components) {
  // Each component is found by one pass over every node id; the sorted list makes the smallest
  // position in a set also its largest component (ties go to the smaller position).
  const auto holds = [](const std::vector<NodeData>& near, std::int64_t id) {
    return std::any_of(near.begin(), near.end(), [id](const NodeData& n) { return n.id == id; });
  };
  CoordinateAnalysis a;
  a.start_node_count = near_start.size();
  a.end_node_count = near_end.size();
  for (std::size_t pos = 0; pos < components.size(); ++pos) {
    bool has_start = false;
    bool has_end = false;
    // With both lists empty no component can match, so the scan of every node id is skipped.
    if (!near_start.empty() || !near_end.empty()) {
      for (const std::int64_t id : components[pos].node_ids) {
        // Once a side is found, the short-circuit stops searching that list for the rest of the
        // component.
        has_start = has_start || holds(near_start, id);
        has_end = has_end || holds(near_end, id);
      }
    }
    if (has_start && !a.start_component_id) a.start_component_id = pos;
    if (has_end && !a.end_component_id) a.end_component_id = pos;
    // True only when one single component holds a node near each point.
    if (has_start && has_end) a.same_component = true;
  }
  return a;
}

}  // namespace

// Two nearby-node queries, then a match against the components already found; `components` must be
// sorted largest first.
CoordinateAnalysis analyze_coordinates(database::Client& client, const RoutePoints& points,
                                       const std::optional<database::BoundingBox>& box,
                                       std::span<const Component> components) {
  const std::vector<NodeData> near_start = routable_nodes_near(client, points.start, box);
  const std::vector<NodeData> near_end = routable_nodes_near(client, points.end, box);
  return locate_points(near_start, near_end, components);
}

AnalysisResult analyze_graph(database::Client& client,
                             const std::optional<database::BoundingBox>& box,
                             const std::optional<RoutePoints>& points) {
  log::info(kTarget, "Starting graph analysis...");
  log::info(kTarget, "Loading nodes and edges from database...");
  // Nodes are loaded whole, because the builder takes them as its listed nodes before any edge
  // arrives.
  const std::vector<NodeData> nodes = database::load_nodes(client, box);
  // Of an edge the analysis needs only its ends: each row is reduced to their indices as it
  // arrives, so the edge records (well over a hundred bytes each) are never held all at once.
  AnalysisGraphBuilder builder(nodes);
  // When `each_edge` calls the first callback, a fresh builder over the same nodes replaces the
  // current one, dropping every edge added so far.
  database::each_edge(
      client, box, [&] { builder = AnalysisGraphBuilder(nodes); },
      [&](EdgeData&& e) { builder.add_edge(e.from_node, e.to_node); });
  // Both emptiness checks run only after the edge stream has finished.
  if (nodes.empty()) {
    util::fail(
        "No nodes found in the specified area. Try increasing --bbox-margin or check if data is "
        "imported.");
  }
  if (builder.edge_count() == 0) {
    util::fail(
        "No edges found in the specified area. Try increasing --bbox-margin or check that the "
        "routing_edges table has been filled by the road-network import.");
  }
  log::info(kTarget, "Loaded {} nodes and {} edges", nodes.size(), builder.edge_count());

  AnalysisResult result;
  log::info(kTarget, "Building analysis graph...");
  AnalysisGraph graph = std::move(builder).finish();
  log::info(kTarget, "Calculating graph statistics...");
  result.graph_stats = calculate_graph_statistics(graph, nodes);
  log::info(kTarget, "Finding connected components...");
  result.components = find_connected_components(graph);
  // Releases the adjacency before the remaining queries; the components keep their own copies of
  // the node ids.
  graph = AnalysisGraph{};

  log::info(kTarget, "Loading way statistics...");
  result.way_stats = database::load_way_statistics(client, box);
  log::info(kTarget, "Loading one-way road statistics...");
  result.oneway_stats = database::load_oneway_statistics(client, box);
  log::info(kTarget, "Loading intersection nodes...");
  result.intersection_count = database::count_intersection_nodes(client, box);

  if (points) {
    log::info(kTarget, "Analyzing coordinates...");
    // Only `util::Error` is caught here; any other exception still ends the analysis.
    try {
      result.coordinate_analysis = analyze_coordinates(client, *points, box, result.components);
    } catch (const util::Error&) {
      // A failed check only leaves the report without its coordinate section.
    }
  }
  return result;
}

// Without `--bbox-margin` the whole database is analysed and the coordinate section is omitted;
// with it the route's two points are validated and bound the box.
void run_analyse(const cli::Analyse& options) {
  log::info(kCommandTarget, "Loading configuration from {}", options.config_dir);
  const config::Config cfg = config::Config::load_from_dir(options.config_dir);
  log::info(kCommandTarget, "Connecting to {} database...", options.target);
  const config::DatabaseConnection& target = get_database_connection(cfg.database, options.target);
  database::Client client = database::connect(target);

  std::optional<database::BoundingBox> box;
  std::optional<RoutePoints> points;
  if (options.bbox_margin) {
    const config::RouteConfig& route = cfg.navigation.route;
    points = RoutePoints{{route.start.latitude, route.start.longitude},
                         {route.end.latitude, route.end.longitude}};
    check_margin(*options.bbox_margin, "--bbox-margin");
    const std::string navigation_file = navigation_file_of(options.config_dir);
    // Both points are checked with the navigation file's name so that a bad value points at its
    // source.
    for (const auto& [which, p] : {std::pair{"start", points->start}, {"end", points->end}}) {
      check_latitude(which, p.lat, navigation_file);
      check_longitude(which, p.lon, navigation_file);
    }
    box = route_box({points->start.lat, points->start.lon}, {points->end.lat, points->end.lon},
                    *options.bbox_margin);
  }
  // Everything the analysis reads is one snapshot of the database, where the server can hold one
  // (ReadTransaction).
  database::ReadTransaction reads(client, target);
  const AnalysisResult result = analyze_graph(client, box, points);
  // Committed before any output is written, so the transaction is not held while the report is
  // printed or saved.
  reads.commit();
  display_results(result);
  if (options.output) {
    save_results_to_file(result, *options.output);
    log::info(kCommandTarget, "Detailed results saved to {}", *options.output);
  }
}

// ---- Reports ----

std::string format_number(std::uint64_t value) { return util::fmt_thousands(value); }

// Node and component percentages use `total_nodes` as their base, and way percentages use the
// total number of ways.
std::string results_text(const AnalysisResult& r) {
  const GraphStatistics& g = r.graph_stats;
  const std::uint64_t n = g.total_nodes;
  const std::uint64_t components = r.components.size();
  const std::uint64_t total_ways = count(r.way_stats.total_ways);
  const std::uint64_t unconnected_ways = count(r.way_stats.ways_with_no_connections);
  const bool disconnected_ends = r.coordinate_analysis && !r.coordinate_analysis->same_component;

  std::string out = "\n=== Graph Analysis Results ===\n\n";
  out += "Graph Statistics:\n";
  out += fmt::format("  Total nodes: {}\n", format_number(n));
  out += fmt::format("  Total edges: {}\n", format_number(g.total_edges));
  out += fmt::format("  Average node degree: {}\n", util::fmt_fixed(g.avg_node_degree, 2));
  out += fmt::format("  Isolated nodes (degree 0): {} ({}%)\n", format_number(g.isolated_nodes),
                     pct(g.isolated_nodes, n));
  out += fmt::format("  Dead ends (degree 1): {} ({}%)\n", format_number(g.dead_ends),
                     pct(g.dead_ends, n));
  out += fmt::format("  Highly connected nodes (degree > 4): {} ({}%)\n",
                     format_number(g.highly_connected_nodes), pct(g.highly_connected_nodes, n));

  out += "\nConnected Components:\n";
  out += fmt::format("  Total components: {}\n", format_number(components));
  if (components > 0) {
    // The first component is the largest because `find_connected_components` sorts by size.
    const std::uint64_t largest = r.components.front().size;
    out += fmt::format("  Largest component: {} nodes ({}%)\n", format_number(largest),
                       pct(largest, n));
  }
  // Counts every component under 10 nodes, single nodes included.
  const auto small = std::count_if(r.components.begin(), r.components.end(),
                                   [](const Component& c) { return c.size < 10; });
  out += fmt::format("  Isolated components (< 10 nodes): {}\n",
                     format_number(static_cast<std::uint64_t>(small)));
  if (components >= 2) {
    out += "\n  Top 5 largest components:\n";
    const std::size_t shown = std::min<std::size_t>(r.components.size(), 5);
    for (std::size_t k = 0; k < shown; ++k) {
      const std::uint64_t size = r.components[k].size;
      out += fmt::format("    Component {}: {} nodes ({}%)\n", k + 1, format_number(size),
                         pct(size, n));
    }
  }

  out += "\nWay Connectivity:\n";
  out += fmt::format("  Total ways/road segments: {}\n", format_number(total_ways));
  out += fmt::format("  Average nodes per way: {}\n",
                     util::fmt_fixed(r.way_stats.avg_nodes_per_way, 1));
  out += fmt::format("  Ways with no connections: {} ({}%)\n", format_number(unconnected_ways),
                     pct(unconnected_ways, total_ways));

  out += "\nOne-way Roads:\n";
  const std::uint64_t oneway = count(r.oneway_stats.oneway_edges);
  const std::uint64_t both = count(r.oneway_stats.bidirectional_edges);
  if (oneway + both > 0) {
    out += fmt::format("  One-way edges: {} ({}%)\n", format_number(oneway),
                       pct(oneway, oneway + both));
    out += fmt::format("  Bidirectional edges: {} ({}%)\n", format_number(both),
                       pct(both, oneway + both));
  }

  out += "\nIntersections:\n";
  out += fmt::format("  Nodes shared by multiple ways: {}\n", format_number(r.intersection_count));

  if (const auto& c = r.coordinate_analysis) {
    out += "\nCoordinate Analysis:\n";
    out += fmt::format("  Start point nodes found: {}\n", c->start_node_count);
    out += fmt::format("  End point nodes found: {}\n", c->end_node_count);
    const auto where = [&](const char* which, const std::optional<std::uint64_t>& pos) {
      // A position outside the list prints as not found; a found position prints as the zero-based
      // index into the sorted list.
      if (pos && *pos < r.components.size()) {
        out += fmt::format("  {} point component: Component {} ({} nodes)\n", which, *pos,
                           format_number(r.components[*pos].size));
      } else {
        out += fmt::format("  {} point component: Not found in any component\n", which);
      }
    };
    where("Start", c->start_component_id);
    where("End", c->end_component_id);
    out += c->same_component
               ? "  Start and end points are in the same component (route should be possible)\n"
               : "  Start and end points are in DIFFERENT components (route NOT possible)\n";
  }

  out += "\nIssues Found:\n";
  // The issues section reports "No major issues" only when none of the checks below appended a
  // line.
  const std::size_t before_issues = out.size();
  if (components > 1) out += fmt::format("  Graph has {} disconnected components\n", components);
  if (g.isolated_nodes != 0) {
    out += fmt::format("  {} isolated nodes (degree 0)\n", format_number(g.isolated_nodes));
  }
  if (unconnected_ways > 0) {
    out += fmt::format("  {} ways are not connected to other ways ({}%)\n",
                       format_number(unconnected_ways), pct(unconnected_ways, total_ways));
  }
  if (disconnected_ends) {
    out += "  Start and end points are in different components - route calculation will fail\n";
  }
  if (out.size() == before_issues) out += "  No major issues detected\n";

  out += "\nRecommendations:\n";
  if (components >= 2) {
    out += "  - Check for missing road segments that should connect components\n";
    out += "  - Verify OSM data completeness in the area\n";
  }
  if (unconnected_ways > 0) {
    out +=
        "  - Review ways with no connections - they may be isolated or need additional "
        "segments\n";
  }
  if (disconnected_ends) {
    out +=
        "  - Start and end points are disconnected - try different coordinates or check data "
        "coverage\n";
  }
  return out;
}

void display_results(const AnalysisResult& result) {
  const std::string text = results_text(result);
  util::write_standard_output(text);
}

namespace {

// Output is flushed once the buffer passes 1 MiB; the reserve adds slack for the value that
// crosses the threshold.
constexpr std::size_t kReportChunk = 1 << 20;

// One flat record as an object, members in the order given.
using FieldValue =
    std::variant<std::int64_t, std::uint64_t, double, bool, std::optional<std::uint64_t>>;
using Field = std::pair<std::string_view, FieldValue>;

// Dispatches on the held alternative: doubles as numbers, booleans as booleans, an empty optional
// as null, and the two integer types and a filled optional as integers.
void write_value(util::PrettyJsonWriter& w, const FieldValue& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          w.number(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (v) {
            w.integer(*v);
          } else {
            w.null();
          }
        } else {
          w.integer(v);
        }
      },
      value);
}

// Writes keys and values into an object that is already open; the caller opens and closes it.
void write_fields(util::PrettyJsonWriter& w, std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) {
    w.key(name);
    write_value(w, value);
  }
}

void write_object(util::PrettyJsonWriter& w, std::initializer_list<Field> fields) {
  w.begin_object();
  write_fields(w, fields);
  w.end_object();
}

// The report in chunks of about kReportChunk bytes; a failed write of `out` throws.
void write_report(const AnalysisResult& r, std::ostream& out) {
  std::string buffer;
  buffer.reserve(kReportChunk + 4096);
  util::PrettyJsonWriter w(buffer);
  const auto write_buffer = [&] {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  };
  const auto flush_if_full = [&] {
    if (buffer.size() >= kReportChunk) write_buffer();
  };
  // Only allocation failures while building the text are converted to `util::Error`. Stream
  // failures from `write_buffer` pass through unchanged.
  try {
    w.begin_object();

    const GraphStatistics& g = r.graph_stats;
    w.key("graph_stats");
    w.begin_object();
    write_fields(w, {{"total_nodes", g.total_nodes},
                     {"total_edges", g.total_edges},
                     {"avg_node_degree", g.avg_node_degree},
                     {"isolated_nodes", g.isolated_nodes},
                     {"dead_ends", g.dead_ends},
                     {"highly_connected_nodes", g.highly_connected_nodes}});
    w.key("degree_distribution");
    w.begin_object();
    for (const auto& [degree, nodes] : g.degree_distribution) {
      // JSON object keys are strings, so each degree is written as its decimal text.
      w.key(std::to_string(degree));
      w.integer(nodes);
    }
    w.end_object();
    w.end_object();

    w.key("components");
    w.begin_array();
    for (const Component& c : r.components) {
      w.begin_object();
      write_fields(w, {{"id", c.id}, {"size", c.size}});
      w.key("node_ids");
      w.begin_array();
      for (const std::int64_t id : c.node_ids) {
        w.integer(id);
        flush_if_full();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();

    const auto& ws = r.way_stats;
    w.key("way_stats");
    write_object(w, {{"total_ways", ws.total_ways},
                     {"total_road_segments", ws.total_road_segments},
                     {"avg_nodes_per_way", ws.avg_nodes_per_way},
                     {"ways_with_no_connections", ws.ways_with_no_connections}});
    const auto& os = r.oneway_stats;
    w.key("oneway_stats");
    write_object(w, {{"oneway_edges", os.oneway_edges},
                     {"bidirectional_edges", os.bidirectional_edges},
                     {"total_edges", os.total_edges}});
    write_fields(w, {{"intersection_count", r.intersection_count}});
    // The key is always present; it holds null when no coordinate check was made.
    w.key("coordinate_analysis");
    if (const auto& c = r.coordinate_analysis) {
      write_object(w, {{"start_component_id", c->start_component_id},
                       {"end_component_id", c->end_component_id},
                       {"same_component", c->same_component},
                       {"start_node_count", c->start_node_count},
                       {"end_node_count", c->end_node_count}});
    } else {
      w.null();
    }
    w.end_object();
  } catch (const std::bad_alloc& e) {
    throw util::Error("Failed to serialize analysis results", util::Error(e.what()));
  }
  write_buffer();
}

}  // namespace

// The report replaces the file whole (util/replace_file.h): a write that fails leaves the previous
// report as it was.
void save_results_to_file(const AnalysisResult& r, const std::string& path) {
  // The path as shown in error messages.
  const std::string shown = util::message_text(path);
  util::write_output_file(path,
                          [&](std::ostream& out) {
                            // a failed write ends the report at once
                            out.exceptions(std::ios::badbit);
                            write_report(r, out);
                          },
                          {fmt::format("Failed to create output file: {}", shown),
                           fmt::format("Failed to write to file: {}", shown)});
}

}  // namespace pathorn::analysis
