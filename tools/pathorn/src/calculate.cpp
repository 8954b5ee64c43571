/*
 * Runs the route calculation command from the configuration directory and command line options to
 * a printed report. The start and end points come from the navigation file with command line
 * overrides, addresses being searched in the database; then the nodes and edges of a box around
 * both points are read in one read transaction. The edges that the routing profile can use form an
 * in-memory graph store, and a spatial grid yields routable candidate nodes near each point. Start
 * and end pairs are searched until one gives a route, which is summarised, printed and optionally
 * saved as GeoJSON. For an EV profile, charging stops are planned last.
 */
#include "calculate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "charging.h"
#include "commands.h"
#include "config.h"
#include "database.h"
#include "ev_routing.h"
#include "graph_store.h"
#include "profile.h"
#include "route_geojson.h"
#include "spatial.h"
#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace pathorn {

namespace log = velorin_routing::log;
namespace config = velorin_routing::config;
namespace database = velorin_routing::database;
namespace profile = velorin_routing::profile;
namespace graph_store = velorin_routing::graph_store;
namespace spatial = velorin_routing::spatial;
namespace charging = velorin_routing::charging;
namespace ev_routing = velorin_routing::ev_routing;
using velorin_routing::util::fail;
using velorin_routing::util::fmt_fixed;
using velorin_routing::util::fmt_num;
using velorin_routing::util::saturating_cast;

namespace {

constexpr std::string_view kTarget = "pathorn";

// Only routable nodes within this distance of a point become start or end candidates.
constexpr double CANDIDATE_RADIUS_M = 500.0;
constexpr double GRID_CELL_DEG = 0.001;
// Caps the attempts, though `search_pairs` also caps them at the smaller candidate count.
constexpr std::size_t MAX_PAIRS = 100;
// Attempts after this many are still made but only a found route is logged.
constexpr std::size_t LOGGED_ATTEMPTS = 5;
// Step limit handed to each single pair search.
constexpr std::uint64_t MAX_STEPS = 10'000'000;
// Routes with more node ids than this show only their first ids in the report.
constexpr std::size_t SHOWN_ROUTE_IDS = 10;

struct Point {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<std::string> address;
  // Set only by `resolve_point`, so that `check_point` names the address search as the source of
  // both coordinates.
  bool searched = false;  // the coordinates are the address search's
};

// The navigation file's points with the command line's overrides: coordinates first, then an
// address, which wins by setting the coordinates to 0.0 so that it is searched.
void override_points(const cli::Calculate& options, Point& start, Point& end) {
  // Each coordinate is replaced on its own: `--start-lat` alone keeps the navigation file's start
  // longitude.
  if (options.start_lat) start.lat = *options.start_lat;
  if (options.start_lon) start.lon = *options.start_lon;
  if (options.end_lat) end.lat = *options.end_lat;
  if (options.end_lon) end.lon = *options.end_lon;
  // Replacing the whole point also clears `searched` and discards any coordinate options given
  // alongside the address.
  if (options.start_address) start = {0.0, 0.0, options.start_address};
  if (options.end_address) end = {0.0, 0.0, options.end_address};
}

// A point with an address is searched only while both coordinates are 0.0 (-0.0 included).
void resolve_point(database::Client& client, std::string_view which, Point& point) {
  // A navigation file point with an address and nonzero coordinates keeps those coordinates and is
  // never searched.
  if (!point.address || point.lat != 0.0 || point.lon != 0.0) return;
  const database::ResolvedAddress r = resolve_logged(client, which, *point.address);
  point.lat = r.lat;
  point.lon = r.lon;
  point.searched = true;
}

// The point's coordinates go into statements: each is checked with where it came from, the
// address search, else its option, else the navigation file.
void check_point(std::string_view which, const Point& point,
                 const std::optional<double>& lat_option, const std::optional<double>& lon_option,
                 const std::string& navigation_file) {
  // The source is chosen per axis: with only `--start-lat` given, the latitude is reported as from
  // "--start-lat" and the longitude as from the navigation file.
  const auto source = [&](const std::optional<double>& option, std::string_view axis) {
    if (point.searched) return std::string("the address search");
    if (option) return fmt::format("--{}-{}", which, axis);
    return navigation_file;
  };
  check_latitude(which, point.lat, source(lat_option, "lat"));
  check_longitude(which, point.lon, source(lon_option, "lon"));
}

// A text in its debug form: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          // The doubled braces are fmt's escape for literal braces around the hex digits.
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

profile::RoutingProfile choose_profile(const cli::Calculate& options, const config::Config& cfg) {
  const config::RouteConfig& nav = cfg.navigation.route;
  // The command line profile name wins over the navigation file's.
  profile::RoutingProfile prof = profile::RoutingProfile::by_name_with_config(
      options.profile.value_or(nav.profile), cfg.vehicle);
  // The navigation file's toll settings are keyed by upper-cased codes; two spellings of one code
  // leave the later map entry's setting.
  for (const auto& [country, avoid] : nav.avoid_tolls) {
    prof.tolls().insert_or_assign(profile::upper_case_code(country), avoid);
  }
  // Command line toll options are applied after the navigation file's settings, so they take
  // precedence.
  prof = profile::RoutingProfile::with_toll_overrides(std::move(prof), options.avoid_tolls,
                                                      options.allow_tolls, options.allow_all_tolls);
  log::info(kTarget, "Using routing profile: {} (cost unit: {})", prof.name(), prof.cost_unit());
  std::vector<std::string> avoided;
  for (const auto& [country, avoid] : prof.tolls()) {
    // Only countries whose tolls are avoided are listed, each quoted and escaped so that odd codes
    // stay readable in the log.
    if (avoid) avoided.push_back(debug_text(country));
  }
  if (!avoided.empty()) {
    // The codes come from the navigation file and the command line: a long list is cut.
    log::info(kTarget, "Avoiding tolls in: {}",
              velorin_routing::util::message_text(fmt::format("[{}]", fmt::join(avoided, ", "))));
  }
  return prof;
}

// Degrees as the store keeps them: a value beyond the 32-bit range (broken data) becomes an
// infinity rather than an undefined conversion.
float stored_degrees(double degrees) {
  // Example: 1e40 degrees exceeds the float maximum and is stored as +infinity; NaN fails both
  // comparisons and is cast as it is.
  constexpr double largest = std::numeric_limits<float>::max();
  if (degrees > largest) return std::numeric_limits<float>::infinity();
  if (degrees < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(degrees);
}

graph_store::GraphStore build_store(const profile::RoutingProfile& prof,
                                    const std::vector<database::NodeData>& nodes,
                                    const std::vector<database::EdgeData>& edges) {
  log::info(kTarget, "Building in-memory graph store from {} nodes and {} edges...", nodes.size(),
            edges.size());
  graph_store::GraphStore store;
  // Id 0 is outside the store's keys: such a node is left out, and so are its edges.
  for (const database::NodeData& n : nodes) {
    store.add_node(n.id, stored_degrees(n.lat), stored_degrees(n.lon));
  }
  std::size_t skipped = 0;
  for (const database::EdgeData& e : edges) {
    // Edges for which the profile gives no cost are left out of the store and only counted.
    if (const auto cost = prof.usable_cost(e)) {
      store.set_edge(e.from_node, e.to_node, *cost);
    } else {
      ++skipped;
    }
  }
  log::info(kTarget, "Graph built with {} nodes ({} edges skipped due to profile restrictions)",
            store.node_count(), skipped);
  return store;
}

struct Candidate {
  std::int64_t id = 0;
  double distance_m = 0.0;
};

struct FoundRoute {
  std::vector<std::int64_t> ids;
  Candidate start;
  Candidate end;
};

std::optional<FoundRoute> search_pairs(const graph_store::GraphStore& store,
                                       const std::vector<Candidate>& starts,
                                       const std::vector<Candidate>& ends) {
  // Example: 3 start and 50 end candidates give a limit of 3, so only the first start is tried,
  // against the first three ends.
  const std::size_t limit = std::min({starts.size(), ends.size(), MAX_PAIRS});
  log::info(kTarget, "Trying to find route (testing up to {} node pairs)...", limit);
  // One search state serves every attempt.
  graph_store::SearchState state;
  std::size_t attempt = 0;
  for (const Candidate& from : starts) {
    for (const Candidate& to : ends) {
      // Pairs are taken start by start, each start against every end, until the limit is used up.
      if (attempt >= limit) return std::nullopt;
      ++attempt;
      const bool logged = attempt <= LOGGED_ATTEMPTS;
      if (logged) log::info(kTarget, "  Attempt {}: Node {} -> Node {}", attempt, from.id, to.id);
      graph_store::SearchOutcome outcome =
          graph_store::find_route(store, from.id, to.id, MAX_STEPS, state);
      // A failed search, such as one over the step limit, moves on to the next pair rather than
      // failing the command.
      if (const auto* error = std::get_if<graph_store::SearchError>(&outcome)) {
        if (logged) log::info(kTarget, "    Route error: {}", error->debug());
        continue;
      }
      auto& ids = std::get<std::vector<std::int64_t>>(outcome);
      // An empty id list counts as no route and the next pair is tried.
      if (ids.empty()) {
        if (logged) log::info(kTarget, "    No route found (empty result)");
        continue;
      }
      log::info(
          kTarget, "  Route found on attempt {}: start node {} ({}m away), end node {} ({}m away)",
          attempt, from.id, fmt_fixed(from.distance_m, 1), to.id, fmt_fixed(to.distance_m, 1));
      return FoundRoute{std::move(ids), from, to};
    }
  }
  return std::nullopt;
}

// The loaded edges that the route statistics read: those of the route's steps and those leaving
// its first node, a later edge replacing an earlier one between the same nodes. The lookups of
// the statistics give what a table of all loaded edges would, without copying every edge.
EdgeMap route_edge_table(const std::vector<database::EdgeData>& edges,
                         std::span<const std::int64_t> route) {
  std::set<std::pair<std::int64_t, std::int64_t>> steps;
  // One entry per consecutive pair of the route; a single-node route gives none.
  for (std::size_t i = 1; i < route.size(); ++i) steps.insert({route[i - 1], route[i]});
  EdgeMap table;
  for (const database::EdgeData& e : edges) {
    const std::pair<std::int64_t, std::int64_t> key{e.from_node, e.to_node};
    // Expects a nonempty route, as `search_pairs` only returns nonempty ones; `insert_or_assign`
    // lets the later edge between two nodes win.
    if (e.from_node == route.front() || steps.contains(key)) table.insert_or_assign(key, e);
  }
  return table;
}

// Whole hours rounded down and the rest in minutes rounded half away from zero, so 3,599 s reads
// "60 min". Saturating conversions: a negative or NaN time gives 0, a huge one the largest value.
std::string estimated_time_line(double seconds) {
  // Example: 7,260 s gives 2 hours and a rest of 60 s, which is 1 minute, printed "2h 01min".
  const auto hours = saturating_cast<std::uint32_t>(std::floor(seconds / 3600.0));
  // The minutes are not carried into the hours, which is why 3,599 s reads "60 min" rather than
  // "1h 00min".
  const auto minutes =
      saturating_cast<std::uint32_t>(std::round(std::fmod(seconds, 3600.0) / 60.0));
  if (hours == 0) return fmt::format("Estimated time: {} min\n", minutes);
  return fmt::format("Estimated time: {}h {:02}min\n", hours, minutes);
}

std::string route_report(const profile::RoutingProfile& prof, const Point& start, const Point& end,
                         std::span<const std::int64_t> route, const DatabaseRouteSummary& s) {
  std::string report = "\n=== Route Calculation Results ===\n";
  report += fmt::format("Profile: {} ({})\n", prof.name(), prof.cost_unit());
  report += fmt::format("Start: ({}, {})\n", fmt_num(start.lat), fmt_num(start.lon));
  report += fmt::format("End: ({}, {})\n", fmt_num(end.lat), fmt_num(end.lon));
  report += fmt::format("Route nodes: {}\n", route.size());
  report += fmt::format("Total distance: {} km\n", fmt_fixed(s.distance_m / 1000.0, 2));
  // The time line appears only when the summary has a route time.
  if (s.route_time_s) report += estimated_time_line(*s.route_time_s);
  if (s.elevation_found) {
    report += elevation_profile_text(s.ascent_m, s.descent_m, s.min_elevation_m, s.max_elevation_m);
  }
  // Example: a route of 25 nodes prints only its first 10 ids, under a heading that says so.
  if (route.size() <= SHOWN_ROUTE_IDS) {
    report += fmt::format("\nRoute node IDs: [{}]\n", fmt::join(route, ", "));
  } else {
    report += fmt::format("\nRoute node IDs (first {}): [{}]\n", SHOWN_ROUTE_IDS,
                          fmt::join(route.first(SHOWN_ROUTE_IDS), ", "));
  }
  return report;
}

// Cuts the found route into legs with charging stops and prints the EV report.
void electric_vehicle_block(const cli::Calculate& options, const config::Config& cfg,
                            database::Client& client, const config::DatabaseConnection& target,
                            const profile::RoutingProfile& prof, const profile::EvProfile& ev,
                            const std::vector<database::NodeData>& nodes,
                            const std::vector<database::EdgeData>& edges,
                            const database::BoundingBox& box,
                            const std::vector<std::int64_t>& route) {
  // Battery capacity, initial charge and reserve come from the EV profile, the vehicle
  // configuration and the command's charge options.
  const ev_routing::EvPlanParams params =
      ev_routing::ev_plan_params(ev, cfg.vehicle, options.initial_charge, options.min_charge);
  log::info(kTarget, "EV mode: battery {} kWh, initial {} kWh, reserve {} kWh",
            fmt_fixed(params.battery_capacity_kwh, 0), fmt_fixed(params.initial_charge_kwh, 1),
            fmt_fixed(params.min_charge_kwh, 1));
  // The cost and length maps are built from all loaded edges under the same profile as the graph
  // store.
  const ev_routing::EdgeMaps maps = ev_routing::build_edge_maps(edges, prof);
  ev_routing::NodePositions positions;
  positions.reserve(nodes.size());
  for (const database::NodeData& n : nodes)
    positions.insert_or_assign(n.id, std::pair{n.lat, n.lon});
  // The charging stations are read in a second read transaction of their own, committed before the
  // planning starts.
  database::ReadTransaction reads(client, target);
  std::vector<charging::ChargingStation> loaded =
      charging::load_charging_stations(client, box, std::nullopt);
  reads.commit();
  const std::vector<charging::ChargingStation> stations =
      charging::filter_by_plug_types(std::move(loaded), cfg.vehicle.plug_types);
  const ev_routing::EvRouteResult result =
      ev_routing::plan_charge_stops(route, maps.cost, maps.length, positions, stations, params);
  ev_routing::display_ev_route(result);
}

}  // namespace

void run_calculate(const cli::Calculate& options) {
  log::info(kTarget, "Loading configuration from {}", options.config_dir);
  // Configuration loads first, as it gives the database connection, the navigation points and the
  // profile.
  const config::Config cfg = config::Config::load_from_dir(options.config_dir);

  const config::RouteConfig& nav = cfg.navigation.route;
  Point start{nav.start.latitude, nav.start.longitude, nav.start.address};
  Point end{nav.end.latitude, nav.end.longitude, nav.end.address};
  override_points(options, start, end);

  log::info(kTarget, "Connecting to {} database...", options.target);
  const config::DatabaseConnection& target = get_database_connection(cfg.database, options.target);
  database::Client client = database::connect(target);
  // The addresses, nodes and edges are read as one snapshot of the database, where the server can
  // hold one (ReadTransaction); the transaction ends before the search, so that no snapshot is
  // held while the program works on its own.
  database::ReadTransaction reads(client, target);
  // The addresses are searched before the checks, as a point to be searched holds 0.0 coordinates
  // until then.
  resolve_point(client, "start", start);
  resolve_point(client, "end", end);
  const std::string navigation_file = navigation_file_of(options.config_dir);
  check_point("start", start, options.start_lat, options.start_lon, navigation_file);
  check_point("end", end, options.end_lat, options.end_lon, navigation_file);
  check_margin(options.bbox_margin, "--bbox-margin");
  log::info(kTarget, "Route: ({}, {}) -> ({}, {})", fmt_num(start.lat), fmt_num(start.lon),
            fmt_num(end.lat), fmt_num(end.lon));

  const profile::RoutingProfile prof = choose_profile(options, cfg);
  // The charge values are checked only for an EV profile, before any nodes are loaded.
  if (prof.ev()) check_ev_values(cfg, options.initial_charge, options.min_charge);

  // One box covers both points, widened by the checked margin, and limits both loads.
  const database::BoundingBox box =
      route_box({start.lat, start.lon}, {end.lat, end.lon}, options.bbox_margin);
  const std::vector<database::NodeData> nodes = database::load_nodes(client, box);
  const std::vector<database::EdgeData> edges = database::load_edges(client, box);
  // Committed before the empty checks, so a failure leaves no transaction open.
  reads.commit();
  if (nodes.empty()) {
    fail(
        "No nodes found in the specified area. Try increasing --bbox-margin or check if data is "
        "imported.");
  }
  if (edges.empty()) {
    fail(
        "No edges found in the specified area to build the in-memory graph store. Try "
        "increasing --bbox-margin or check that the import tool has filled the routing_edges "
        "table.");
  }

  const graph_store::GraphStore store = build_store(prof, nodes, edges);

  log::info(kTarget, "Building spatial grid index...");
  const spatial::SpatialGrid grid = spatial::SpatialGrid::build(nodes, GRID_CELL_DEG);
  // Holds indices into `nodes`, not ids: a node counts as routable only if the store gives it an
  // outgoing edge, so a node whose edges the profile all skipped is no candidate.
  std::unordered_set<std::uint64_t> routable;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (store.out_degree(nodes[i].id) > 0) routable.insert(i);
  }
  log::info(kTarget, "Spatial grid built. {} of {} nodes are routable", routable.size(),
            nodes.size());

  // Each candidate keeps its node id and its distance in metres as returned by the grid search
  // within the candidate radius.
  const auto candidates = [&](const Point& p) {
    std::vector<Candidate> out;
    for (const auto& [index, distance] :
         grid.find_within(nodes, routable, p.lat, p.lon, CANDIDATE_RADIUS_M)) {
      out.push_back({nodes[index].id, distance});
    }
    return out;
  };
  const std::vector<Candidate> starts = candidates(start);
  const std::vector<Candidate> ends = candidates(end);
  const std::string radius = fmt_fixed(CANDIDATE_RADIUS_M, 0);
  log::info(kTarget, "Found {} routable nodes near start, {} near end (within {}m)", starts.size(),
            ends.size(), radius);
  // Either point without candidates stops the command before any search.
  if (starts.empty()) {
    fail(
        "No routable nodes found within {}m of start point ({}, {}). Try increasing the search "
        "area.",
        radius, fmt_num(start.lat), fmt_num(start.lon));
  }
  if (ends.empty()) {
    fail(
        "No routable nodes found within {}m of end point ({}, {}). Try increasing the search "
        "area.",
        radius, fmt_num(end.lat), fmt_num(end.lon));
  }

  // Only the candidate pairs within the attempt limit are tried; the failure message names the
  // radius, not the number of pairs.
  const std::optional<FoundRoute> found = search_pairs(store, starts, ends);
  if (!found) {
    fail(
        "No route found after trying up to {}m radius. The start and end areas may be in "
        "disconnected components of the graph.",
        radius);
  }
  const std::vector<std::int64_t>& route = found->ids;
  for (const auto& [label, id] : {std::pair{"start", found->start.id}, {"end", found->end.id}}) {
    // Dereferenced without a check: the found start and end are routable nodes, which the store
    // holds.
    const graph_store::StoredNode n = *store.node(id);
    log::info(kTarget, "Using {} node: {} at ({}, {})", label, id, fmt_num(n.lat), fmt_num(n.lon));
  }
  log::info(kTarget, "Route found with {} nodes", route.size());

  // The summary reads positions as the store keeps them, as floats, and measures legs with the
  // store's distance function.
  const RouteStoreView view{[&store](std::int64_t id) -> std::optional<StoredPosition> {
                              const auto n = store.node(id);
                              if (!n) return std::nullopt;
                              return StoredPosition{n->lat, n->lon};
                            },
                            [](StoredPosition a, StoredPosition b) {
                              return graph_store::distance_km(a.lat, a.lon, b.lat, b.lon);
                            }};
  const DatabaseRouteSummary summary =
      summarize_database_route(prof, route, view, route_edge_table(edges, route));

  const std::string report = route_report(prof, start, end, route, summary);
  // The report is written before the GeoJSON and the EV block, so it is printed even when one of
  // those later throws.
  velorin_routing::util::write_standard_output(report);

  // The GeoJSON document is written only when an output path was given.
  if (options.output) {
    save_route_document(build_route_geojson(prof, route.size(), {start.lat, start.lon},
                                            {end.lat, end.lon}, summary),
                        *options.output);
  }
  // The EV block reuses the loaded nodes and edges and the same box, planning over the route
  // already found.
  if (const profile::EvProfile* ev = prof.ev()) {
    electric_vehicle_block(options, cfg, client, target, prof, *ev, nodes, edges, box, route);
  }
}

}  // namespace pathorn
