// Fuzz target for the route searches on whatever graph a file yields: each search mode (the
// bidirectional search, the search over incoming edges, the search over banned triples and the
// dispatching entry point with an approach) runs between a few node pairs under two profiles
// with a small step budget. Every outcome must be a path along the graph's edges from start
// to end, "no route" or the step limit; nothing may read out of bounds, and a search that
// does more than about linear work per step shows up as a slow input (fuzz/run.sh sets the limit).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "fuzz_input.h"
#include "graph.h"
#include "profile.h"
#include "router.h"

namespace {

namespace graph = velorin_routing::graph;
namespace profile = velorin_routing::profile;
namespace router = velorin_routing::router;

// Large enough to cross the seed graphs, small enough that a search that is linear per step
// stays well inside the per-input time limit.
constexpr std::uint64_t BUDGET = 50'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A step of a path: an edge of `from`'s outgoing range, or an entry of `to`'s reverse adjacency
// (which the backward search walks; an embedded reverse adjacency is trusted as the file gives it).
bool joined(const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to) {
  auto [first, end] = g.out_edge_range(from);
  for (std::uint32_t e = first; e < end; ++e) {
    if (g.edge(e).target == to) return true;
  }
  for (graph::IncomingEdge in : g.incoming_edges(to)) {
    if (in.source == from) return true;
  }
  return false;
}

void check_outcome(const graph::MappedGraph& g, const router::RouteOutcome& outcome,
                   std::uint32_t start, std::uint32_t end) {
  if (const auto* failed = std::get_if<router::RouteFindError>(&outcome)) {
    check(failed->kind == router::RouteFindError::Kind::NoRoute || failed->max_steps == BUDGET);
    return;
  }
  const auto& route = std::get<router::RouteResult>(outcome);
  check(!route.nodes.empty() && route.nodes.front() == start && route.nodes.back() == end);
  check(!std::isnan(route.cost) && route.explored <= BUDGET);
  for (std::size_t i = 1; i < route.nodes.size(); ++i) {
    check(joined(g, route.nodes[i - 1], route.nodes[i]));
  }
}

const profile::RoutingProfile& profile_at(int which) {
  static const profile::RoutingProfile car =
      profile::RoutingProfile::by_name_with_config("car-fast", {});
  static const profile::RoutingProfile ev =
      profile::RoutingProfile::by_name_with_config("ev-default", {});
  return which == 0 ? car : ev;
}

void search(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  if (n == 0) return;
  // The two ends of the node list, the third node (the far side of a hub in the seed graphs)
  // and two from the middle; the profiles take turns, which keeps large inputs quick.
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {0, n - 1}, {n - 1, 0}, {0, std::min(2u, n - 1)}, {n / 2, n / 3}};
  router::SearchWorkspace ws;
  int turn = 0;
  for (const auto& [s, t] : pairs) {
    const auto& prof = profile_at(turn++ % 2);
    const router::Islands islands{router::private_island_from(g, s),
                                  router::private_island_from(g, t)};
    check(islands.origin.nodes.size() <= router::PRIVATE_ISLAND_LIMIT);
    const std::optional<std::int64_t> approach = g.node_osm_id(t);
    check_outcome(g, router::find_route_bidirectional(g, s, t, prof, BUDGET, islands, ws), s, t);
    check_outcome(
        g, router::find_route_turn_restricted(g, s, t, prof, BUDGET, std::nullopt, islands, ws), s,
        t);
    check_outcome(g, router::find_route_with_triples(g, s, t, prof, BUDGET, approach, islands, ws),
                  s, t);
    check_outcome(g, router::find_route_with_approach(g, s, t, prof, BUDGET, approach, ws), s, t);
  }
  // Nodes the graph does not hold are no route, never an access.
  check(std::holds_alternative<router::RouteFindError>(
      router::find_route(g, n, 0, profile_at(0), BUDGET)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto g = fuzz_support::open_graph(data, size)) search(*g);
  return 0;
}
