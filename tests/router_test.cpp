#include "router.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "spatial.h"
#include "support/graph_writer.h"
#include "support/plain_dijkstra.h"
#include "support/process.h"
#include "util/error.h"
#include "util/log.h"

namespace vr = velorin_routing;
using vr::graph::MappedGraph;
using vr::profile::RoutingProfile;
using vr::router::RouteFindError;
using vr::router::RouteOutcome;
using vr::router::RouteResult;
using test_support::GraphEdge;
using test_support::GraphNode;
using test_support::GraphSpec;

namespace {

constexpr std::uint64_t BUDGET = 1'000'000;

enum class Mode { Bidirectional, TurnRestricted, Triples };
const char* mode_name(Mode m) {
  return m == Mode::Bidirectional ? "bidirectional" : m == Mode::TurnRestricted ? "turn" : "triples";
}

struct OpenGraph {
  test_support::TempDir dir;
  test_support::GraphLayout layout;
  MappedGraph graph;
};

std::unique_ptr<OpenGraph> open_graph(const GraphSpec& spec,
                                      void (*corrupt)(std::vector<unsigned char>&,
                                                      const test_support::GraphLayout&) = nullptr) {
  auto g = std::make_unique<OpenGraph>();
  auto file = test_support::build_graph_file(spec);
  if (corrupt) corrupt(file.bytes, file.layout);
  g->layout = file.layout;
  const auto path = g->dir.path() / "graph.bin";
  test_support::write_bytes(path, file.bytes);
  g->graph = MappedGraph::open(path.string());
  return g;
}

// Nodes a metre or so apart, so that every length of a few metres keeps the heuristic a bound.
GraphSpec tiny_spec(std::uint32_t nodes) {
  GraphSpec spec;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    spec.nodes.push_back({47.0f + 1e-5f * static_cast<float>(i % 3), 8.0f + 1e-5f * static_cast<float>(i / 3),
                          1000 + static_cast<std::int64_t>(i)});
  }
  return spec;
}

GraphEdge edge(std::uint32_t s, std::uint32_t t, float length, std::uint8_t access = 0) {
  GraphEdge e;
  e.source = s;
  e.target = t;
  e.length_m = length;
  e.access_class = access;
  return e;
}

// Makes the graph hold the restriction data that selects `mode`, on an extra pair of nodes that
// no route touches.
void select_mode(GraphSpec& spec, Mode mode) {
  if (mode == Mode::Bidirectional) return;
  const auto a = static_cast<std::uint32_t>(spec.nodes.size());
  spec.nodes.push_back({46.0f, 7.0f, 900001});
  spec.nodes.push_back({46.0f, 7.0001f, 900002});
  spec.edges.push_back(edge(a, a + 1, 10));
  spec.edges.push_back(edge(a + 1, a, 10));
  if (mode == Mode::TurnRestricted) {
    const auto n = static_cast<std::uint32_t>(spec.edges.size());
    spec.restriction_pairs.push_back({n - 2, n - 1});
  } else {
    spec.restriction_triples.push_back({900001, 900002, 900001});
  }
}

RoutingProfile car_short() { return RoutingProfile{vr::profile::CarProfile::car_short()}; }
RoutingProfile car_fast() { return RoutingProfile{vr::profile::CarProfile::car_fast()}; }

RouteResult ok(const RouteOutcome& outcome) {
  if (const auto* err = std::get_if<RouteFindError>(&outcome)) {
    ADD_FAILURE() << "expected a route, got: " << err->message();
    return {};
  }
  return std::get<RouteResult>(outcome);
}

// The car-short route from `from` to `to`, which must exist.
RouteResult short_route(const OpenGraph& g, std::uint32_t from, std::uint32_t to) {
  return ok(vr::router::find_route(g.graph, from, to, car_short(), BUDGET));
}

std::optional<RouteFindError> error_of(const RouteOutcome& outcome) {
  if (const auto* err = std::get_if<RouteFindError>(&outcome)) return *err;
  return std::nullopt;
}

class RouterModes : public testing::TestWithParam<Mode> {};

}  // namespace

TEST(RouteFindError, Messages) {
  EXPECT_EQ(RouteFindError::no_route().message(),
            "No drivable route found between these points on the loaded map (disconnected network "
            "or impassable roads).");
  EXPECT_EQ(RouteFindError::step_limit(50000000).message(),
            "Route search hit the step budget (50000000). The trip may be too long for this "
            "limit\xE2\x80\x94try increasing MaxSteps or splitting into shorter legs.");
}

TEST_P(RouterModes, StartEqualsEndAndBudgets) {
  const Mode mode = GetParam();
  GraphSpec spec = tiny_spec(4);
  spec.edges = {edge(0, 1, 10), edge(1, 2, 10), edge(2, 3, 10), edge(3, 2, 10)};
  select_mode(spec, mode);
  auto g = open_graph(spec);
  const RoutingProfile p = car_short();

  const RouteResult& same = ok(vr::router::find_route(g->graph, 2, 2, p, 1));
  EXPECT_EQ(same.nodes, std::vector<std::uint32_t>{2});
  EXPECT_EQ(same.cost, 0.0);
  EXPECT_EQ(same.explored, 1u);

  auto zero_same = vr::router::find_route(g->graph, 2, 2, p, 0);
  if (mode == Mode::Bidirectional) {
    EXPECT_EQ(ok(zero_same).nodes, std::vector<std::uint32_t>{2});
    EXPECT_EQ(ok(zero_same).explored, 0u);
  } else {
    EXPECT_EQ(error_of(zero_same), RouteFindError::step_limit(0));
  }
  EXPECT_EQ(error_of(vr::router::find_route(g->graph, 0, 3, p, 0)), RouteFindError::step_limit(0));

  // The budget exactly at the number of explored entries is enough; for the forward searches one
  // less is not.
  const RouteResult& full = ok(vr::router::find_route(g->graph, 0, 3, p, BUDGET));
  EXPECT_EQ(full.nodes, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_NEAR(full.cost, 30.0, 1e-9);
  const RouteResult& exact = ok(vr::router::find_route(g->graph, 0, 3, p, full.explored));
  EXPECT_EQ(exact.nodes, full.nodes);
  EXPECT_EQ(exact.explored, full.explored);
  if (mode != Mode::Bidirectional) {
    EXPECT_EQ(error_of(vr::router::find_route(g->graph, 0, 3, p, full.explored - 1)),
              RouteFindError::step_limit(full.explored - 1));
  }

  // Unreachable end, and indices that are not nodes of the graph.
  EXPECT_EQ(error_of(vr::router::find_route(g->graph, 3, 0, p, BUDGET)), RouteFindError::no_route());
  EXPECT_EQ(error_of(vr::router::find_route(g->graph, 0, 4000, p, BUDGET)), RouteFindError::no_route());
  EXPECT_EQ(error_of(vr::router::find_route(g->graph, UINT32_MAX, 0, p, BUDGET)),
            RouteFindError::no_route());
}

TEST_P(RouterModes, AccessClassesAndIslands) {
  const Mode mode = GetParam();
  // 0 start, 5 end; a detour 0 -> 4 -> 5 of 1000 m; the tested edge sits at the start (0 -> 1),
  // in the middle (2 -> 3) or at the end (3 -> 5) of the short way 0 -> 1 -> 2 -> 3 -> 5.
  struct Case {
    const char* what;
    int at;  // 0: first edge, 1: middle edge, 2: last edge
    std::uint8_t access;
    double expected;
  };
  const std::vector<Case> cases = {
      {"class 0", 1, 0, 48},           {"class 4 in the middle", 1, 4, 1000},
      {"class 4 at the start", 0, 4, 48}, {"class 4 at the end", 2, 4, 48},
      {"class 2 in the middle", 1, 2, 36 + 120}, {"class 2 at the start", 0, 2, 48},
      {"class 3 at the end", 2, 3, 48},  {"class 1 in the middle", 1, 1, 156},
      {"class 5 at the start", 0, 5, 1000}, {"class 6 in the middle", 1, 6, 1000},
      {"class 7 at the end", 2, 7, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphSpec spec = tiny_spec(6);
    spec.edges = {edge(0, 1, 12, c.at == 0 ? c.access : 0), edge(1, 2, 12),
                  edge(2, 3, 12, c.at == 1 ? c.access : 0), edge(3, 5, 12, c.at == 2 ? c.access : 0),
                  edge(0, 4, 500), edge(4, 5, 500)};
    select_mode(spec, mode);
    auto g = open_graph(spec);
    const RouteResult& r = short_route(*g, 0, 5);
    EXPECT_NEAR(r.cost, c.expected, 1e-9);
  }
}

TEST_P(RouterModes, AvoidedTollRoadIsNeverUsed) {
  GraphSpec spec = tiny_spec(3);
  spec.edges = {edge(0, 1, 10), edge(1, 2, 10)};
  spec.edges[1].toll = true;
  spec.edges[1].country = 5;  // DE
  select_mode(spec, GetParam());
  auto g = open_graph(spec);
  RoutingProfile p = RoutingProfile::with_toll_overrides(car_fast(), std::vector<std::string>{"de"},
                                                         std::nullopt, false);
  EXPECT_EQ(error_of(vr::router::find_route(g->graph, 0, 2, p, BUDGET)), RouteFindError::no_route());
  EXPECT_EQ(ok(vr::router::find_route(g->graph, 0, 2, car_fast(), BUDGET)).nodes.size(), 3u);
}

TEST_P(RouterModes, CorruptDataNeverBreaksTheSearch) {
  GraphSpec spec = tiny_spec(4);
  // 0 -> 1 -> 3 is short but its second edge has a negative length; 0 -> 2 -> 3 is the way.
  spec.edges = {edge(0, 1, 5), edge(1, 3, -50), edge(0, 2, 40), edge(2, 3, 40)};
  spec.edges[1].force_long_length = true;
  select_mode(spec, GetParam());
  // Node 2 gets non-finite coordinates: its heuristic must not disturb the queue.
  auto g = open_graph(spec, [](std::vector<unsigned char>& bytes, const test_support::GraphLayout& l) {
    test_support::put_f32(bytes, l.nodes + 2 * l.node_record_size, NAN);
  });
  const RouteResult& r = short_route(*g, 0, 3);
  EXPECT_EQ(r.nodes, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_NEAR(r.cost, 80.0, 1e-9);

  // An edge whose target lies outside the graph is never followed.
  GraphSpec single = tiny_spec(2);
  single.edges = {edge(0, 1, 10)};
  select_mode(single, GetParam());
  auto bad = open_graph(single, [](std::vector<unsigned char>& bytes, const test_support::GraphLayout& l) {
    test_support::put_u32(bytes, l.edges + l.edge_index[0] * l.edge_record_size, 77777);
  });
  EXPECT_EQ(error_of(vr::router::find_route(bad->graph, 0, 1, car_short(), BUDGET)),
            RouteFindError::no_route());
}

namespace {

// A motorway (the car profile's top speed) from s to t, `factor` times as long as the straight
// line, rounded up to the decimetre the graph file stores.
GraphEdge motorway(const GraphSpec& spec, std::uint32_t s, std::uint32_t t, double factor) {
  const auto& a = spec.nodes[s];
  const auto& b = spec.nodes[t];
  const double d = vr::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon) * factor;
  GraphEdge e = edge(s, t, static_cast<float>(std::ceil(d * 10.0) / 10.0));
  e.road_class = 0;
  return e;
}

}  // namespace

TEST_P(RouterModes, HeuristicNeverOverestimates) {
  // 0 -> 2 directly on a motorway 1.2 times as long as the straight line, or through 1 on
  // motorways exactly as long as the straight lines, 1.1 times in all. Node 1 lies off towards the
  // start, so a heuristic that overestimates settles the end over the direct road first.
  GraphSpec spec;
  spec.nodes = {{47.0f, 8.0f, 1}, {47.001784f, 8.002966f, 2}, {47.0f, 8.013185f, 3}};
  spec.edges = {motorway(spec, 0, 1, 1.0), motorway(spec, 1, 2, 1.0), motorway(spec, 0, 2, 1.2)};
  select_mode(spec, GetParam());
  auto g = open_graph(spec);
  for (const RoutingProfile& profile : {car_short(), car_fast()}) {
    SCOPED_TRACE(profile.car()->name);
    EXPECT_EQ(ok(vr::router::find_route(g->graph, 0, 2, profile, BUDGET)).nodes,
              (std::vector<std::uint32_t>{0, 1, 2}));
  }
}

TEST_P(RouterModes, NodesSharingEdgesNeverBreakTheSearch) {
  // A file with valid embedded blocks is not checked for edge ranges that overlap: one edge may
  // then lie in the ranges of two nodes, and the search state kept per edge must survive that.
  GraphSpec spec = tiny_spec(4);
  spec.edges = {edge(0, 1, 10), edge(0, 2, 10), edge(1, 0, 10), edge(1, 3, 10),
                edge(2, 0, 10), edge(2, 3, 10), edge(3, 1, 10), edge(3, 2, 10)};
  select_mode(spec, GetParam());
  const auto file = test_support::build_graph_file(spec);
  const test_support::TempDir dir;
  int opened = 0;
  for (std::uint32_t f1 = 0; f1 <= 6; ++f1) {
    for (std::uint32_t f2 = 0; f2 <= 6; ++f2) {
      for (std::uint32_t f3 = 0; f3 <= 6; ++f3) {
        std::vector<unsigned char> bytes = file.bytes;
        const std::uint32_t firsts[] = {f1, f2, f3};
        for (std::uint32_t n = 1; n <= 3; ++n) {
          test_support::put_u32(bytes, file.layout.nodes + n * file.layout.node_record_size + 8,
                                firsts[n - 1]);
        }
        const auto path = dir.path() / "graph.bin";
        test_support::write_bytes(path, bytes);
        std::optional<MappedGraph> g;
        try {
          g.emplace(MappedGraph::open(path.string()));
        } catch (const vr::util::Error&) {
          continue;
        }
        ++opened;
        for (std::uint32_t a = 0; a < 4; ++a) {
          for (std::uint32_t b = 0; b < 4; ++b) {
            const RouteOutcome r = vr::router::find_route(*g, a, b, car_short(), 1000);
            if (const auto* route = std::get_if<RouteResult>(&r)) {
              EXPECT_EQ(route->nodes.front(), a);
              EXPECT_EQ(route->nodes.back(), b);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(opened, 100);
}

INSTANTIATE_TEST_SUITE_P(AllModes, RouterModes,
                         testing::Values(Mode::Bidirectional, Mode::TurnRestricted, Mode::Triples),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

TEST(PrivateIsland, WalkOrderAndSizeLimit) {
  GraphSpec spec = tiny_spec(6);
  // 0 -(2)-> 1 -(4)-> 3, 0 -(1)-> 2, 2 -(0)-> 4, 2 -(5)-> 5: depth-first, last pushed first.
  spec.edges = {edge(0, 1, 1, 2), edge(0, 2, 1, 1), edge(1, 3, 1, 4), edge(2, 4, 1, 0),
                edge(2, 5, 1, 5)};
  auto g = open_graph(spec);
  EXPECT_EQ(vr::router::private_island_from(g->graph, 0).nodes,
            (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(vr::router::private_island_from(g->graph, 2).nodes, std::vector<std::uint32_t>{2});

  // A private network of 10,050 nodes: the island stops at exactly 10,000.
  GraphSpec big;
  for (std::uint32_t i = 0; i < 10'050; ++i) {
    big.nodes.push_back({47.0f + 1e-4f * static_cast<float>(i % 100), 8.0f + 1e-4f * static_cast<float>(i / 100),
                         static_cast<std::int64_t>(i + 1)});
    if (i > 0) big.edges.push_back(edge(i - 1, i, 10, 3));
  }
  auto gb = open_graph(big);
  const auto island = vr::router::private_island_from(gb->graph, 0);
  EXPECT_EQ(island.nodes.size(), vr::router::PRIVATE_ISLAND_LIMIT);
  EXPECT_TRUE(island.contains(9'999));
  EXPECT_FALSE(island.contains(10'000));
}

TEST(TurnPenalty, Angles) {
  struct Case {
    const char* what;
    double in, out;
    std::uint32_t exits;
    double expected;
  };
  const std::vector<Case> cases = {
      {"straight on", 10, 10, 3, 0},
      {"left 90", 0, 270, 3, 0},
      {"left 135", 0, 225, 3, 125},
      {"left 170, three exits", 0, 190, 3, 500 + 500 * (80.0 / 90) * (80.0 / 90)},
      {"left 170, two exits", 0, 190, 2, 500 * (80.0 / 90) * (80.0 / 90)},
      {"straight back", 45, 225, 3, 500},
      {"straight back, dead end", 45, 225, 1, 0},
      {"sharp right 160", 350, 150, 3, 500},
      {"right 90 across north", 300, 30, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(vr::router::turn_penalty(c.in, c.out, c.exits), c.expected, 1e-9) << c.what;
  }
  EXPECT_NEAR(vr::router::initial_bearing_deg(0, 0, 1, 0), 0.0, 1e-9);
  EXPECT_NEAR(vr::router::initial_bearing_deg(0, 0, 0, -1), 270.0, 1e-9);
}

// The penalty wraps angles without fmod where it can; the bits must be those of the fmod form, on
// bearings in range and on any other value.
TEST(TurnPenalty, SameBitsAsWrappingWithFmod) {
  const auto reference = [](double in, double out, std::uint32_t exits) {
    double back = 0.0;
    if (exits >= 3) {
      double d = std::fmod(std::fabs(in - out), 360.0);
      if (d > 180.0) d = 360.0 - d;
      if (d > 150.0) back = 500.0;
    }
    double left = 0.0;
    const double t = std::fmod(out - in + 360.0, 360.0);
    if (exits >= 2 && t > 180.0 && 360.0 - t > 90.0) {
      const double x = (360.0 - t - 90.0) / 90.0;
      left = x * x * 500.0;
    }
    return back + left;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> bearings = {0.0,   -0.0,  1e-300, 89.99999999999999,
                                  180.0, 180.1, 270.0,  359.99999999999994,
                                  360.0, 719.9, 720.0,  -30.0,
                                  1e300, nan,   inf};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> any(0.0, 360.0);
  for (int i = 0; i < 200; ++i) bearings.push_back(any(rng));
  for (double in : bearings) {
    for (double out : bearings) {
      for (std::uint32_t exits : {2u, 3u}) {
        const double got = vr::router::turn_penalty(in, out, exits);
        const double want = reference(in, out, exits);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << in << " -> " << out << ", " << exits << " exits";
      }
    }
  }
}

namespace {

// A crossing: 0 (south) -> 1 (centre) -> 2 (north); 1 -> 3 (west); 3 -> 2 and 4 (east) -> 1.
GraphSpec crossing() {
  GraphSpec spec;
  spec.nodes = {{0.0f, 0.0f, 10}, {0.001f, 0.0f, 11}, {0.002f, 0.0f, 12}, {0.001f, -0.001f, 13},
                {0.001f, 0.001f, 14}};
  spec.edges = {edge(0, 1, 200), edge(1, 2, 200), edge(1, 3, 200), edge(3, 2, 300),
                edge(4, 1, 200)};
  return spec;
}

}  // namespace

TEST(TurnRestricted, PairsTriplesAndPenalties) {
  // The pair (0->1, 1->2) forbids going straight on; the route turns left (90 degrees, free).
  GraphSpec spec = crossing();
  spec.restriction_pairs = {{0, 1}};
  auto g = open_graph(spec);
  const RouteResult& r = short_route(*g, 0, 2);
  EXPECT_EQ(r.nodes, (std::vector<std::uint32_t>{0, 1, 3, 2}));
  // At node 3 the turn from west-bound onto north-east is a right turn: no penalty either.
  EXPECT_NEAR(r.cost, 700.0, 1e-6);
  // Arriving over another edge, the banned exit is fine.
  EXPECT_EQ(short_route(*g, 4, 2).nodes, (std::vector<std::uint32_t>{4, 1, 2}));

  // A triple ban (10, 11, 12) does the same; (12, 11, 10) is not banned in the other direction.
  GraphSpec tri = crossing();
  tri.restriction_pairs = {{4, 2}};  // keeps the search in this mode
  tri.restriction_triples = {{10, 11, 12}};
  auto gt = open_graph(tri);
  EXPECT_EQ(short_route(*gt, 0, 2).nodes, (std::vector<std::uint32_t>{0, 1, 3, 2}));

  // A left turn of 135 degrees costs 125: 0 north to 1, then south-west to 5 (1 has 3 exits).
  GraphSpec left = crossing();
  left.nodes.push_back({0.0f, -0.001f, 15});
  left.edges.push_back(edge(1, 5, 200));
  left.restriction_pairs = {{4, 2}};
  auto gl = open_graph(left);
  const RouteResult& lr = short_route(*gl, 0, 5);
  EXPECT_EQ(lr.nodes, (std::vector<std::uint32_t>{0, 1, 5}));
  EXPECT_NEAR(lr.cost, 400.0 + 125.0, 0.01);
}

TEST(Triples, BansDetoursApproachAndTieOrder) {
  // a=0 -> b=1 -> c=2 is banned; the detour turns at d=3 and passes b twice.
  for (Mode mode : {Mode::Triples, Mode::TurnRestricted}) {
    SCOPED_TRACE(mode_name(mode));
    GraphSpec spec = tiny_spec(5);
    spec.edges = {edge(0, 1, 10), edge(1, 2, 10), edge(1, 3, 10), edge(3, 1, 10), edge(2, 1, 10),
                  edge(1, 4, 10), edge(1, 0, 10)};
    spec.restriction_triples = {{1000, 1001, 1002}};
    if (mode == Mode::TurnRestricted) select_mode(spec, mode);
    auto g = open_graph(spec);
    EXPECT_EQ(short_route(*g, 0, 2).nodes, (std::vector<std::uint32_t>{0, 1, 3, 1, 2}));
    EXPECT_EQ(short_route(*g, 2, 0).nodes, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(short_route(*g, 0, 4).nodes, (std::vector<std::uint32_t>{0, 1, 4}));
    // Approaching 1 from 0: the first edge 1 -> 2 is banned; the path shows the loop back through
    // the start.
    EXPECT_EQ(ok(vr::router::find_route_with_approach(g->graph, 1, 2, car_short(), BUDGET, 1000))
                  .nodes,
              (std::vector<std::uint32_t>{1, 3, 1, 2}));
    EXPECT_EQ(ok(vr::router::find_route_with_approach(g->graph, 1, 2, car_short(), BUDGET, 1003))
                  .nodes,
              (std::vector<std::uint32_t>{1, 2}));
  }

  // Equal f: the larger node first, then the larger previous id. Nodes 1 and 2 share a position,
  // so both ways 0 -> {1, 2} -> 3 tie all the way.
  for (bool larger_id_on_node_1 : {false, true}) {
    GraphSpec spec;
    spec.nodes = {{47.0f, 8.0f, 100}, {47.0f, 8.00001f, larger_id_on_node_1 ? 500 : 400},
                  {47.0f, 8.00001f, larger_id_on_node_1 ? 400 : 500}, {47.0f, 8.00002f, 103}};
    spec.edges = {edge(0, 1, 10), edge(0, 2, 10), edge(1, 3, 10), edge(2, 3, 10)};
    spec.restriction_triples = {{1, 2, 3}};
    auto g = open_graph(spec);
    const RouteResult& r = short_route(*g, 0, 3);
    EXPECT_EQ(r.nodes[1], larger_id_on_node_1 ? 1u : 2u);
    EXPECT_EQ(r.explored, 4u);
  }
}

TEST(Bans, SeveralBannedExitsFromOneIncomingEdge) {
  // 0 (south) -> 1 (centre); from 1 north to 2, west to 3 or east to 4, each on to 5 (far north).
  // Via 2 is the shortest, via 3 the next; both are banned after 0 -> 1, as a restriction that
  // allows only one exit bans all the others. (Near the nodes that `select_mode` adds, so the
  // grid stays small.)
  GraphSpec base;
  base.nodes = {{46.01f, 7.01f, 10},   {46.011f, 7.01f, 11},  {46.012f, 7.01f, 12},
                {46.011f, 7.009f, 13}, {46.011f, 7.011f, 14}, {46.013f, 7.01f, 15}};
  base.edges = {edge(0, 1, 200), edge(1, 2, 200), edge(1, 3, 200), edge(1, 4, 200),
                edge(2, 5, 120), edge(3, 5, 300), edge(4, 5, 400)};
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<GraphSpec::Triple> triples;
    bool extra_pair;  // a pair elsewhere, so that triples run in the turn-restricted search
  };
  const std::vector<Case> cases = {
      {"two pairs", {{0, 1}, {0, 2}}, {}, false},
      {"two triples", {}, {{10, 11, 12}, {10, 11, 13}}, false},
      {"two triples, turn-restricted search", {}, {{10, 11, 12}, {10, 11, 13}}, true},
      {"a pair and a triple", {{0, 2}}, {{10, 11, 12}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphSpec spec = base;
    spec.restriction_pairs = c.pairs;
    spec.restriction_triples = c.triples;
    if (c.extra_pair) select_mode(spec, Mode::TurnRestricted);
    auto g = open_graph(spec);
    const RouteResult& r = short_route(*g, 0, 5);
    EXPECT_EQ(r.nodes, (std::vector<std::uint32_t>{0, 1, 4, 5}));
    // A right turn at 1 and single exits after it: no turn penalty.
    EXPECT_NEAR(r.cost, 800.0, 1e-3);
    // Each ban holds only after its own incoming edge: from 1 itself every exit is open.
    EXPECT_EQ(short_route(*g, 1, 5).nodes, (std::vector<std::uint32_t>{1, 2, 5}));
  }
}

namespace {

// Runs `body` with INFO events of the router on and returns what they printed.
template <typename F>
std::string router_log(F&& body) {
  static const bool installed =
      vr::log::install(
      vr::log::Filter{vr::log::Level::Off, {{"velorin_routing::router", vr::log::Level::Info, false}}},
      false);
  EXPECT_TRUE(installed);
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Bidirectional, StopRulesAndLogLines) {
  GraphSpec spec = tiny_spec(4);
  // 0 -> 1 -> 2 one way; 0 -> 3 direct; 2 unreachable from 3.
  spec.edges = {edge(0, 1, 10), edge(1, 2, 10), edge(0, 3, 10)};
  auto g = open_graph(spec);
  const RoutingProfile p = car_short();
  struct Case {
    const char* what;
    std::uint32_t start, end;
    std::uint64_t budget;
    std::optional<std::vector<std::uint32_t>> nodes;  // absent: the error below
    std::optional<RouteFindError> error;
    std::uint64_t explored;
    std::vector<std::string> lines;
  };
  const std::string limit1 = "Route search hit step limit (1 steps)";
  const std::vector<Case> cases = {
      {"same node", 1, 1, 2, std::vector<std::uint32_t>{1}, {}, 1, {}},
      {"same node, budget 1", 1, 1, 1, std::vector<std::uint32_t>{1}, {}, 1, {limit1}},
      {"same node, budget 0", 1, 1, 0, std::vector<std::uint32_t>{1}, {}, 0,
       {"Route search hit step limit (0 steps)",
        "Forward search DID reach end node with cost=0.0, using forward-only path"}},
      {"one-way chain used by both sides", 0, 2, 100, std::vector<std::uint32_t>{0, 1, 2}, {}, 5, {}},
      {"budget reached after the meeting", 0, 2, 3, std::vector<std::uint32_t>{0, 1, 2}, {}, 3,
       {"Route search hit step limit (3 steps)"}},
      {"budget reached before the meeting, end unreached", 0, 2, 2, {},
       RouteFindError::step_limit(2), 0, {"Route search hit step limit (2 steps)"}},
      {"forward side relaxed the end", 0, 3, 1, std::vector<std::uint32_t>{0, 3}, {}, 1,
       {limit1, "Forward search DID reach end node with cost=10.0, using forward-only path"}},
      {"separate components", 3, 2, 100, {}, RouteFindError::no_route(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteOutcome outcome;
    std::string out = router_log([&] { outcome = vr::router::find_route(g->graph, c.start, c.end, p, c.budget); });
    if (c.nodes) {
      const RouteResult& r = ok(outcome);
      EXPECT_EQ(r.nodes, *c.nodes);
      EXPECT_EQ(r.explored, c.explored);
    } else {
      EXPECT_EQ(error_of(outcome), c.error);
    }
    std::size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines.size()) << out;
    for (const auto& line : c.lines) {
      EXPECT_NE(out.find(line), std::string::npos) << out;
      EXPECT_NE(out.find("velorin_routing::router"), std::string::npos) << out;
    }
  }
}

namespace {

GraphSpec random_spec(std::mt19937_64& rng, std::uint32_t n) {
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  GraphSpec spec;
  for (std::uint32_t i = 0; i < n; ++i) {
    spec.nodes.push_back({static_cast<float>(47.0 + uniform() * 0.02),
                          static_cast<float>(8.0 + uniform() * 0.03), 5000 + static_cast<std::int64_t>(i)});
  }
  const std::uint32_t edges = n * 3;
  for (std::uint32_t k = 0; k < edges; ++k) {
    const auto s = static_cast<std::uint32_t>(rng() % n);
    auto t = static_cast<std::uint32_t>(rng() % n);
    if (k % 3 == 0 && s + 1 < n) t = s + 1;  // some chains, so most pairs connect
    const auto& a = spec.nodes[s];
    const auto& b = spec.nodes[t];
    const double d = vr::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon);
    GraphEdge e = edge(s, t, static_cast<float>(d * (1.0 + uniform()) + 1.0 + uniform() * 30));
    e.road_class = static_cast<std::uint8_t>(rng() % 16);
    const std::uint8_t limits[] = {0, 0, 20, 30, 50, 90, 130};
    e.speed_limit_kmh = limits[rng() % 7];
    spec.edges.push_back(e);
  }
  return spec;
}

// The optimum over (incoming edge) states with the router's turn penalties, for the search that
// prices turns; `price_view` prices a decoded edge (every edge of these graphs is usable).
template <typename PriceView>
double turn_aware_optimum(const MappedGraph& g, std::uint32_t s, std::uint32_t t,
                          PriceView&& price_view) {
  const std::uint32_t m = g.edge_count();
  std::vector<double> dist(m, INFINITY);
  using Entry = std::pair<double, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q;
  auto price = [&](std::uint32_t e) { return price_view(g.edge(e)); };
  auto [f0, l0] = g.out_edge_range(s);
  for (std::uint32_t e = f0; e < l0; ++e) {
    if (price(e) < dist[e]) q.push({dist[e] = price(e), e});
  }
  if (s == t) return 0.0;
  while (!q.empty()) {
    auto [d, e] = q.top();
    q.pop();
    if (d > dist[e]) continue;
    const std::uint32_t u = g.edge(e).target;
    if (u == t) return d;
    std::uint32_t p_node = 0;
    for (std::uint32_t x = 0; x < g.node_count(); ++x) {
      auto [a, b] = g.out_edge_range(x);
      if (e >= a && e < b) p_node = x;
    }
    auto [pl, plo] = g.node_lat_lon(p_node);
    auto [ul, ulo] = g.node_lat_lon(u);
    const double b1 = vr::router::initial_bearing_deg(pl, plo, ul, ulo);
    auto [first, last] = g.out_edge_range(u);
    for (std::uint32_t f = first; f < last; ++f) {
      auto [vl, vlo] = g.node_lat_lon(g.edge(f).target);
      const double turn =
          vr::router::turn_penalty(b1, vr::router::initial_bearing_deg(ul, ulo, vl, vlo), last - first);
      const double nd = d + price(f) + turn;
      if (nd < dist[f]) q.push({dist[f] = nd, f});
    }
  }
  return INFINITY;
}

}  // namespace

TEST(RouterRandomized, EveryModeFindsTheOptimum) {
  std::mt19937_64 rng(20240611);
  vr::router::SearchWorkspace ws;
  int compared = 0;
  for (int round = 0; round < 12; ++round) {
    const GraphSpec spec = random_spec(rng, 20 + static_cast<std::uint32_t>(rng() % 40));
    auto g = open_graph(spec);
    const auto n = g->graph.node_count();
    for (const RoutingProfile& profile : {car_short(), car_fast()}) {
      const auto& car = *profile.car();
      const auto price = [&](const vr::graph::EdgeView& v) {
        return static_cast<double>(car.compute_cost_inline(v.highway_type, v.speed_limit_kmh != 0,
                                                           v.speed_limit_kmh, v.is_toll,
                                                           v.country_code, v.distance_m));
      };
      for (int q = 0; q < 8; ++q) {
        const auto s = static_cast<std::uint32_t>(rng() % n);
        const auto t = static_cast<std::uint32_t>(rng() % n);
        const auto plain = test_support::plain_dijkstra(g->graph, s, t, price);
        const vr::router::Islands islands{vr::router::private_island_from(g->graph, s),
                                          vr::router::private_island_from(g->graph, t)};
        const RouteOutcome outcomes[] = {
            vr::router::find_route_bidirectional(g->graph, s, t, profile, BUDGET, islands, ws),
            vr::router::find_route_with_triples(g->graph, s, t, profile, BUDGET, std::nullopt, islands, ws),
            vr::router::find_route_turn_restricted(g->graph, s, t, profile, BUDGET, std::nullopt, islands, ws)};
        const double optimum[] = {plain.cost, plain.cost,
                                  turn_aware_optimum(g->graph, s, t, price)};
        for (int mode = 0; mode < 3; ++mode) {
          SCOPED_TRACE(testing::Message() << "round " << round << " mode " << mode << " " << s << "->" << t);
          if (!plain.found) {
            EXPECT_EQ(error_of(outcomes[mode]), RouteFindError::no_route());
            continue;
          }
          const RouteResult& r = ok(outcomes[mode]);
          ASSERT_FALSE(r.nodes.empty());
          EXPECT_NEAR(r.cost, optimum[mode], 1e-6 * (1.0 + optimum[mode]));
          EXPECT_EQ(r.nodes.front(), s);
          EXPECT_EQ(r.nodes.back(), t);
          // A real path: each step uses its cheapest edge; the sum (with the turns priced by the
          // turn-aware search) gives the reported cost.
          double sum = 0.0;
          for (std::size_t k = 0; k + 1 < r.nodes.size(); ++k) {
            double best = INFINITY;
            auto [first, last] = g->graph.out_edge_range(r.nodes[k]);
            for (std::uint32_t e = first; e < last; ++e) {
              auto v = g->graph.edge(e);
              if (v.target != r.nodes[k + 1]) continue;
              best = std::min(best, static_cast<double>(car.compute_cost_inline(
                                        v.highway_type, v.speed_limit_kmh != 0, v.speed_limit_kmh,
                                        v.is_toll, v.country_code, v.distance_m)));
            }
            ASSERT_TRUE(std::isfinite(best)) << "no edge " << r.nodes[k] << "->" << r.nodes[k + 1];
            sum += best;
            if (mode == 2 && k > 0) {
              auto [al, alo] = g->graph.node_lat_lon(r.nodes[k - 1]);
              auto [bl, blo] = g->graph.node_lat_lon(r.nodes[k]);
              auto [cl, clo] = g->graph.node_lat_lon(r.nodes[k + 1]);
              sum += vr::router::turn_penalty(vr::router::initial_bearing_deg(al, alo, bl, blo),
                                              vr::router::initial_bearing_deg(bl, blo, cl, clo),
                                              g->graph.out_degree(r.nodes[k]));
            }
          }
          EXPECT_NEAR(sum, r.cost, 1e-6 * (1.0 + r.cost));
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 200);
}

// The electric-vehicle estimate stays below the cost of the cheapest route for the values a vehicle
// file may hold: no base consumption, class factors below 1 (raised to 1), the widest class speeds,
// a closed class, the largest time weight. A time weight of 0 or less adds no time to the cost, and
// the estimate follows: the search is the one of weight 0, step for step.
TEST(RouterRandomized, EvEstimateStaysBelowTheCheapestRoute) {
  using vr::config::EvConfig;
  struct Vehicle {
    const char* name;
    void (*set)(EvConfig&);
  };
  const Vehicle vehicles[] = {
      {"weight 0", [](EvConfig& v) { v.time_weight = 0.0f; }},
      {"weight -100", [](EvConfig& v) { v.time_weight = -100.0f; }},
      {"weight -0", [](EvConfig& v) { v.time_weight = -0.0f; }},
      {"defaults", [](EvConfig&) {}},
      {"time only",
       [](EvConfig& v) {
         v.base_consumption_wh_per_km = 0.0f;
         v.aero_factor = 0.0f;
       }},
      {"no base, weight -3e38",
       [](EvConfig& v) {
         v.base_consumption_wh_per_km = 0.0f;
         v.time_weight = -3e38f;
       }},
      {"widest",
       [](EvConfig& v) {
         v.base_consumption_wh_per_km = 100000.0f;
         v.time_weight = 1e6f;
         v.aero_factor = 1000.0f;
         v.road_class_factors = {{"residential", 0.5f}, {"primary", -7.0f}, {"tertiary", 1e6f}};
         v.speed_table = {{"motorway", 1000.0f}, {"residential", 1.0f}, {"service", 0.0f}};
       }},
  };
  const char* mode_names[] = {"bidirectional", "triples", "turn"};
  std::mt19937_64 rng(20270103);
  vr::router::SearchWorkspace ws;
  int compared = 0;
  for (int round = 0; round < 6; ++round) {
    const GraphSpec spec = random_spec(rng, 20 + static_cast<std::uint32_t>(rng() % 40));
    auto g = open_graph(spec);
    const auto n = g->graph.node_count();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trips;
    for (int q = 0; q < 8; ++q) {
      trips.push_back(
          {static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
    }
    // The searches of weight 0 per trip, which every other weight of 0 or less must repeat.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<RouteOutcome>> weight_0;
    for (const Vehicle& vehicle : vehicles) {
      EvConfig config;
      vehicle.set(config);
      const RoutingProfile profile{vr::profile::EvProfile::from_config(config)};
      const auto& ev = *profile.ev();
      const auto price = [&](const vr::graph::EdgeView& v) {
        return static_cast<double>(ev.compute_cost_inline(
            v.highway_type, v.speed_limit_kmh != 0, v.speed_limit_kmh, v.is_toll, v.country_code,
            v.distance_m, v.from_elevation_m, v.to_elevation_m, v.has_elevation, v.has_elevation));
      };
      for (const auto& [s, t] : trips) {
        SCOPED_TRACE(testing::Message()
                     << vehicle.name << " round " << round << " " << s << "->" << t);
        const vr::router::Islands islands{vr::router::private_island_from(g->graph, s),
                                          vr::router::private_island_from(g->graph, t)};
        const std::vector<RouteOutcome> outcomes = {
            vr::router::find_route_bidirectional(g->graph, s, t, profile, BUDGET, islands, ws),
            vr::router::find_route_with_triples(g->graph, s, t, profile, BUDGET, std::nullopt,
                                                islands, ws),
            vr::router::find_route_turn_restricted(g->graph, s, t, profile, BUDGET, std::nullopt,
                                                   islands, ws)};
        const auto plain = test_support::plain_dijkstra(g->graph, s, t, price);
        const double optimum[] = {plain.cost, plain.cost,
                                  turn_aware_optimum(g->graph, s, t, price)};
        for (std::size_t mode = 0; mode < 3; ++mode) {
          SCOPED_TRACE(mode_names[mode]);
          if (!plain.found) {
            EXPECT_EQ(error_of(outcomes[mode]), RouteFindError::no_route());
            continue;
          }
          EXPECT_NEAR(ok(outcomes[mode]).cost, optimum[mode], 1e-6 * (1.0 + optimum[mode]));
          ++compared;
        }
        const bool no_time = config.time_weight && *config.time_weight <= 0.0f;
        if (plain.found && no_time && config.base_consumption_wh_per_km > 0.0f) {
          auto [known, fresh] = weight_0.try_emplace({s, t}, outcomes);
          for (std::size_t mode = 0; !fresh && mode < 3; ++mode) {
            const RouteResult a = ok(known->second[mode]);
            const RouteResult b = ok(outcomes[mode]);
            EXPECT_EQ(a.nodes, b.nodes) << mode_names[mode];
            EXPECT_EQ(a.cost, b.cost) << mode_names[mode];
            EXPECT_EQ(a.explored, b.explored) << mode_names[mode];
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 300);
}

TEST(Triples, NodesOfHighInDegree) {
  // A hub reached from many nodes keeps one state per way in; past a few ways in they are found
  // through an index rather than the node's chain. Around that switch and well past it, the
  // search must find the same routes as the search over incoming edges. A second, shorter edge
  // from every node into the hub makes each of the hub's states improve once after it was made.
  vr::router::SearchWorkspace ws;
  for (std::uint32_t in_degree : {15u, 16u, 17u, 18u, 40u, 1000u}) {
    SCOPED_TRACE(in_degree);
    GraphSpec spec = test_support::make_hub_graph(in_degree);
    // The banned first node moves onto the straight line from the start to the hub: its way in
    // is the cheapest, made first, and must stay apart from every later way in.
    spec.nodes[3].lat = spec.nodes[0].lat;
    spec.nodes[3].lon = (spec.nodes[0].lon + spec.nodes[1].lon) / 2;
    const std::size_t first_edges = spec.edges.size();
    for (std::size_t i = 0; i < first_edges; ++i) {
      GraphEdge& e = spec.edges[i];
      if (e.source == 3 || e.target == 3) {
        const GraphNode& a = spec.nodes[e.source];
        const GraphNode& b = spec.nodes[e.target];
        e.length_m = static_cast<float>(vr::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon) + 1.0);
      }
      if (e.target != 1 || e.source < 3) continue;
      GraphEdge shorter = e;
      shorter.length_m -= 0.5f;
      spec.edges.push_back(shorter);
    }
    auto g = open_graph(spec);
    for (const RoutingProfile& profile : {car_short(), car_fast()}) {
      for (std::uint32_t start : {0u, 3u, 4u, 2 + in_degree}) {
        SCOPED_TRACE(start);
        const vr::router::Islands islands{vr::router::private_island_from(g->graph, start),
                                          vr::router::private_island_from(g->graph, 2)};
        const RouteOutcome triples = vr::router::find_route_with_triples(
            g->graph, start, 2, profile, BUDGET, std::nullopt, islands, ws);
        const RouteOutcome edges = vr::router::find_route_turn_restricted(
            g->graph, start, 2, profile, BUDGET, std::nullopt, islands, ws);
        if (start == 3) {
          // The first node's way over the hub to the end is banned.
          EXPECT_EQ(error_of(triples), RouteFindError::no_route());
          EXPECT_EQ(error_of(edges), RouteFindError::no_route());
          continue;
        }
        const RouteResult& r = ok(triples);
        EXPECT_EQ(r.cost, ok(edges).cost);
        // One state per (previous id, node), each made from a state of the node it names.
        std::set<std::pair<std::int64_t, std::uint32_t>> keys;
        std::uint32_t hub_states = 0;
        for (const auto& state : ws.triple_states) {
          EXPECT_TRUE(keys.insert({state.prev_osm_id, state.node}).second);
          if (state.parent < ws.triple_states.size()) {
            EXPECT_EQ(g->graph.node_osm_id(ws.triple_states[state.parent].node), state.prev_osm_id);
          }
          hub_states += state.node == 1;
        }
        if (start == 0) {
          EXPECT_GT(hub_states, std::min(in_degree, 20u) - 3);
        }
        ASSERT_GE(r.nodes.size(), 3u);
        EXPECT_NE(r.nodes[r.nodes.size() - 3], 3u);
        EXPECT_EQ(r.nodes[r.nodes.size() - 2], 1u);
      }
    }
  }
}

namespace {

// A random network with the data the restricted searches act on: about a third of its edges are
// motorways (the car profile's top speed) exactly as long as the straight line (to the next
// decimetre), so the heuristic is tight along them and any overestimate shows in a wrong optimum;
// some edges carry access classes 1-7; some incoming edges have several banned exits, as pairs
// and as triples.
GraphSpec restricted_random_spec(std::mt19937_64& rng, std::uint32_t n) {
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  GraphSpec spec;
  for (std::uint32_t i = 0; i < n; ++i) {
    spec.nodes.push_back({static_cast<float>(47.0 + uniform() * 0.02),
                          static_cast<float>(8.0 + uniform() * 0.03),
                          7000 + static_cast<std::int64_t>(i)});
  }
  std::vector<std::vector<std::uint32_t>> out(n);  // edges as given, by source
  for (std::uint32_t k = 0; k < n * 3; ++k) {
    const auto s = static_cast<std::uint32_t>(rng() % n);
    auto t = static_cast<std::uint32_t>(rng() % n);
    if (k % 3 == 0 && s + 1 < n) t = s + 1;
    GraphEdge e;
    if (rng() % 3 == 0) {
      e = motorway(spec, s, t, 1.0);
    } else {
      const auto& a = spec.nodes[s];
      const auto& b = spec.nodes[t];
      const double d = vr::spatial::haversine_m(a.lat, a.lon, b.lat, b.lon);
      e = edge(s, t, static_cast<float>(d * (1.0 + uniform()) + 1.0 + uniform() * 30));
      e.road_class = static_cast<std::uint8_t>(rng() % 16);
      const std::uint8_t limits[] = {0, 0, 20, 30, 50, 90, 130};
      e.speed_limit_kmh = limits[rng() % 7];
    }
    if (rng() % 8 == 0) e.access_class = static_cast<std::uint8_t>(1 + rng() % 7);
    out[s].push_back(static_cast<std::uint32_t>(spec.edges.size()));
    spec.edges.push_back(e);
  }
  // Up to three banned exits per chosen incoming edge, half of the choices as pairs and half as
  // triples.
  for (std::uint32_t k = 0; k < n; ++k) {
    const auto in = static_cast<std::uint32_t>(rng() % spec.edges.size());
    const auto& exits = out[spec.edges[in].target];
    for (std::uint32_t j = 0, bans = 1 + rng() % 3; j < bans && !exits.empty(); ++j) {
      const std::uint32_t exit = exits[rng() % exits.size()];
      if (k % 2 == 0) {
        spec.restriction_pairs.push_back({in, exit});
      } else {
        spec.restriction_triples.push_back({spec.nodes[spec.edges[in].source].osm_id,
                                            spec.nodes[spec.edges[in].target].osm_id,
                                            spec.nodes[spec.edges[exit].target].osm_id});
      }
    }
  }
  return spec;
}

}  // namespace

TEST(RouterRandomized, BansAccessClassesAndTightHeuristicMatchStateDijkstra) {
  std::mt19937_64 rng(20261214);
  vr::router::SearchWorkspace ws;
  int compared = 0, found = 0;
  for (int round = 0; round < 12; ++round) {
    const GraphSpec spec = restricted_random_spec(rng, 20 + static_cast<std::uint32_t>(rng() % 40));
    auto g = open_graph(spec);
    const auto n = g->graph.node_count();
    for (const RoutingProfile& profile : {car_short(), car_fast()}) {
      const auto& car = *profile.car();
      auto price = [&](const vr::graph::EdgeView& v) {
        return static_cast<double>(car.compute_cost_inline(v.highway_type, v.speed_limit_kmh != 0,
                                                           v.speed_limit_kmh, v.is_toll,
                                                           v.country_code, v.distance_m));
      };
      auto turn = [&](std::uint32_t p, std::uint32_t u, std::uint32_t v, std::uint32_t out_degree) {
        auto [pl, plo] = g->graph.node_lat_lon(p);
        auto [ul, ulo] = g->graph.node_lat_lon(u);
        auto [vl, vlo] = g->graph.node_lat_lon(v);
        return vr::router::turn_penalty(vr::router::initial_bearing_deg(pl, plo, ul, ulo),
                                        vr::router::initial_bearing_deg(ul, ulo, vl, vlo),
                                        out_degree);
      };
      for (int q = 0; q < 8; ++q) {
        const auto s = static_cast<std::uint32_t>(rng() % n);
        const auto t = static_cast<std::uint32_t>(rng() % n);
        const vr::router::Islands islands{vr::router::private_island_from(g->graph, s),
                                          vr::router::private_island_from(g->graph, t)};
        const RouteOutcome outcomes[] = {
            vr::router::find_route_bidirectional(g->graph, s, t, profile, BUDGET, islands, ws),
            vr::router::find_route_with_triples(g->graph, s, t, profile, BUDGET, std::nullopt,
                                                islands, ws),
            vr::router::find_route_turn_restricted(g->graph, s, t, profile, BUDGET, std::nullopt,
                                                   islands, ws)};
        const test_support::StateDijkstraRules rules[] = {
            {}, {false, true, false}, {true, true, true}};
        for (int mode = 0; mode < 3; ++mode) {
          SCOPED_TRACE(testing::Message()
                       << "round " << round << " mode " << mode << " " << s << "->" << t);
          const double optimum =
              test_support::state_dijkstra(g->graph, s, t, rules[mode], price, turn);
          ++compared;
          if (!std::isfinite(optimum)) {
            EXPECT_EQ(error_of(outcomes[mode]), RouteFindError::no_route());
            continue;
          }
          ++found;
          const RouteResult& r = ok(outcomes[mode]);
          ASSERT_FALSE(r.nodes.empty());
          EXPECT_NEAR(r.cost, optimum, 1e-6 * (1.0 + optimum));
          EXPECT_EQ(r.nodes.front(), s);
          EXPECT_EQ(r.nodes.back(), t);
          for (std::size_t k = 1; mode > 0 && k + 1 < r.nodes.size(); ++k) {
            const vr::graph::RestrictionTriple step{g->graph.node_osm_id(r.nodes[k - 1]),
                                                    g->graph.node_osm_id(r.nodes[k]),
                                                    g->graph.node_osm_id(r.nodes[k + 1])};
            EXPECT_FALSE(std::binary_search(g->graph.restriction_triples.begin(),
                                            g->graph.restriction_triples.end(), step))
                << "banned turn at " << r.nodes[k];
          }
        }
      }
    }
  }
  // Enough of both outcomes to mean something.
  EXPECT_GT(found, 200);
  EXPECT_GT(compared - found, 20);
}
