/*
 * Computes one route over the memory-mapped graph file. The run first refuses an output path that
 * names the graph file, then loads the config and opens the graph. It settles start and end from
 * coordinates, the navigation config or an address search, and snaps each to a routable node. It
 * then takes either the EV branch, which loads charging stations from the database and plans with
 * a battery simulation, or the plain branch; both print a report and may save a GeoJSON document.
 * Every step that reads the graph goes through read_graph, and the database is opened only for
 * address searches and the EV station load, each with its own connection and read transaction.
 */
#include "calculate_fast.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "charging.h"
#include "commands.h"
#include "config.h"
#include "database.h"
#include "ev_geojson.h"
#include "ev_routing.h"
#include "ev_routing_fast.h"
#include "graph.h"
#include "profile.h"
#include "route_geojson.h"
#include "router.h"
#include "snapping.h"
#include "util/error.h"
#include "util/log.h"
#include "util/numfmt.h"
#include "util/replace_file.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace pathorn {

namespace log = velorin_routing::log;
namespace config = velorin_routing::config;
namespace database = velorin_routing::database;
namespace charging = velorin_routing::charging;
namespace ev_routing = velorin_routing::ev_routing;
namespace ev_routing_fast = velorin_routing::ev_routing_fast;
namespace graph = velorin_routing::graph;
namespace profile = velorin_routing::profile;
namespace router = velorin_routing::router;
using velorin_routing::util::fail;
using velorin_routing::util::fmt_fixed;
using velorin_routing::util::fmt_num;
using velorin_routing::util::write_standard_output;

namespace {

// Log target shared by every message of this command.
constexpr std::string_view kTarget = "pathorn";

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so wall-clock changes during a run do not skew the
// timings.
double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// A point given by coordinates; an absent option counts as 0.0, and a point left at (0, 0)
// without an address search takes the navigation file's coordinates (never its address).
LatLon requested_point(const std::optional<double>& lat, const std::optional<double>& lon,
                       const std::optional<std::string>& address,
                       const config::Coordinate& fallback) {
  LatLon p{lat.value_or(0.0), lon.value_or(0.0)};
  // Only the exact pair (0, 0) falls back. For example, `--start-lat 48.1` alone gives (48.1, 0.0)
  // and is kept, while `--start-lat 0` alone gives (0, 0) and is replaced by the config point.
  // With an address, (0, 0) stays and is overwritten later by resolve_addresses.
  if (p.lat == 0.0 && p.lon == 0.0 && !address) p = {fallback.latitude, fallback.longitude};
  return p;
}

// Address searches given on the command line, over one connection opened only for them and in
// one read transaction (ReadTransaction).
void resolve_addresses(const cli::CalculateFast& options, const config::Config& cfg, LatLon& start,
                       LatLon& end) {
  // Without address options no database connection is made, so a run from coordinates needs no
  // database at all.
  if (!options.start_address && !options.end_address) return;
  const config::DatabaseConnection& target = get_database_connection(cfg.database, options.target);
  database::Client client = database::connect(target);
  // Both searches share this transaction, and commit is reached only after both have succeeded.
  database::ReadTransaction reads(client, target);
  const auto resolve = [&](const std::string& text, std::string_view which, LatLon& point) {
    // The found coordinates overwrite the point, so an address wins over any coordinates given for
    // the same end.
    const database::ResolvedAddress r = resolve_logged(client, which, text);
    point = {r.lat, r.lon};
  };
  if (options.start_address) resolve(*options.start_address, "start", start);
  if (options.end_address) resolve(*options.end_address, "end", end);
  reads.commit();
}

// Runs a step that reads the graph and passes on what came of it, a value or an error, only while
// the graph file is as it was opened. A file written in place under the run leaves the mapping
// mixing two files: a route, "no route" or a node far off then says nothing of either, and the run
// ends with the error of a file that changed while it was being read instead.
template <typename Step>
auto read_graph(const graph::MappedGraph& g, Step&& step) {
  try {
    // The step's value is handed on only after the file check has passed, so a result read from a
    // changed file is never returned.
    auto outcome = step();
    g.require_file_unchanged();
    return outcome;
  } catch (...) {
    // The check runs before rethrowing. If the file changed, its error takes the place of the
    // step's exception; if not, the step's own exception propagates.
    g.require_file_unchanged();
    throw;
  }
}

// A snapped node index with the straight distance in metres from the requested point to that node.
struct SnappedPoint {
  std::uint32_t node = 0;
  double distance_m = 0.0;
};

// Only nodes for which is_routable_node holds are candidates; nullopt means none was found near
// the point.
std::optional<SnappedPoint> snap(const graph::MappedGraph& g, LatLon p) {
  const auto node = snap_to_best_node(
      g, [&g](std::uint32_t n) { return g.is_routable_node(n); }, p.lat, p.lon);
  if (!node) return std::nullopt;
  return SnappedPoint{*node, g.distance_to_node_m(p.lat, p.lon, *node)};
}

void log_node(std::string_view label, const graph::MappedGraph& g, const SnappedPoint& s) {
  log::info(kTarget, "  {} node: idx={} (OSM {}), {}m away, degree={}", label, s.node,
            g.node_osm_id(s.node), fmt_fixed(s.distance_m, 1), g.out_degree(s.node));
}

// Plain routing with the profile's cost function, then a text report on standard output and an
// optional GeoJSON document.
void car_branch(const cli::CalculateFast& options, const graph::MappedGraph& g,
                const profile::RoutingProfile& prof, LatLon start, LatLon end,
                const SnappedPoint& from, const SnappedPoint& to, Clock::time_point t0) {
  log::info(kTarget, "Computing route (bidirectional A*, max {} steps)...", options.max_steps);
  const Clock::time_point t2 = Clock::now();
  double route_ms = 0.0;
  // route_ms is set inside the step before any failure, so it covers the search alone and not the
  // summary or the report.
  const router::RouteResult route = read_graph(g, [&] {
    router::RouteOutcome outcome =
        router::find_route(g, from.node, to.node, prof, options.max_steps);
    route_ms = elapsed_ms(t2);
    // The "no route" failure is raised inside read_graph, so a search that failed because the file
    // changed reports the change instead.
    if (const auto* err = std::get_if<router::RouteFindError>(&outcome)) {
      fail("No route between nodes {} and {}: {}", g.node_osm_id(from.node), g.node_osm_id(to.node),
           err->message());
    }
    return std::get<router::RouteResult>(std::move(outcome));
  });
  log::info(kTarget, "Route found in {}ms ({} nodes explored)", fmt_fixed(route_ms, 1),
            route.explored);

  // The summary reads node data again, so it gets its own file check.
  const FastRouteSummary summary =
      read_graph(g, [&] { return summarize_fast_route(g, route.nodes); });
  const std::string_view unit = prof.cost_unit();
  std::string report;
  report += "\n=== Route Calculation Results (Fast) ===\n";
  report += fmt::format("Profile: {} ({})\n", prof.name(), unit);
  report += fmt::format("Start: ({}, {})\n", fmt_num(start.lat), fmt_num(start.lon));
  report += fmt::format("End: ({}, {})\n", fmt_num(end.lat), fmt_num(end.lon));
  report += fmt::format("Route nodes: {}\n", route.nodes.size());
  report += fmt::format("Total distance: {} km\n", fmt_fixed(summary.distance_m / 1000.0, 2));
  report += fmt::format("Total cost: {} {}\n", fmt_fixed(route.cost, 1), unit);
  report += fmt::format("Nodes explored: {}\n", route.explored);
  report += fmt::format("Route time: {} ms\n", fmt_fixed(route_ms, 1));
  // Measured from t0, the total also covers config loading, graph opening, snapping and the
  // summary.
  report += fmt::format("Total time: {} ms\n", fmt_fixed(elapsed_ms(t0), 1));
  // The elevation block is printed only when the summary carries elevation data.
  if (summary.has_elevation()) {
    report += elevation_profile_text(summary.ascent_m, summary.descent_m, summary.min_elevation_m,
                                     summary.max_elevation_m);
  }
  write_standard_output(report);

  // build_fast_route_geojson takes no graph, so the document is built from the route and summary
  // already read, without a file check.
  if (options.output) {
    save_route_document(build_fast_route_geojson(prof, route, start, end, route_ms, summary),
                        *options.output);
  }
}

// Stations are looked for within this many degrees around the requested points.
constexpr double STATION_BOX_MARGIN_DEG = 1.0;
// Passed to the station load as the minimum charging power.
constexpr float STATION_MIN_POWER_KW = 22.0f;

void ev_branch(const cli::CalculateFast& options, const config::Config& cfg,
               const graph::MappedGraph& g, const profile::RoutingProfile& prof, LatLon start,
               LatLon end, const SnappedPoint& from, const SnappedPoint& to, Clock::time_point t0) {
  // ev_branch is called only when prof.ev() is set, so this dereference always has a value.
  const profile::EvProfile ev = *prof.ev();
  const ev_routing::EvPlanParams params =
      ev_routing::ev_plan_params(ev, cfg.vehicle, options.initial_charge, options.min_charge);
  log::info(kTarget, "EV params: battery={} kWh, initial={} kWh, min={} kWh, charge_target={} kWh",
            fmt_fixed(params.battery_capacity_kwh, 0), fmt_fixed(params.initial_charge_kwh, 0),
            fmt_fixed(params.min_charge_kwh, 1), fmt_fixed(params.charge_target_kwh, 0));

  log::info(kTarget, "Loading charging stations from database for EV routing...");
  const config::DatabaseConnection& target = get_database_connection(cfg.database, options.target);
  database::Client client = database::connect(target);
  const database::BoundingBox box = route_box(start, end, STATION_BOX_MARGIN_DEG);
  database::ReadTransaction reads(client, target);
  std::vector<charging::ChargingStation> loaded =
      charging::load_charging_stations(client, box, STATION_MIN_POWER_KW);
  // The connection is used for nothing else, so the transaction ends before the long route search
  // starts.
  reads.commit();
  // Stations whose plugs do not suit the configured vehicle are dropped after loading, not in the
  // query.
  const std::vector<charging::ChargingStation> stations =
      charging::filter_by_plug_types(std::move(loaded), cfg.vehicle.plug_types);

  log::info(kTarget, "Computing EV route (bidirectional A* + battery sim)...");
  const Clock::time_point t3 = Clock::now();
  double route_ms = 0.0;
  // Same pattern as the plain branch: search time is taken before any failure, and the failure is
  // raised inside the checked step.
  const ev_routing_fast::EvRouteFastResult result = read_graph(g, [&] {
    ev_routing_fast::EvPlanOutcome outcome = ev_routing_fast::plan_ev_route(
        g, from.node, to.node, prof, ev, params, stations, options.max_steps);
    route_ms = elapsed_ms(t3);
    if (const auto* err = std::get_if<router::RouteFindError>(&outcome)) {
      fail("No EV route between OSM nodes {} and {}: {}", g.node_osm_id(from.node),
           g.node_osm_id(to.node), err->message());
    }
    return std::get<ev_routing_fast::EvRouteFastResult>(std::move(outcome));
  });
  log::info(kTarget, "EV route computed in {}ms", fmt_fixed(route_ms, 1));

  // The route is printed first, and the two timing lines are appended after it.
  ev_routing::display_ev_route(result.route);
  write_standard_output(fmt::format("\nRoute time: {} ms\nTotal time: {} ms\n",
                                    fmt_fixed(route_ms, 1), fmt_fixed(elapsed_ms(t0), 1)));

  if (options.output) {
    // Unlike the plain branch, the EV document reads the graph, so it is built under the file
    // check.
    const auto document = read_graph(
        g, [&] { return build_ev_geojson(g, result, prof, params, start, end, route_ms); });
    save_route_document(document, *options.output);
  }
}

}  // namespace

// Order matters: the output check comes before any file is read, EV values are checked before any
// graph search, and the branch is chosen only after both points have snapped.
void run_calculate_fast(const cli::CalculateFast& options) {
  const Clock::time_point t0 = Clock::now();
  // The document would replace the graph the run reads (and a failed write would remove it), by
  // whatever path or link `--output` names it.
  if (options.output &&
      velorin_routing::util::names_one_file(*options.output, options.graph_file)) {
    fail("Refusing to write the route to {}: it is the graph file {}",
         velorin_routing::util::message_text(*options.output),
         velorin_routing::util::message_text(options.graph_file));
  }
  // Loaded after the output check, so a refused output fails before config or graph are touched.
  const config::Config cfg = config::Config::load_from_dir(options.config_dir);

  log::info(kTarget, "Opening graph file: {}", options.graph_file);
  // From here on, each step that reads node data goes through read_graph.
  const graph::MappedGraph g = graph::MappedGraph::open(options.graph_file);

  const config::RouteConfig& nav = cfg.navigation.route;
  LatLon start =
      requested_point(options.start_lat, options.start_lon, options.start_address, nav.start);
  LatLon end = requested_point(options.end_lat, options.end_lon, options.end_address, nav.end);
  // Runs after both points are set, so an address search overwrites coordinates or the config
  // fallback for its end.
  resolve_addresses(options, cfg, start, end);
  log::info(kTarget, "Route: ({}, {}) -> ({}, {})", fmt_num(start.lat), fmt_num(start.lon),
            fmt_num(end.lat), fmt_num(end.lon));

  // This command has no allow-tolls option, so that override is always nullopt here.
  const profile::RoutingProfile prof = profile::RoutingProfile::with_toll_overrides(
      profile::RoutingProfile::by_name_with_config(options.profile, cfg.vehicle),
      options.avoid_tolls, std::nullopt, options.allow_all_tolls);
  log::info(kTarget, "Using profile: {} ({})", prof.name(), prof.cost_unit());
  // Charge values are validated only for EV profiles and before any graph search, so bad values
  // end the run early.
  if (prof.ev()) check_ev_values(cfg, options.initial_charge, options.min_charge);

  log::info(kTarget, "Finding nearest nodes...");
  const Clock::time_point t1 = Clock::now();
  // Each snap runs under its own file check; a missing start fails before the end is snapped.
  const auto from = read_graph(g, [&] { return snap(g, start); });
  if (!from) fail("No routable node near start ({}, {})", fmt_num(start.lat), fmt_num(start.lon));
  const auto to = read_graph(g, [&] { return snap(g, end); });
  if (!to) fail("No routable node near end ({}, {})", fmt_num(end.lat), fmt_num(end.lon));
  log_node("Start", g, *from);
  log_node("End", g, *to);
  log::info(kTarget, "  Nearest-node lookup: {}ms", fmt_fixed(elapsed_ms(t1), 1));

  // An EV profile returns after ev_branch, so exactly one branch runs.
  if (prof.ev()) {
    ev_branch(options, cfg, g, prof, start, end, *from, *to, t0);
    return;
  }
  car_branch(options, g, prof, start, end, *from, *to, t0);
}

}  // namespace pathorn
