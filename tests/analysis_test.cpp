// The connectivity analysis on small in-memory lists: adjacency, degree statistics, components,
// the console report and the JSON report's layout and write failures.
#include "analysis.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "util/error.h"

namespace {

namespace analysis = pathorn::analysis;
using velorin_routing::database::EdgeData;
using velorin_routing::database::NodeData;

// Each id becomes one node at the same fixed coordinate, in the order given and with repeats kept,
// because several cases depend on an id being listed more than once.
std::vector<NodeData> listed(std::initializer_list<std::int64_t> ids) {
  std::vector<NodeData> nodes;
  for (const auto id : ids) nodes.push_back({id, 47.0, 8.0});
  return nodes;
}

// Only the two ends of each edge are set. Every other EdgeData field keeps its default, so these
// cases exercise topology alone.
std::vector<EdgeData> edges_of(std::initializer_list<std::pair<std::int64_t, std::int64_t>> ends) {
  std::vector<EdgeData> edges;
  for (const auto& [from, to] : ends) {
    EdgeData e;
    e.from_node = from;
    e.to_node = to;
    edges.push_back(e);
  }
  return edges;
}

// The adjacency as id -> neighbour ids, the form in which its rules are stated.
std::map<std::int64_t, std::vector<std::int64_t>> by_id(const analysis::AnalysisGraph& g) {
  // The map orders the ids, so results compare regardless of index order. Each list keeps the
  // graph's stored neighbour order. A second index carrying the same id would append to the same
  // list rather than start a new one.
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (std::uint32_t i = 0; i < g.node_count(); ++i) {
    auto& list = out[g.ids[i]];
    for (const auto n : g.neighbours_of(i)) list.push_back(g.ids[n]);
  }
  return out;
}

// Digits are grouped in threes from the right with commas. The largest 64-bit value checks the top
// of the range, where twenty digits give six separators.
TEST(Analysis, FormatNumber) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {100000, "100,000"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(analysis::format_number(value), text);
}

TEST(Analysis, AdjacencyAndStatistics) {
  using Adjacency = std::map<std::int64_t, std::vector<std::int64_t>>;
  using Distribution = std::map<std::uint64_t, std::uint64_t>;
  // isolated, dead_ends and highly_connected are counts of nodes with degree 0, 1 and more than 4.
  // distribution maps each degree to the number of nodes having it.
  struct Case {
    const char* name;
    std::vector<NodeData> nodes;
    std::vector<EdgeData> edges;
    Adjacency adjacency;
    std::uint64_t isolated, dead_ends, highly_connected;
    Distribution distribution;
  };
  // Worked hub case: node 1 ends five edges, giving degree 5 (> 4, so one hub), and node 7 ends
  // four, which is not enough. Nodes 2 to 5 have degree 2 and node 6 has degree 1, hence {1:1,
  // 2:4, 4:1, 5:1}. In the first case each stored direction adds a neighbour on both ends, so 1
  // and 2 reach degree 2.
  const Case cases[] = {
      {"pair stored both ways",
       listed({1, 2, 3}),
       edges_of({{1, 2}, {2, 1}}),
       {{1, {2, 2}}, {2, {1, 1}}, {3, {}}},
       1,
       0,
       0,
       {{0, 1}, {2, 2}}},
      {"one-way edge: two dead ends",
       listed({5, 6}),
       edges_of({{5, 6}}),
       {{5, {6}}, {6, {5}}},
       0,
       2,
       0,
       {{1, 2}}},
      {"self-loop counts twice",
       listed({4, 5}),
       edges_of({{4, 4}, {4, 5}}),
       {{4, {4, 4, 5}}, {5, {4}}},
       0,
       1,
       0,
       {{1, 1}, {3, 1}}},
      {"five edges make a hub, four do not",
       listed({1, 2, 3, 4, 5, 6, 7}),
       edges_of({{1, 2}, {1, 3}, {4, 1}, {1, 5}, {6, 1}, {7, 2}, {7, 3}, {7, 4}, {5, 7}}),
       {{1, {2, 3, 4, 5, 6}},
        {2, {1, 7}},
        {3, {1, 7}},
        {4, {1, 7}},
        {5, {1, 7}},
        {6, {1}},
        {7, {2, 3, 4, 5}}},
       0,
       1,
       1,
       {{1, 1}, {2, 4}, {4, 1}, {5, 1}}},
      // An isolated id listed twice counts twice; a connected one is one node of the degree map.
      {"repeated listings",
       listed({7, 8, 7, 9, 8, 7}),
       edges_of({{8, 9}}),
       {{7, {}}, {8, {9}}, {9, {8}}},
       3,
       2,
       0,
       {{0, 3}, {1, 2}}},
      // Ids named only by edges get lists and degrees, but are neither listed nor isolated.
      {"ends outside the node list",
       listed({1, 2}),
       edges_of({{1, 2}, {2, 99}, {100, 99}}),
       {{1, {2}}, {2, {1, 99}}, {99, {2, 100}}, {100, {99}}},
       0,
       2,
       0,
       {{1, 2}, {2, 2}}},
      {"no edges", listed({3, 1}), {}, {{1, {}}, {3, {}}}, 2, 0, 0, {{0, 2}}},
      {"nothing", {}, {}, {}, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = analysis::build_analysis_graph(c.nodes, c.edges);
    EXPECT_EQ(by_id(g), c.adjacency);
    const auto s = analysis::calculate_graph_statistics(g, c.nodes);
    // total_nodes counts listed entries with repeats, 6 in the repeated-listings case. total_edges
    // counts edges as given, even those whose ends are unlisted.
    EXPECT_EQ(s.total_nodes, c.nodes.size());
    EXPECT_EQ(s.total_edges, c.edges.size());
    // Each edge adds two to the summed degree, so the average is 2·edges/nodes. For example, 2·3/2
    // = 3.0 when ends lie outside the list. An empty node list yields 0 instead of a division by
    // zero.
    const double avg = c.nodes.empty() ? 0.0 : 2.0 * c.edges.size() / c.nodes.size();
    EXPECT_EQ(s.avg_node_degree, avg);
    EXPECT_EQ(s.isolated_nodes, c.isolated);
    EXPECT_EQ(s.dead_ends, c.dead_ends);
    EXPECT_EQ(s.highly_connected_nodes, c.highly_connected);
    EXPECT_EQ(s.degree_distribution, c.distribution);
  }
}

TEST(Analysis, Components) {
  struct Expected {
    std::uint64_t id;
    std::vector<std::int64_t> node_ids;
  };
  struct Case {
    const char* name;
    std::vector<NodeData> nodes;
    std::vector<EdgeData> edges;
    std::vector<Expected> components;
  };
  // Component 1's order is level by level from 10: its neighbours 13 and 11, then 14 and 12, then
  // 15, then 16. The two size-3 components keep their discovery order 0 then 2 after the largest
  // is moved first. In the second case 97 and 96 are unlisted, so they form no component.
  const Case cases[] = {
      // Sizes 3, 7, 3 in order of discovery; the search follows each list in edge order.
      {"sorted stably by size",
       listed({1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 20, 21, 22}),
       edges_of({{1, 2},
                 {3, 2},
                 {10, 13},
                 {10, 11},
                 {11, 12},
                 {13, 14},
                 {14, 15},
                 {16, 15},
                 {20, 21},
                 {21, 22}}),
       {{1, {10, 13, 11, 14, 12, 15, 16}}, {0, {1, 2, 3}}, {2, {20, 21, 22}}}},
      // An outside id joins its listed neighbour's component and never starts one; a repeated
      // listing starts nothing; a self-loop adds nobody.
      {"outside ids, repeats and self-loops",
       listed({5, 1, 5, 2}),
       edges_of({{1, 1}, {1, 99}, {98, 99}, {97, 96}}),
       {{1, {1, 99, 98}}, {0, {5}}, {2, {2}}}},
      {"empty node list", {}, edges_of({{1, 2}}), {}},
  };
  // The empty node list yields no components even though an edge exists, since only listed ids
  // start a search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = analysis::build_analysis_graph(c.nodes, c.edges);
    const auto components = analysis::find_connected_components(g);
    // ASSERT stops this case on a size mismatch, so the loop below never indexes past either
    // vector.
    ASSERT_EQ(components.size(), c.components.size());
    for (std::size_t k = 0; k < components.size(); ++k) {
      // id is the discovery number, not the rank after sorting, which is why the first entry can
      // carry id 1.
      EXPECT_EQ(components[k].id, c.components[k].id) << k;
      EXPECT_EQ(components[k].size, c.components[k].node_ids.size()) << k;
      EXPECT_EQ(components[k].node_ids, c.components[k].node_ids) << k;
    }
  }
}

// Builds size ids of the form id·100+k. For example, component(2, 3) holds 200, 201 and 202. The
// size field is set separately, so tests can later overwrite it without touching node_ids.
analysis::Component component(std::uint64_t id, std::uint64_t size) {
  analysis::Component c;
  c.id = id;
  c.size = size;
  for (std::uint64_t k = 0; k < size; ++k)
    c.node_ids.push_back(static_cast<std::int64_t>(id * 100 + k));
  return c;
}

TEST(Analysis, ConsoleReportWithEveryBlock) {
  analysis::AnalysisResult r;
  // The fields are, in order, total nodes, total edges, average degree, isolated, dead ends,
  // highly connected and distribution. The average 3.2399993 is printed to two decimals as 3.24.
  // Percentages are taken against total nodes, for example 1,200 / 1,234,567 ≈ 0.1%.
  r.graph_stats = {1234567, 2000000, 3.2399993, 1200, 45000, 99, {}};
  // Sizes run from 12 down to 1 with ids 0 to 11. The nine of size 9 or less are counted as
  // isolated components. The top five are labelled by position 1 to 5, not by id.
  for (std::uint64_t id = 0; id < 12; ++id) r.components.push_back(component(id, 12 - id));
  // Only size changes, so the report must use size rather than the 12 stored ids. 1,200,000 /
  // 1,234,567 gives 97.2%.
  r.components.front().size = 1200000;
  // 5.55 is stored as a double just below 5.55, so one decimal prints 5.5.
  r.way_stats = {4000, 4000, 5.55, 0};
  // Shares are taken against the total of 2,000: 300 is 15.0% and 1,700 is 85.0%.
  r.oneway_stats = {300, 1700, 2000};
  r.intersection_count = 2500;
  // The report names component 0 for both points with the size of the component whose id is 0. The
  // dead ends and hubs produce no issue line; only the component count and isolated nodes do.
  r.coordinate_analysis = analysis::CoordinateAnalysis{0, 0, true, 20, 3};
  EXPECT_EQ(analysis::results_text(r),
            "\n=== Graph Analysis Results ===\n\n"
            "Graph Statistics:\n"
            "  Total nodes: 1,234,567\n"
            "  Total edges: 2,000,000\n"
            "  Average node degree: 3.24\n"
            "  Isolated nodes (degree 0): 1,200 (0.1%)\n"
            "  Dead ends (degree 1): 45,000 (3.6%)\n"
            "  Highly connected nodes (degree > 4): 99 (0.0%)\n"
            "\nConnected Components:\n"
            "  Total components: 12\n"
            "  Largest component: 1,200,000 nodes (97.2%)\n"
            "  Isolated components (< 10 nodes): 9\n"
            "\n  Top 5 largest components:\n"
            "    Component 1: 1,200,000 nodes (97.2%)\n"
            "    Component 2: 11 nodes (0.0%)\n"
            "    Component 3: 10 nodes (0.0%)\n"
            "    Component 4: 9 nodes (0.0%)\n"
            "    Component 5: 8 nodes (0.0%)\n"
            "\nWay Connectivity:\n"
            "  Total ways/road segments: 4,000\n"
            "  Average nodes per way: 5.5\n"
            "  Ways with no connections: 0 (0.0%)\n"
            "\nOne-way Roads:\n"
            "  One-way edges: 300 (15.0%)\n"
            "  Bidirectional edges: 1,700 (85.0%)\n"
            "\nIntersections:\n"
            "  Nodes shared by multiple ways: 2,500\n"
            "\nCoordinate Analysis:\n"
            "  Start point nodes found: 20\n"
            "  End point nodes found: 3\n"
            "  Start point component: Component 0 (1,200,000 nodes)\n"
            "  End point component: Component 0 (1,200,000 nodes)\n"
            "  Start and end points are in the same component (route should be possible)\n"
            "\nIssues Found:\n"
            "  Graph has 12 disconnected components\n"
            "  1,200 isolated nodes (degree 0)\n"
            "\nRecommendations:\n"
            "  - Check for missing road segments that should connect components\n"
            "  - Verify OSM data completeness in the area\n");
}

// The report's middle for a result without way, one-way and intersection statistics.
const std::string kNoWaysOrIntersections =
    "\nWay Connectivity:\n"
    "  Total ways/road segments: 0\n"
    "  Average nodes per way: 0.0\n"
    "  Ways with no connections: 0 (0.0%)\n"
    "\nOne-way Roads:\n"
    "\nIntersections:\n"
    "  Nodes shared by multiple ways: 0\n";

// The list of components, the disconnected-components issue and the component recommendations
// start at two components.
TEST(Analysis, ConsoleReportWithOneAndTwoComponents) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::string components;  // from "  Total components"
    std::string issues;
    std::string recommendations;
  };
  // A single component gets no top-five list, no issue and no recommendation lines. With sizes 6
  // and 4 both fall under 10, so two isolated components are counted, at 60.0% and 40.0% of the
  // ten nodes.
  const Case cases[] = {
      {{10},
       "  Total components: 1\n"
       "  Largest component: 10 nodes (100.0%)\n"
       "  Isolated components (< 10 nodes): 0\n",
       "  No major issues detected\n",
       ""},
      {{6, 4},
       "  Total components: 2\n"
       "  Largest component: 6 nodes (60.0%)\n"
       "  Isolated components (< 10 nodes): 2\n"
       "\n  Top 5 largest components:\n"
       "    Component 1: 6 nodes (60.0%)\n"
       "    Component 2: 4 nodes (40.0%)\n",
       "  Graph has 2 disconnected components\n",
       "  - Check for missing road segments that should connect components\n"
       "  - Verify OSM data completeness in the area\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    analysis::AnalysisResult r;
    // The same statistics for both cases, so only the component blocks, issues and recommendations
    // differ.
    r.graph_stats = {10, 9, 1.8, 0, 2, 0, {}};
    for (std::uint64_t id = 0; id < c.sizes.size(); ++id) {
      r.components.push_back(component(id, c.sizes[id]));
    }
    EXPECT_EQ(analysis::results_text(r),
              "\n=== Graph Analysis Results ===\n\n"
              "Graph Statistics:\n"
              "  Total nodes: 10\n"
              "  Total edges: 9\n"
              "  Average node degree: 1.80\n"
              "  Isolated nodes (degree 0): 0 (0.0%)\n"
              "  Dead ends (degree 1): 2 (20.0%)\n"
              "  Highly connected nodes (degree > 4): 0 (0.0%)\n"
              "\nConnected Components:\n" +
                  c.components + kNoWaysOrIntersections + "\nIssues Found:\n" + c.issues +
                  "\nRecommendations:\n" + c.recommendations);
  }
}

// With no components the "Largest component" line is dropped. Zero totals print 0.0% rather than
// dividing by zero, and the one-way block has no lines.
TEST(Analysis, ConsoleReportOfAnEmptyResult) {
  const analysis::AnalysisResult r;
  EXPECT_EQ(analysis::results_text(r),
            "\n=== Graph Analysis Results ===\n\n"
            "Graph Statistics:\n"
            "  Total nodes: 0\n"
            "  Total edges: 0\n"
            "  Average node degree: 0.00\n"
            "  Isolated nodes (degree 0): 0 (0.0%)\n"
            "  Dead ends (degree 1): 0 (0.0%)\n"
            "  Highly connected nodes (degree > 4): 0 (0.0%)\n"
            "\nConnected Components:\n"
            "  Total components: 0\n"
            "  Isolated components (< 10 nodes): 0\n" +
                kNoWaysOrIntersections +
                "\nIssues Found:\n"
                "  No major issues detected\n"
                "\nRecommendations:\n");
}

// avg_node_degree is set to 2.0 to show that whole doubles keep a decimal place. An unset
// coordinate analysis is written as null, empty containers as {} and [], and the text ends at the
// closing brace with no newline.
TEST(Analysis, JsonReportOfAnEmptyResult) {
  const test_support::TempDir dir;
  const auto path = (dir.path() / "report.json").string();
  analysis::AnalysisResult r;
  r.graph_stats.avg_node_degree = 2.0;
  analysis::save_results_to_file(r, path);
  EXPECT_EQ(test_support::read_file(path),
            "{\n"
            "  \"graph_stats\": {\n"
            "    \"total_nodes\": 0,\n"
            "    \"total_edges\": 0,\n"
            "    \"avg_node_degree\": 2.0,\n"
            "    \"isolated_nodes\": 0,\n"
            "    \"dead_ends\": 0,\n"
            "    \"highly_connected_nodes\": 0,\n"
            "    \"degree_distribution\": {}\n"
            "  },\n"
            "  \"components\": [],\n"
            "  \"way_stats\": {\n"
            "    \"total_ways\": 0,\n"
            "    \"total_road_segments\": 0,\n"
            "    \"avg_nodes_per_way\": 0.0,\n"
            "    \"ways_with_no_connections\": 0\n"
            "  },\n"
            "  \"oneway_stats\": {\n"
            "    \"oneway_edges\": 0,\n"
            "    \"bidirectional_edges\": 0,\n"
            "    \"total_edges\": 0\n"
            "  },\n"
            "  \"intersection_count\": 0,\n"
            "  \"coordinate_analysis\": null\n"
            "}");
}

// The first case fails at creation because the parent directory does not exist. On /dev/full the
// file opens but writes fail. Each chain holds the context message followed by the system error
// text.
TEST(Analysis, JsonReportWriteFailures) {
  const test_support::TempDir dir;
  analysis::AnalysisResult r;
  // Enough node ids that the report goes out in several chunks before the disk "fills".
  analysis::Component big = component(0, 300000);
  r.components.push_back(std::move(big));
  struct Case {
    std::string path;
    std::vector<std::string> chain;
  };
  const std::string missing = (dir.path() / "missing" / "report.json").string();
  const Case cases[] = {
      {missing, {"Failed to create output file: " + missing, "No such file or directory"}},
      {"/dev/full", {"Failed to write to file: /dev/full", "No space left on device"}},
  };
  for (const auto& c : cases) {
    // ADD_FAILURE records a failure without leaving the loop, so the second case still runs.
    try {
      analysis::save_results_to_file(r, c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const velorin_routing::util::Error& e) {
      EXPECT_EQ(e.chain(), c.chain);
    }
  }
  // The failed creation made neither the missing directory nor the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The report replaces its file whole: a write that fails after the first chunks went out (here
// under a file size limit in a child process) keeps the previous report byte for byte and leaves
// no temporary file.
TEST(Analysis, JsonReportFailingMidwayKeepsThePreviousReport) {
  const test_support::TempDir dir;
  const auto path = dir.write("report.json", "previous report\n");
  // The snapshot lets the final check prove the old report and the directory listing are
  // unchanged.
  const auto before = test_support::directory_contents(dir.path());
  analysis::AnalysisResult r;
  r.components.push_back(component(0, 300000));  // a few chunks of the report
  // The limit and signal change apply only in the child, so the test process keeps its own file
  // size limit.
  const test_support::ProcessResult child = test_support::run_in_child([&] {
    // By default, exceeding RLIMIT_FSIZE delivers SIGXFSZ and ends the process. Ignoring it makes
    // the write fail with EFBIG, reported as "File too large".
    std::signal(SIGXFSZ, SIG_IGN);
    // Both soft and hard limits are 1 << 21 = 2,097,152 bytes. The expected output shows the
    // report's write runs into this limit.
    const rlimit limit{1 << 21, 1 << 21};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      analysis::save_results_to_file(r, path.string());
    } catch (const velorin_routing::util::Error& e) {
      // error_report gives the first message after "Error: " and each cause under "Caused by:". It
      // goes to stdout so the parent can compare child.out.
      std::fputs(velorin_routing::util::error_report(e).c_str(), stdout);
    }
  });
  // Only a write error appears, since creating the temporary file succeeded before the limit was
  // reached.
  EXPECT_EQ(child.out, "Error: Failed to write to file: " + path.string() +
                           "\n\nCaused by:\n    File too large\n");
  EXPECT_EQ(test_support::directory_contents(dir.path()), before);
}

}  // namespace
