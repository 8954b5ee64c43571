// Great-circle distance, the point grid over database nodes, and the nearest-node and radius
// searches on the graph file's cell grid.

#include "spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "graph.h"
#include "support/graph_writer.h"
#include "support/process.h"

namespace {

namespace vr = velorin_routing;
using vr::database::NodeData;
using vr::graph::MappedGraph;
using vr::graph::SnappedNode;
using vr::spatial::haversine_m;
using vr::spatial::SpatialGrid;

// ---------------------------------------------------------------------------------------------
// haversine_m and SpatialGrid

TEST(Haversine, KnownDistances) {
  EXPECT_NEAR(haversine_m(0, 0, 0, 1), 111195.0, 1.0);
  EXPECT_EQ(haversine_m(48.1, 11.5, 48.1, 11.5), 0.0);
  EXPECT_NEAR(haversine_m(48.0, 11.0, 49.0, 11.0), haversine_m(0, 0, 1, 0), 1e-6);
  // Exact bits of the formula with each square a whole term: the first two pairs come out one
  // bit apart when (cos1 * cos2 * sin) * sin is multiplied instead of (cos1 * cos2) * sin².
  struct Case {
    double lat1, lon1, lat2, lon2, metres;
  };
  const Case cases[] = {
      {-61.95, -150.45, -61.944, -150.4391, 877.5056329184978},
      {-50.75, -123.25, -50.749, -123.2352, 1047.1651768217016},
      {47.3769, 8.5417, 47.3781, 8.5466, 392.34391156812086},
      {0, 0, 0, 1, 111194.92664455874},
      {51.5, -0.12, 48.85, 2.35, 343127.8778235353},
      {-33.9, 151.2, 40.7, -74.0, 15991374.131711947},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(haversine_m(c.lat1, c.lon1, c.lat2, c.lon2), c.metres) << c.metres;
  }
}

std::vector<std::uint64_t> indices(const std::vector<std::pair<std::uint64_t, double>>& found) {
  std::vector<std::uint64_t> out;
  for (const auto& [i, d] : found) out.push_back(i);
  return out;
}

std::unordered_set<std::uint64_t> all_of(const std::vector<NodeData>& nodes) {
  std::unordered_set<std::uint64_t> s;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) s.insert(i);
  return s;
}

TEST(SpatialGrid, CellsStartAtZero) {
  const std::vector<NodeData> nodes = {{1, -0.0005, 0.0005}, {2, 0.0005, -0.0005}};
  const SpatialGrid g = SpatialGrid::build(nodes, 0.001);
  EXPECT_EQ(g.cells.size(), 2u);
  ASSERT_TRUE(g.cells.contains({-1, 0}));
  ASSERT_TRUE(g.cells.contains({0, -1}));
}

TEST(SpatialGrid, SquareIsNotWidenedInLongitude) {
  // At 80 N a thousandth of a degree of longitude is about 19 m: the node 7 cells east lies well
  // within 500 m but outside the 13 x 13 square.
  const std::vector<NodeData> nodes = {
      {1, 80.0005, 10.0065}, {2, 80.0005, 10.0075}, {3, 80.0005, 10.0005}};
  const SpatialGrid g = SpatialGrid::build(nodes, 0.001);
  const auto found = g.find_within(nodes, all_of(nodes), 80.0005, 10.0005, 500.0);
  EXPECT_EQ(indices(found), (std::vector<std::uint64_t>{2, 0}));
  EXPECT_LT(haversine_m(80.0005, 10.0005, 80.0005, 10.0075), 500.0);
}

TEST(SpatialGrid, RadiusRules) {
  const std::vector<NodeData> nodes = {{1, 1.0, 1.0}, {2, 1.0, 1.0005}, {3, 1.0, 1.003}};
  const SpatialGrid g = SpatialGrid::build(nodes, 0.001);
  const auto all = all_of(nodes);
  const double d1 = haversine_m(1.0, 1.0, 1.0, 1.0005);
  EXPECT_EQ(indices(g.find_within(nodes, all, 1.0, 1.0, 0.0)), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(indices(g.find_within(nodes, all, 1.0, 1.0, d1)), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(indices(g.find_within(nodes, all, 1.0, 1.0, std::nextafter(d1, 0.0))),
            (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(g.find_within(nodes, {}, 1.0, 1.0, 500.0).empty());
  EXPECT_TRUE(g.find_within(nodes, all, 1.0, 1.0, -1.0).empty());
  EXPECT_TRUE(g.find_within(nodes, all, 1.0, 1.0, std::nan("")).empty());
  EXPECT_EQ(indices(g.find_within(nodes, {2}, 1.0, 1.0, 500.0)), (std::vector<std::uint64_t>{2}));
}

TEST(SpatialGrid, EqualDistancesInCollectionOrder) {
  // Binary-exact coordinates: each pair lies at exactly the same distance from (1, 0), the pair
  // along the parallel a little nearer. Within a pair the southern row comes first, and in one row
  // the western cell, whatever the list order.
  const std::vector<NodeData> nodes = {
      {1, 1.25, 0.0}, {2, 0.75, 0.0}, {3, 1.0, 0.25}, {4, 1.0, -0.25}};
  const SpatialGrid g = SpatialGrid::build(nodes, 0.5);
  // The huge radius searches a square with more cells than the grid holds.
  for (double radius : {30000.0, 1e7, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(radius);
    const auto found = g.find_within(nodes, all_of(nodes), 1.0, 0.0, radius);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].second, found[1].second);
    EXPECT_EQ(found[2].second, found[3].second);
    EXPECT_EQ(indices(found), (std::vector<std::uint64_t>{3, 2, 1, 0}));
  }
}

// ---------------------------------------------------------------------------------------------
// Grid searches on the graph file

struct GridGraph {
  test_support::TempDir dir;
  MappedGraph graph;
};

// Nodes without edges on a grid of `cell` degrees with its origin at (48, 11).
std::unique_ptr<GridGraph> grid_graph(const std::vector<std::pair<float, float>>& points,
                                      float cell = 0.001f, std::uint32_t rows = 4,
                                      std::uint32_t cols = 4) {
  test_support::GraphSpec spec;
  spec.version = 2;
  spec.cell_size_deg = cell;
  spec.origin_lat = 48.0f;
  spec.origin_lon = 11.0f;
  spec.grid_rows = rows;
  spec.grid_cols = cols;
  for (std::size_t i = 0; i < points.size(); ++i) {
    spec.nodes.push_back({points[i].first, points[i].second, static_cast<std::int64_t>(i + 1)});
  }
  auto g = std::make_unique<GridGraph>();
  const auto path = g->dir.path() / "grid.bin";
  test_support::write_graph_file(path, spec);
  g->graph = MappedGraph::open(path.string());
  return g;
}

// A node test that accepts everything and remembers what it was asked.
struct Recorder {
  std::vector<std::uint32_t>* asked;
  bool operator()(std::uint32_t node) const {
    asked->push_back(node);
    return true;
  }
};

std::vector<std::uint32_t> nodes_of(const std::vector<SnappedNode>& found) {
  std::vector<std::uint32_t> out;
  for (const auto& s : found) out.push_back(s.node);
  return out;
}

const auto kAll = [](std::uint32_t) { return true; };

TEST(GridSearch, OutsideTheGridFindsNothing) {
  // A node a few metres inside the southern edge; the query one cell south of the grid.
  auto g = grid_graph({{48.00001f, 11.0005f}});
  std::vector<std::uint32_t> asked;
  EXPECT_TRUE(g->graph.find_within(Recorder{&asked}, 47.9995, 11.0005, 5000.0).empty());
  EXPECT_FALSE(g->graph.find_nearest(Recorder{&asked}, 47.9995, 11.0005, 5000.0));
  EXPECT_FALSE(g->graph.find_nearest(kAll, 48.0005, 11.0045, 5000.0));  // east of column 3
  EXPECT_TRUE(asked.empty());
}

TEST(GridSearch, HomeCellInThirtyTwoBitFloat) {
  // 47.9999999 rounds to 48.0 in 32 bits: row 0, inside the grid (in 64 bits it would be -1).
  auto g = grid_graph({{48.00001f, 11.0005f}});
  EXPECT_EQ(nodes_of(g->graph.find_within(kAll, 47.9999999, 11.0005, 100.0)),
            (std::vector<std::uint32_t>{0}));
  ASSERT_TRUE(g->graph.find_nearest(kAll, 47.9999999, 11.0005, 100.0));
}

TEST(GridSearch, RadiusIsInclusive) {
  auto g = grid_graph({{48.0012f, 11.0012f}, {48.0015f, 11.0015f}});
  const double lat = 48.0011, lon = 11.0011;
  const double d0 = g->graph.distance_to_node_m(lat, lon, 0);
  EXPECT_EQ(nodes_of(g->graph.find_within(kAll, lat, lon, d0)), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(g->graph.find_within(kAll, lat, lon, std::nextafter(d0, 0.0)).empty());
  ASSERT_TRUE(g->graph.find_nearest(kAll, lat, lon, d0));
  EXPECT_EQ(g->graph.find_nearest(kAll, lat, lon, d0)->distance_m, d0);
  EXPECT_FALSE(g->graph.find_nearest(kAll, lat, lon, std::nextafter(d0, 0.0)));
  // Radius 0: only a node exactly at the point.
  auto [nlat, nlon] = g->graph.node_lat_lon(1);
  EXPECT_EQ(nodes_of(g->graph.find_within(kAll, nlat, nlon, 0.0)), (std::vector<std::uint32_t>{1}));
}

TEST(GridSearch, WithinSortsAcrossCellsAndKeepsTies) {
  // Nodes 0 (row 0) and 1 (row 1) lie at exactly the same distance from a point in row 1: node 1
  // comes first, collected with the home cell. Node 2 shares the home cell but lies farther than
  // node 0 of the next cell; node 3 lies two cells east.
  const float a = 48.0008f, b = 48.0014f;
  const double q = (static_cast<double>(a) + b) / 2;
  auto g = grid_graph(
      {{a, 11.0015f}, {b, 11.0015f}, {48.0019f, 11.0019f}, {static_cast<float>(q), 11.0032f}});
  const auto found = g->graph.find_within(kAll, q, static_cast<double>(11.0015f), 1000.0);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].distance_m, found[1].distance_m);
  EXPECT_EQ(nodes_of(found), (std::vector<std::uint32_t>{1, 0, 2, 3}));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const auto& x, const auto& y) {
    return x.distance_m < y.distance_m;
  }));
}

TEST(GridSearch, NodeTestDecides) {
  auto g = grid_graph({{48.0011f, 11.0011f}, {48.0013f, 11.0013f}, {48.0035f, 11.0035f}});
  const auto not_first = [](std::uint32_t n) { return n != 0; };
  EXPECT_EQ(nodes_of(g->graph.find_within(not_first, 48.0011, 11.0011, 200.0)),
            (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(g->graph.find_nearest(not_first, 48.0011, 11.0011, 5000.0)->node, 1u);
  const auto none = [](std::uint32_t) { return false; };
  EXPECT_TRUE(g->graph.find_within(none, 48.0011, 11.0011, 5000.0).empty());
  EXPECT_FALSE(g->graph.find_nearest(none, 48.0011, 11.0011, 5000.0));
}

TEST(GridSearch, NearestStopsAtTheHomeCellWhenItCan) {
  // Home cell (0, 0): 48.000-48.001 N, 11.000-11.001 E (about 111 m by 74 m).
  const double lat = 48.0005, lon = 11.0005;  // 37 m from the east and west edges
  const double north_10m = lat + 10.0 / 111195.0;
  auto g = grid_graph({{static_cast<float>(north_10m), 11.0005f}, {48.0005f, 11.00105f}});
  std::vector<std::uint32_t> asked;
  const auto near = g->graph.find_nearest(Recorder{&asked}, lat, lon, 500.0);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->node, 0u);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0}));  // no other cell visited

  // 5 m from the east edge: the node 7 m away in the next cell wins over the one 10 m away.
  const double per_m_lon = 1.0 / (111195.0 * std::cos(48.0005 * vr::spatial::DEG_TO_RAD));
  const double q_lon = 11.001 - 5.0 * per_m_lon;
  auto h = grid_graph({{static_cast<float>(north_10m), static_cast<float>(q_lon)},
                       {48.0005f, static_cast<float>(q_lon + 7.0 * per_m_lon)}});
  asked.clear();
  const auto across = h->graph.find_nearest(Recorder{&asked}, lat, q_lon, 500.0);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->node, 1u);
  EXPECT_NEAR(across->distance_m, 7.0, 0.1);
}

TEST(GridSearch, NearestTakesTheFirstOfEquals) {
  auto g = grid_graph({{48.0012f, 11.0012f}, {48.0015f, 11.0015f}, {48.0015f, 11.0015f}});
  const auto near = g->graph.find_nearest(kAll, 48.0015, 11.0015, 1000.0);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->node, 1u);
}

TEST(GridSearch, SingleCellGrid) {
  auto g = grid_graph({{48.2f, 11.3f}, {48.7f, 11.9f}}, 1.0f, 1, 1);
  std::vector<std::uint32_t> asked;
  EXPECT_EQ(nodes_of(g->graph.find_within(Recorder{&asked}, 48.1, 11.1, 1e6)),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1}));
  asked.clear();
  EXPECT_EQ(g->graph.find_nearest(Recorder{&asked}, 48.6, 11.8, 1e6)->node, 1u);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 1}));
}

TEST(GridSearch, NaNQueriesFindNothing) {
  auto g = grid_graph({{48.0012f, 11.0012f}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(g->graph.find_within(kAll, nan, 11.0012, 500.0).empty());
  EXPECT_FALSE(g->graph.find_nearest(kAll, 48.0012, nan, 500.0));
  EXPECT_TRUE(g->graph.find_within(kAll, 48.0012, 11.0012, nan).empty());
}

TEST(GridSearch, CellOrder) {
  using vr::graph::CellLb;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<CellLb, CellLb>> ascending = {
      {{1.0, 5, 5}, {2.0, 0, 0}},   // bound first
      {{1.0, 2, 9}, {1.0, 3, 0}},   // then row
      {{1.0, 2, 3}, {1.0, 2, 4}},   // then column
      {{-0.0, 9, 9}, {0.0, 0, 0}},  // total order: -0 before +0
      {{1e300, 0, 0}, {nan, 0, 0}},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
  }
}

TEST(GridSearch, DistanceToTheCellBoundary) {
  // From the middle of a 0.002 x 0.002 degree cell at the equator: the east/west edges and the
  // north/south edges are all 0.001 degree away.
  const double d =
      vr::graph::dist_query_inside_cell_to_boundary_m(0.0, 0.0, -0.001, 0.001, -0.001, 0.001);
  EXPECT_NEAR(d, 111.195, 0.01);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(vr::graph::dist_query_inside_cell_to_boundary_m(nan, nan, 0, 1, 0, 1)));
}

}  // namespace
