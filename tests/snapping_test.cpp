// Snapping a point to the node that stands for it: the penalty for nodes with few exits, ties,
// the 2,000 m fallback and points off the grid.
#include "snapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph.h"
#include "support/graph_writer.h"
#include "support/process.h"

namespace {

using velorin_routing::graph::MappedGraph;
using velorin_routing::graph::SnappedNode;

constexpr double kMetresPerDegree = 6371000.0 * 3.14159265358979323846 / 180.0;

// Candidates due north of (47, 8) at the given distances, each with the given number of exits
// (edges to the far node), and a far node 5 km south-west that widens the grid.
struct Fixture {
  struct Place {
    double north_m;
    std::uint32_t exits;
  };
  test_support::TempDir dir;
  MappedGraph graph;
  explicit Fixture(const std::vector<Place>& places) {
    test_support::GraphSpec spec;
    for (std::size_t i = 0; i < places.size(); ++i) {
      spec.nodes.push_back({static_cast<float>(47.0 + places[i].north_m / kMetresPerDegree), 8.0f,
                            static_cast<std::int64_t>(i + 1)});
    }
    const auto far = static_cast<std::uint32_t>(spec.nodes.size());
    spec.nodes.push_back({46.96f, 7.95f, 999});
    for (std::uint32_t i = 0; i < places.size(); ++i) {
      for (std::uint32_t k = 0; k < places[i].exits; ++k) {
        test_support::GraphEdge e;
        e.source = i;
        e.target = far;
        e.length_m = 5000.0f;
        spec.edges.push_back(e);
      }
    }
    test_support::write_graph_file(dir.path() / "g.bin", spec);
    graph = MappedGraph::open((dir.path() / "g.bin").string());
  }
};

TEST(Snapping, BestOfSeveralCandidates) {
  // Nodes 0-3 have 0, 1, 2 and 3 exits.
  const Fixture fx({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  struct Case {
    std::vector<SnappedNode> candidates;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{{1, 10.0}, {2, 60.0}}, 2},              // 110 against 60
      {{{1, 10.0}, {2, 110.0}}, 1},             // equal scores: the earlier, nearer one
      {{{0, 10.0}, {1, 50.0}}, 0},              // both penalised: the nearer
      {{{2, 10.0}, {3, 10.0}}, 2},              // a tie keeps the first
      {{{1, 10.0}, {0, 20.0}, {3, 109.9}}, 3},  // 110, 120, 109.9
      {{{3, 0.0}, {2, 300.0}, {1, 0.0}}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathorn::best_snap_candidate(fx.graph, c.candidates), c.expected)
        << c.candidates.front().node << "," << c.candidates[1].node;
  }
}

TEST(Snapping, RadiusFallbackAndGrid) {
  // 0: 10 m, one exit; 1: 60 m, two exits; 2: 400 m, one exit; 3: 1,500 m; 4: 2,500 m.
  const Fixture fx({{10, 1}, {60, 2}, {400, 1}, {1500, 2}, {2500, 2}});
  struct Case {
    std::string name;
    std::set<std::uint32_t> allowed;
    double lat, lon;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"penalty decides among candidates", {0, 1, 2}, 47.0, 8.0, 1},
      {"a single candidate is taken despite its one exit", {2, 3}, 47.0, 8.0, 2},
      {"nearest within 2,000 m when none within 500 m", {3, 4}, 47.0, 8.0, 3},
      {"nothing within 2,000 m", {4}, 47.0, 8.0, std::nullopt},
      {"the node test rules out every node", {}, 47.0, 8.0, std::nullopt},
      {"a point off the grid", {0, 1, 2, 3, 4}, 48.0, 9.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = pathorn::snap_to_best_node(
        fx.graph, [&](std::uint32_t n) { return c.allowed.count(n) > 0; }, c.lat, c.lon);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
