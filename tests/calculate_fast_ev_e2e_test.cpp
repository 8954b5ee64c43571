// `pathorn calculate-fast --profile ev-default` end to end: graph files written by code, charging
// stations inserted into the test database, the EV report, its log lines and the EV document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "support/document_output.h"
#include "support/file_change.h"
#include "support/golden.h"
#include "support/graph_writer.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "support/relay.h"

namespace {

using test_support::ProcessResult;
using test_support::TempDir;

// ~1 km steps east on latitude 47 (0.013 degrees is 986 m there); every road 1,000 m long.
constexpr double kLat = 47.0;
constexpr double kLon = 8.0;
constexpr double kStep = 0.013;

std::string node_line(int id, double lat, double lon) {
  return "node " + std::to_string(id) + " " + std::to_string(lat) + " " + std::to_string(lon) +
         "\n";
}

// Nodes 1000 .. 1023 in a row, two-way residential roads; the last three climb and fall a little.
std::string row_graph() {
  std::string text = "cell_size 0.05\n";
  for (int i = 0; i < 24; ++i) text += node_line(1000 + i, kLat, kLon + kStep * i);
  const char* elevations[] = {" elev=400,406.2", " elev=406.2,404", " elev=404,410.5"};
  for (int i = 0; i + 1 < 24; ++i) {
    text += "road " + std::to_string(1000 + i) + " " + std::to_string(1001 + i) + " length=1000" +
            (i >= 20 ? elevations[i - 20] : "") + "\n";
  }
  return text;
}

// A one-way loop: east along the row 2000 .. 2011, back west 990 m further north (2012 .. 2023),
// and a two-way spur from 2005 to 2024, 100 m south. Arriving at 2005 from 2004, the turn into
// the spur is banned, and every way to 2005 comes from 2004.
std::string loop_graph() {
  std::string text = "cell_size 0.05\n";
  for (int i = 0; i < 12; ++i) text += node_line(2000 + i, kLat, kLon + kStep * i);
  for (int i = 12; i < 24; ++i) text += node_line(2000 + i, kLat + 0.0089, kLon + kStep * (23 - i));
  text += node_line(2024, kLat - 0.0009, kLon + kStep * 5);
  for (int i = 0; i < 24; ++i) {
    text += "edge " + std::to_string(2000 + i) + " " + std::to_string(2000 + (i + 1) % 24) +
            " length=1000\n";
  }
  text += "road 2005 2024 length=100\nrestrict_pair 2004 2005 2024\n";
  return text;
}

struct Station {
  int id;
  int node;  // row position it stands beside (~55 m south)
  std::string power = "50";
  std::string name = "NULL";
  std::string plugs = "'CCS'";
};

class CalculateFastEvE2e : public test_support::PgTest {
 protected:
  TempDir dir;

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test_support::write_graph_file(dir.path() / "row.bin",
                                   test_support::parse_graph_text(row_graph()));
    test_support::write_graph_file(dir.path() / "loop.bin",
                                   test_support::parse_graph_text(loop_graph()));
    config("config", "");
  }

  // A configuration directory for the test database and a vehicle of 40 kWh that needs about
  // 1 kWh per kilometre and charges to 12 kWh, with extra vehicle keys.
  void config(const std::string& name, const std::string& vehicle_extra) {
    dir.write(name + "/database.yaml", db().master_yaml());
    dir.write(name + "/navigation.yaml",
              "route:\n  start:\n    latitude: 0\n    longitude: 0\n"
              "  end:\n    latitude: 0\n    longitude: 0\n");
    dir.write(name + "/vehicles/velor_in.yaml",
              "battery_capacity_kwh: 40\nbase_consumption_wh_per_km: 1000\n"
              "charge_target_pct: 0.3\n" +
                  vehicle_extra);
  }

  void insert(const std::vector<Station>& stations, double lat = kLat - 0.0005) {
    for (const Station& s : stations) {
      const std::string lon = std::to_string(kLon + kStep * s.node);
      const std::string la = std::to_string(lat);
      db().exec(
          {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, "
           "plug_types, geometry) VALUES (" +
           std::to_string(s.id) + ", 'test', " + la + ", " + lon + ", " + s.power + ", " + s.name +
           ", " + s.plugs + ", ST_SetSRID(ST_MakePoint(" + lon + ", " + la + "), 4326))"});
    }
  }

  // From the first to the last node of `graph`, with the charge options given.
  ProcessResult run(const std::string& graph, std::vector<std::string> extra,
                    const std::string& config_dir = "config", std::string log = "") {
    return test_support::run_pathorn(command(graph, std::move(extra), config_dir),
                                     test_support::plain_in(dir.path(), log));
  }
  static std::vector<std::string> command(const std::string& graph, std::vector<std::string> extra,
                                          const std::string& config_dir = "config") {
    const bool loop = graph == "loop.bin";
    std::vector<std::string> args = {"calculate-fast",
                                     "-g",
                                     graph,
                                     "--config-dir",
                                     config_dir,
                                     "--profile",
                                     "ev-default",
                                     "--start-lat",
                                     std::to_string(kLat),
                                     "--start-lon",
                                     std::to_string(kLon),
                                     "--end-lat",
                                     std::to_string(kLat),
                                     "--end-lon",
                                     std::to_string(kLon + kStep * (loop ? 11 : 23))};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs `start` (a run on "cut.bin", the row graph) while another program cuts that file short:
  // once the run waits for its station query, held back by a lock the test takes.
  ProcessResult cut_short_during_station_query(const std::function<ProcessResult()>& start) {
    test_support::write_graph_file(dir.path() / "cut.bin",
                                   test_support::parse_graph_text(row_graph()));
    return db().run_held_at("charging_stations", start,
                            [&] { EXPECT_EQ(::truncate((dir.path() / "cut.bin").c_str(), 0), 0); });
  }
};

using test_support::normalised_output;

std::string report_of(const std::string& out) {
  const auto at = out.find("\n=== EV Route Result ===");
  return at == std::string::npos ? "" : normalised_output(out.substr(at));
}

const std::vector<Station> kTwoStations = {{105, 5, "50", "'North Charge'"},
                                           {115, 15, "150", "NULL"}};
const std::vector<std::string> kLowStart = {"--initial-charge", "6.6", "--min-charge", "1"};

TEST_F(CalculateFastEvE2e, TwoStopsReportLogAndDocument) {
  insert(kTwoStations);
  const ProcessResult r =
      run("row.bin", {"--initial-charge", "6.6", "--min-charge", "1", "-o", "ev.geojson"}, "config",
          "pathorn=info,velorin_routing::ev_routing_fast=info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = normalised_output(r.out);
  EXPECT_NE(out.find("<ts> INFO pathorn: EV params: battery=40 kWh, initial=7 kWh, min=1.0 kWh, "
                     "charge_target=12 kWh\n"
                     "<ts> INFO pathorn: Loading charging stations from database for EV "
                     "routing...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<ts> INFO pathorn: Computing EV route (bidirectional A* + battery sim)...\n"
                     "<ts> INFO velorin_routing::ev_routing_fast: EV routing: start=0, end=23, "
                     "battery=6.6/40.0 kWh, min=1.0 kWh\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<ts> INFO pathorn: EV route computed in <t>ms\n"), std::string::npos);
  EXPECT_EQ(report_of(r.out),
            "\n=== EV Route Result ===\n"
            "\n"
            "Leg 1: 6 nodes, 5.0 km, 5.1 kWh consumed\n"
            "  Battery: 6.6 kWh -> 1.5 kWh\n"
            "  Charge at North Charge: +10.6 kWh (13 min at 50 kW) -> 12.1 kWh\n"
            "\n"
            "Leg 2: 11 nodes, 10.0 km, 10.1 kWh consumed\n"
            "  Battery: 12.1 kWh -> 2.0 kWh\n"
            "  Charge at Station #115: +8.2 kWh (3 min at 150 kW) -> 10.2 kWh\n"
            "\n"
            "Leg 3: 9 nodes, 8.0 km, 8.2 kWh consumed\n"
            "  Battery: 10.2 kWh -> 2.0 kWh\n"
            "\n"
            "--- Summary ---\n"
            "Total distance: 23.0 km\n"
            "Total energy: 23.3 kWh\n"
            "Charge stops: 2\n"
            "Total charging time: 16 min\n"
            "Arriving with: 2.0 kWh\n"
            "\n"
            "Route time: <t> ms\n"
            "Total time: <t> ms\n"
            "\n"
            "Route saved to ev.geojson\n");
  EXPECT_TRUE(test_support::matches_golden(
      std::string(PATHORN_GOLDEN_DIR) + "/calculate_fast_ev_route.geojson",
      normalised_output(test_support::read_file(dir.path() / "ev.geojson"))));

  // A second run prints the same report, timings apart.
  const ProcessResult again = run("row.bin", kLowStart);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string first = report_of(r.out);
  EXPECT_EQ(report_of(again.out), first.substr(0, first.find("\nRoute saved")));
}

TEST_F(CalculateFastEvE2e, DocumentThroughStandardOutput) {
  insert(kTwoStations);
  test_support::expect_document_through_standard_output(
      command("row.bin", kLowStart),
      test_support::plain_in(dir.path(), "velorin_routing::ev_routing_fast=info"));
}

// A closed standard output is no free number for the stations' connection to take: the report
// never reaches the server, and the run fails naming standard output.
TEST_F(CalculateFastEvE2e, ClosedStandardOutputFailsTheRun) {
  insert(kTwoStations);
  test_support::RecordingRelay relay(db().connection().host, db().connection().port);
  dir.write("config/database.yaml", db().master_yaml(relay.port()));
  test_support::expect_closed_output_sends_no_report(
      relay, PATHORN_BIN, command("row.bin", kLowStart), test_support::plain_in(dir.path()));
}

TEST_F(CalculateFastEvE2e, StationsVehicleLimitsAndPlugs) {
  insert(kTwoStations);
  insert(
      {
          {205, 5, "NULL", "'No Power'"},  // nearer: no power value, not loaded (under 22 kW)
          {305, 5, "11", "'Slow'"},        // under 22 kW, not loaded
          {405, 5, "22", "'Type2 Only'", "' type2 ,,'"},  // loaded; ranks below 105 (50 kW)
      },
      kLat - 0.0004);
  config("capped", "max_charge_power_kw: 11\n");
  config("type2", "plug_types: [Type2, CHAdeMO]\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config_dir;
    std::string expected;  // a part of the standard output
  };
  const Case cases[] = {
      {"enough charge: no stop",
       {"--initial-charge", "30"},
       "config",
       "\n=== EV Route Result ===\n\nLeg 1: 24 nodes, 23.0 km, 23.3 kWh consumed\n"
       "  Battery: 30.0 kWh -> 6.7 kWh\n\n--- Summary ---\nTotal distance: 23.0 km\n"
       "Total energy: 23.3 kWh\nCharge stops: 0\nArriving with: 6.7 kWh\n"},
      {"stations under 22 kW are not loaded", kLowStart, "config", "Loaded 3 charging stations\n"},
      {"the vehicle caps the power", kLowStart, "capped",
       // With the cap both stations charge at 11 kW; the nearer one ranks first.
       "  Charge at Type2 Only: +10.6 kWh (58 min at 11 kW) -> 12.1 kWh\n\n"
       "Leg 2: 11 nodes, 10.0 km, 10.1 kWh consumed\n  Battery: 12.1 kWh -> 2.0 kWh\n"
       "  Charge at Station #115: +8.2 kWh (45 min at 11 kW) -> 10.2 kWh\n"},
      {"plug filter", kLowStart, "type2",
       "Plug filter: 3 -> 1 stations (vehicle supports: Type2, CHAdeMO)\n"},
      {"plug filter keeps the compatible station", kLowStart, "type2",
       "  Charge at Type2 Only: +18.7 kWh (51 min at 22 kW) -> 20.3 kWh\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run("row.bin", c.args, c.config_dir, "velorin_routing::charging=info");
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.name << "\n" << r.out;
  }

  // A cap of 0 kW would make every charge take forever: refused before planning, no document.
  config("zero", "max_charge_power_kw: 0\n");
  std::vector<std::string> args = kLowStart;
  args.insert(args.end(), {"-o", "zero.geojson"});
  const ProcessResult r = run("row.bin", args, "zero");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Invalid `max_charge_power_kw` in zero/vehicles/velor_in.yaml: 0 (expected a "
            "number of kW from 1 to 100000)\n");
  EXPECT_EQ(r.out.find("=== EV Route Result"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zero.geojson"));
}

TEST_F(CalculateFastEvE2e, StationsWithinOneDegreeOfStartAndEnd) {
  // Start at 8.0 E and end at 8.299 E, both on 47 N. One station 0.995 degrees beyond each side of
  // the box around the two points (west of the start, east of the end, south, north) and one
  // 1.005 degrees beyond it: the first four are loaded.
  const double end_lon = kLon + kStep * 23;
  int id = 900;
  for (const double beyond : {0.995, 1.005}) {
    for (const auto& [lat, lon] :
         {std::pair{kLat, kLon - beyond}, std::pair{kLat, end_lon + beyond},
          std::pair{kLat - beyond, kLon}, std::pair{kLat + beyond, end_lon}}) {
      const std::string la = std::to_string(lat), lo = std::to_string(lon);
      db().exec(
          {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, plug_types, "
           "geometry) VALUES (" +
           std::to_string(++id) + ", 'test', " + la + ", " + lo + ", 50, 'CCS', " +
           "ST_SetSRID(ST_MakePoint(" + lo + ", " + la + "), 4326))"});
    }
  }
  const ProcessResult r = run("row.bin", kLowStart, "config", "velorin_routing::charging=info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("INFO velorin_routing::charging: Loaded 4 charging stations\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CalculateFastEvE2e, TripsThatCannotBeCompleted) {
  struct Case {
    std::string name;
    std::string graph;
    std::vector<Station> stations;
    std::string log;     // a WARN line of the planner
    std::string report;  // the report's end
  };
  const Case cases[] = {
      {"no station: the leg is kept below the reserve",
       "row.bin",
       {},
       " WARN velorin_routing::ev_routing_fast:     All fixes failed; emitting infeasible leg\n",
       "Leg 1: 24 nodes, 23.0 km, 23.3 kWh consumed\n  Battery: 6.6 kWh -> -16.7 kWh\n\n"
       "--- Summary ---\nTotal distance: 23.0 km\nTotal energy: 23.3 kWh\nCharge stops: 0\n"
       "Arriving with: -16.7 kWh\n"},
      // The station is reachable from the route node, but not arriving along the route.
      {"the first waypoint cannot be reached: no legs",
       "loop.bin",
       {{105, 5, "50", "'Spur'"}},
       " WARN velorin_routing::ev_routing_fast: Cannot route 0 -> 24: No drivable route found "
       "between these points on the loaded map (disconnected network or impassable roads).\n",
       "\n=== EV Route Result ===\n\n--- Summary ---\nTotal distance: 0.0 km\n"
       "Total energy: 0.0 kWh\nCharge stops: 0\nArriving with: 0.0 kWh\n"},
  };
  for (const Case& c : cases) {
    db().exec({"DELETE FROM charging_stations"});
    insert(c.stations, kLat - 0.0009);
    const ProcessResult r =
        run(c.graph, kLowStart, "config", "velorin_routing::ev_routing_fast=warn");
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(r.out.find(c.log), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST_F(CalculateFastEvE2e, FailuresEndTheCommand) {
  // The station table is missing: the load's error chain.
  db().exec({"DROP TABLE charging_stations"});
  const ProcessResult r = run("row.bin", kLowStart);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to query charging stations\n")) << r.err;
  EXPECT_EQ(r.out.find("=== EV Route Result"), std::string::npos);

  // The planner's route search fails: no EV route.
  db().exec(
      {"CREATE TABLE charging_stations (id bigint, source text, lat double precision, lon "
       "double precision, power_kw real, operator text, network text, plug_types text, "
       "is_fast_ac boolean, is_fast_dc boolean, geometry geometry(Point, 4326))"});
  const ProcessResult none = run("row.bin", {"--max-steps", "0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Error: No EV route between OSM nodes 1000 and 1023: Route search hit the step budget "
            "(0). The trip may be too long for this limit\xE2\x80\x94try increasing MaxSteps or "
            "splitting into shorter legs.\n");
}

// The planner's first read of a lost page ends the run with an error naming the file, after the
// log lines printed so far, and no document is written.
TEST_F(CalculateFastEvE2e, GraphFileCutShortDuringTheRunEndsItWithAnError) {
  insert(kTwoStations);
  const ProcessResult r = cut_short_during_station_query([&] {
    return run("cut.bin", {"-o", "ev.geojson"}, "config", "pathorn=info");
  });

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to read graph file: cut.bin\n\nCaused by:\n    the graph file changed "
            "while it was being read\n");
  const std::string out = normalised_output(r.out);
  EXPECT_TRUE(
      out.ends_with("<ts> INFO pathorn: Computing EV route (bidirectional A* + battery sim)...\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ev.geojson"));
}

// Another program changes the graph file while the run waits for its station query (held back by
// a lock the test takes). Written in place, the planner's searches and the stations it snaps mix
// two files: the run ends with the error naming the file before any of the EV report, and writes
// no document. A new file renamed over the path leaves the run the file it opened.
TEST_F(CalculateFastEvE2e, GraphFileChangedDuringTheRun) {
  using test_support::FileChange;
  insert(kTwoStations);
  const std::vector<std::string> args = {"--initial-charge", "6.6", "--min-charge", "1", "-o",
                                         "ev.geojson"};
  const ProcessResult undisturbed = run("row.bin", args);
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;
  // The size of row.bin, every road 300 m longer.
  const auto longer =
      test_support::build_graph_file(test_support::parse_graph_text(std::regex_replace(
                                         row_graph(), std::regex("length=1000"), "length=1300")))
          .bytes;
  struct Case {
    FileChange how;
    bool fails;
  };
  for (const Case c :
       {Case{FileChange::written_in_place, true}, Case{FileChange::renamed_over, false}}) {
    SCOPED_TRACE(c.fails ? "written in place" : "renamed over");
    test_support::write_graph_file(dir.path() / "row.bin",
                                   test_support::parse_graph_text(row_graph()));
    std::filesystem::remove(dir.path() / "ev.geojson");
    const ProcessResult r = db().run_held_at(
        "charging_stations", [&] { return run("row.bin", args); },
        [&] { test_support::change_file(dir.path() / "row.bin", longer, c.how); });
    if (c.fails) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "Error: Failed to read graph file: row.bin\n\nCaused by:\n    the graph file "
                "changed while it was being read\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "ev.geojson"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(normalised_output(r.out), normalised_output(undisturbed.out));
    }
  }
}

// A closed standard error is no free number for the stations' connection to take: the report of
// a graph file cut short while that connection is open never reaches the server.
TEST_F(CalculateFastEvE2e, ClosedStandardErrorSendsNoReportToTheServer) {
  insert(kTwoStations);
  test_support::RecordingRelay relay(db().connection().host, db().connection().port);
  config("relayed", "");
  dir.write("relayed/database.yaml", db().master_yaml(relay.port()));
  const ProcessResult r = cut_short_during_station_query([&] {
    return test_support::run_redirected(PATHORN_BIN, command("cut.bin", {}, "relayed"), "2>&-",
                                        test_support::plain_in(dir.path()));
  });
  EXPECT_EQ(r.status, 1);
  const std::string sent = relay.sent();
  EXPECT_NE(sent.find("charging_stations"), std::string::npos);  // the relay was used
  EXPECT_EQ(sent.find("graph file"), std::string::npos);
}

TEST_F(CalculateFastEvE2e, MeaninglessVehicleValuesAreRefusedBeforePlanning) {
  struct Case {
    std::string vehicle;  // the whole vehicle file
    std::vector<std::string> args;
    std::string error;  // the expected standard error; empty: the run succeeds
  };
  const std::string kwh = " (expected a number of kWh from 0 to 1000000)\n";
  const std::string kw = " (expected a number of kW from 1 to 100000)\n";
  const std::string fraction = " (expected a fraction from 0 to 1)\n";
  const std::string above = " (above the battery capacity of 40 kWh)\n";
  const auto key = [](const std::string& name, const std::string& value, const std::string& why) {
    return "Error: Invalid `" + name + "` in bad/vehicles/velor_in.yaml: " + value + why;
  };
  const std::string v40 = "battery_capacity_kwh: 40\n";
  const Case cases[] = {
      {"battery_capacity_kwh: -10\n", {}, key("battery_capacity_kwh", "-10", kwh)},
      {"battery_capacity_kwh: .nan\n", {}, key("battery_capacity_kwh", "NaN", kwh)},
      {"battery_capacity_kwh: .inf\n", {}, key("battery_capacity_kwh", "inf", kwh)},
      {"initial_charge_kwh: -0.1\n", {}, key("initial_charge_kwh", "-0.1", kwh)},
      {v40 + "initial_charge_kwh: 40.5\n", {}, key("initial_charge_kwh", "40.5", above)},
      {"min_charge_kwh: .nan\n", {}, key("min_charge_kwh", "NaN", kwh)},
      {v40 + "min_charge_kwh: 41\n", {}, key("min_charge_kwh", "41", above)},
      {"charge_target_pct: 80\n", {}, key("charge_target_pct", "80", fraction)},
      {"charge_target_pct: -0.1\n", {}, key("charge_target_pct", "-0.1", fraction)},
      {"charge_target_pct: .nan\n", {}, key("charge_target_pct", "NaN", fraction)},
      {"max_charge_power_kw: -1\n", {}, key("max_charge_power_kw", "-1", kw)},
      {"max_charge_power_kw: 0.6\n", {}, key("max_charge_power_kw", "0.6", kw)},
      {"max_charge_power_kw: .inf\n", {}, key("max_charge_power_kw", "inf", kw)},
      {"max_charge_power_kw: 0\n", {}, key("max_charge_power_kw", "0", kw)},
      // A power that the report would show as 0 kW, and values whose arithmetic overflows.
      {"max_charge_power_kw: 1.0e-30\n",
       {},
       key("max_charge_power_kw", "0.000000000000000000000000000001", kw)},
      {"max_charge_power_kw: 0.1\n", {}, key("max_charge_power_kw", "0.1", kw)},
      {"battery_capacity_kwh: 3e38\n",
       {},
       key("battery_capacity_kwh", "3" + std::string(38, '0'), kwh)},
      {"time_weight: 3.0e38\n",
       {},
       key("time_weight", "3" + std::string(38, '0'),
           " (expected a finite number of Wh per second, up to 1000000)\n")},
      // The energy model.
      {"base_consumption_wh_per_km: -120\n",
       {},
       key("base_consumption_wh_per_km", "-120",
           " (expected a number of Wh per km from 0 to 100000)\n")},
      {"aero_factor: .nan\n",
       {},
       key("aero_factor", "NaN", " (expected a number from 0 to 1000)\n")},
      {"regen_efficiency: 1.5\n", {}, key("regen_efficiency", "1.5", fraction)},
      {"speed_table: {residential: -30}\n",
       {},
       key("speed_table.residential", "-30",
           " (expected 0, or a number of km/h from 1 to 1000)\n")},
      {v40, {"--min-charge=nan"}, "Error: Invalid --min-charge: NaN" + kwh},
      {v40, {"--min-charge", "inf"}, "Error: Invalid --min-charge: inf" + kwh},
      {v40, {"--initial-charge=-5"}, "Error: Invalid --initial-charge: -5" + kwh},
      {v40, {"--initial-charge", "40.5"}, "Error: Invalid --initial-charge: 40.5" + above},
      // The option replaces the key, whose value then plays no part.
      {v40 + "min_charge_kwh: .nan\n", {"--min-charge", "1"}, ""},
      // Full, empty, and a capacity of 0 that no charge is compared with.
      {v40 + "initial_charge_kwh: 40\nmin_charge_kwh: 0\ncharge_target_pct: 1\n", {}, ""},
      {"battery_capacity_kwh: 0\ncharge_target_pct: 0\nmax_charge_power_kw: 1\n",
       {"--initial-charge", "6.6", "--min-charge", "1"},
       ""},
      // Every value of the energy model at its bound: the costs stay finite, the trip is planned.
      {"vehicle_mass_kg: 10000000\nbattery_capacity_kwh: 1000000\n"
       "base_consumption_wh_per_km: 100000\nregen_efficiency: 1\nmotor_efficiency: 0.01\n"
       "aero_factor: 1000\ntime_weight: 1000000\nmax_charge_power_kw: 100000\n"
       "road_class_factors: {motorway: 1000000, residential: 1000000}\n"
       "speed_table: {motorway: 1000, residential: 1}\n",
       {},
       ""},
  };
  for (const Case& c : cases) {
    config("bad", "");
    dir.write("bad/vehicles/velor_in.yaml", c.vehicle);
    const ProcessResult r = run("row.bin", c.args, "bad");
    EXPECT_EQ(r.err, c.error) << c.vehicle;
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << c.vehicle;
    } else {
      EXPECT_EQ(r.status, 1) << c.vehicle;
      EXPECT_EQ(r.out, "") << c.vehicle;  // nothing was planned or printed
    }
  }
}

TEST_F(CalculateFastEvE2e, StationTextIsPrintableOnTheConsoleAndExactInTheDocument) {
  // Controls, and a right-to-left override and an isolate that would reorder what follows.
  const std::string forged =
      "Op\x1b[2J\x1b]0;t\x07\nFAKE LINE: Arriving with: 99 kWh\u202Ewh\u2066";
  insert({{105, 5, "50",
           "E'Op\\x1b[2J\\x1b]0;t\\x07\\nFAKE LINE: Arriving with: 99 kWh\\u202Ewh\\u2066'"},
          {115, 15, "150", "NULL"}});
  const ProcessResult r =
      run("row.bin", {"--initial-charge", "6.6", "--min-charge", "1", "-o", "ev.geojson"}, "config",
          "velorin_routing::ev_routing_fast=info");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown =
      "Op\xEF\xBF\xBD[2J\xEF\xBF\xBD]0;t\xEF\xBF\xBD\xEF\xBF\xBD"
      "FAKE LINE: Arriving with: 99 kWh\xEF\xBF\xBDwh\xEF\xBF\xBD";
  EXPECT_NE(r.out.find("\n  Charge at " + shown + ": +10.6 kWh (13 min at 50 kW) -> 12.1 kWh\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", charge to 12.1 (+10.6, 13 min) at " + shown + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(r.out.find("\nFAKE LINE"), std::string::npos);
  EXPECT_EQ(r.out.find("\u202E"), std::string::npos);

  const auto doc = nlohmann::json::parse(test_support::read_file(dir.path() / "ev.geojson"));
  EXPECT_EQ(doc["features"][1]["properties"]["station_name"], forged);
}

}  // namespace
