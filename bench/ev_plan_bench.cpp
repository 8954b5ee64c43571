// ev_plan_bench: where the graph-file EV planner spends its time on one trip.
//
//   ev_plan_bench GRAPH START_LAT START_LON END_LAT END_LON CAPACITY_KWH INITIAL_KWH MIN_KWH
//                 CHARGE_TARGET_PCT [PLUGS] [RUNS]
//
// Loads the charging stations of at least 22 kW around start and end from the database named by
// the PATHORN_TEST_PG_* variables (tests/support/pg_cluster.sh), keeps those with one of PLUGS
// (comma-separated, default none = all), snaps start and end as calculate-fast does, and then,
// RUNS times (default 3), times one car-fast search, one ev-default search and the whole EV plan.
// Prints, for the median planning run: the legs and stops, the number of route searches the
// planner ran, their total time, the time outside them, and the process's peak memory.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "charging.h"
#include "config.h"
#include "database.h"
#include "ev_routing.h"
#include "ev_routing_fast.h"
#include "graph.h"
#include "profile.h"
#include "router.h"
#include "snapping.h"
#include "support/pg_test_db.h"
#include "util/error.h"
#include "util/standard_streams.h"
#include "util/text.h"

namespace {

namespace vr = velorin_routing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::uint32_t snap(const vr::graph::MappedGraph& g, double lat, double lon) {
  const auto node = pathorn::snap_to_best_node(
      g, [&g](std::uint32_t n) { return g.is_routable_node(n); }, lat, lon);
  if (!node) vr::util::fail("No routable node near ({}, {})", lat, lon);
  return *node;
}

// A number from the command line; "x" or "10kWh" is refused, naming the argument.
double number_arg(const char* text, const char* name) {
  double value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text) {
    vr::util::fail("{} is not a number: '{}'", name, vr::util::message_text(text));
  }
  return value;
}

// The process's peak resident memory (VmHWM) in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream in(line.substr(6));
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  }
  return 0.0;
}

double search_ms(const vr::graph::MappedGraph& g, std::uint32_t a, std::uint32_t b,
                 const vr::profile::RoutingProfile& p) {
  const auto t0 = Clock::now();
  const auto out = vr::router::find_route(g, a, b, p, 50'000'000);
  const double ms = ms_since(t0);
  if (!std::holds_alternative<vr::router::RouteResult>(out)) vr::util::fail("no route");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (!velorin_routing::util::set_up_standard_streams("ev_plan_bench: ")) return 1;
  if (argc < 10 || argc > 12) {
    std::fprintf(stderr,
                 "usage: ev_plan_bench GRAPH START_LAT START_LON END_LAT END_LON CAPACITY_KWH "
                 "INITIAL_KWH MIN_KWH CHARGE_TARGET_PCT [PLUGS] [RUNS]\n");
    return 2;
  }
  // Failures are reported with their causes: a number that is none, a graph file or a database
  // that fails.
  return vr::util::exit_status_of("", [&] {
    const auto settings = test_support::pg_test_settings();
    if (!settings) vr::util::fail("PATHORN_TEST_PG_* are not set");
    const double slat = number_arg(argv[2], "START_LAT"), slon = number_arg(argv[3], "START_LON");
    const double elat = number_arg(argv[4], "END_LAT"), elon = number_arg(argv[5], "END_LON");
    vr::config::EvConfig vehicle;
    vehicle.battery_capacity_kwh = static_cast<float>(number_arg(argv[6], "CAPACITY_KWH"));
    vehicle.charge_target_pct = static_cast<float>(number_arg(argv[9], "CHARGE_TARGET_PCT"));
    if (argc >= 11) {
      std::stringstream plugs(argv[10]);
      for (std::string p; std::getline(plugs, p, ',');) {
        if (!p.empty()) vehicle.plug_types.push_back(p);
      }
    }
    const int runs = argc >= 12 ? std::max(1, std::atoi(argv[11])) : 3;

    const auto g = vr::graph::MappedGraph::open(argv[1]);
    vr::config::DatabaseConnection target;
    target.host = settings->host;
    target.port = settings->port;
    target.user = settings->user;
    target.password = settings->password;
    target.database = settings->database;
    vr::database::Client client = vr::database::connect(target);
    const vr::database::BoundingBox box{std::min(slon, elon) - 1.0, std::min(slat, elat) - 1.0,
                                        std::max(slon, elon) + 1.0, std::max(slat, elat) + 1.0};
    const auto stations = vr::charging::filter_by_plug_types(
        vr::charging::load_charging_stations(client, box, 22.0f), vehicle.plug_types);

    const std::uint32_t start = snap(g, slat, slon);
    const std::uint32_t end = snap(g, elat, elon);
    const auto car = vr::profile::RoutingProfile::by_name_with_config("car-fast", vehicle);
    const auto ev_search = vr::profile::RoutingProfile::by_name_with_config("ev-default", vehicle);
    const vr::profile::EvProfile ev = *ev_search.ev();
    const auto params = vr::ev_routing::ev_plan_params(
        ev, vehicle, number_arg(argv[7], "INITIAL_KWH"), number_arg(argv[8], "MIN_KWH"));

    struct Run {
      double car_ms, ev_ms, plan_ms;
      vr::ev_routing_fast::SearchStats stats;
      std::size_t legs;
      std::uint64_t stops;
      double final_kwh;
    };
    std::vector<Run> all;
    for (int i = 0; i < runs; ++i) {
      Run r{};
      r.car_ms = search_ms(g, start, end, car);
      r.ev_ms = search_ms(g, start, end, ev_search);
      const auto t0 = Clock::now();
      const auto out = vr::ev_routing_fast::plan_ev_route(g, start, end, ev_search, ev, params,
                                                          stations, 50'000'000, &r.stats);
      r.plan_ms = ms_since(t0);
      const auto* res = std::get_if<vr::ev_routing_fast::EvRouteFastResult>(&out);
      if (!res) vr::util::fail("no EV route");
      r.legs = res->route.legs.size();
      r.stops = res->route.charge_stops;
      r.final_kwh = res->route.final_charge_kwh;
      all.push_back(r);
    }
    std::sort(all.begin(), all.end(),
              [](const Run& a, const Run& b) { return a.plan_ms < b.plan_ms; });
    const Run& m = all[all.size() / 2];
    const double outside = m.plan_ms - m.stats.search_ms;
    std::printf("stations used: %zu\n", stations.size());
    std::printf("legs: %zu, charge stops: %llu, arriving with %.1f kWh\n", m.legs,
                static_cast<unsigned long long>(m.stops), m.final_kwh);
    std::printf("one car-fast search: %.1f ms, one ev-default search: %.1f ms\n", m.car_ms,
                m.ev_ms);
    std::printf("EV planning: %.1f ms = %.1f x the car search\n", m.plan_ms, m.plan_ms / m.car_ms);
    std::printf("route searches: %llu, %.1f ms in total (%.1f ms each)\n",
                static_cast<unsigned long long>(m.stats.searches), m.stats.search_ms,
                m.stats.searches ? m.stats.search_ms / static_cast<double>(m.stats.searches) : 0.0);
    std::printf("outside the searches: %.1f ms (%.1f %%)\n", outside, outside * 100.0 / m.plan_ms);
    std::printf("peak memory: %.0f MiB\n", peak_rss_mib());
    return velorin_routing::util::exit_status_after_output(0, "ev_plan_bench: ");
  });
}
