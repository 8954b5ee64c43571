// How `pathorn calculate` and `analyse` read the database, as the server sees it: which
// transaction each statement runs in and with which settings, directly, on a hot standby and
// behind a pooler that refuses transaction blocks; what a run leaves on a pooled server
// connection behind a real pooler, in transaction and in statement mode; and that the output is
// the same on every way to the data.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/graph_writer.h"
#include "support/pg_test_db.h"
#include "support/pooler.h"
#include "support/process.h"
#include "support/standby.h"

namespace {

using test_support::ProcessResult;

// A town of five nodes with two addresses and two road segments, and 20 km of motorway with a
// charging station beside it, an address at its start and one road segment.
const std::vector<std::string> kNetwork = {
    "INSERT INTO nodes (id, lat, lon, geometry) SELECT id, lat, lon, "
    "ST_SetSRID(ST_MakePoint(lon, lat), 4326) FROM (VALUES (1, 47.0, 8.0), (2, 47.0, 8.001), "
    "(3, 47.0, 8.002), (4, 47.001, 8.002), (5, 47.001, 8.0)) AS v(id, lat, lon)",
    "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type, speed_limit_kmh, "
    "from_elevation_m, to_elevation_m) VALUES (1, 2, 80, 'primary', 50, 412.3, 418.7), "
    "(2, 1, 80, 'primary', 50, 418.7, 412.3), (2, 3, 76, 'primary', 50, 418.7, 421), "
    "(3, 2, 76, 'primary', 50, 421, 418.7), (3, 4, 111, 'residential', NULL, NULL, NULL), "
    "(4, 3, 111, 'residential', NULL, NULL, NULL), (4, 5, 152, 'residential', NULL, NULL, NULL), "
    "(5, 1, 111, 'residential', NULL, NULL, NULL)",
    "INSERT INTO nodes (id, lat, lon, geometry) SELECT 1000 + g, 52.0, 8.0 + g * 0.0005, "
    "ST_SetSRID(ST_MakePoint(8.0 + g * 0.0005, 52.0), 4326) FROM generate_series(0, 40) g",
    "INSERT INTO routing_edges (from_node, to_node, distance_m, highway_type) "
    "SELECT a, b, 500, 'motorway' FROM (SELECT g AS a, g + 1 AS b FROM generate_series(1000, "
    "1039) g UNION ALL SELECT g + 1, g FROM generate_series(1000, 1039) g) s",
    "INSERT INTO address_points (lat, lon, name, city) VALUES "
    "(47.00001, 8.00001, 'Station Square', 'Lindenau'), "
    "(52.00001, 8.00001, 'Motorway Start', 'Lindenau')",
    "INSERT INTO road_segments VALUES "
    "(100, ST_GeomFromText('LINESTRING(8.000 47.000, 8.001 47.000, 8.002 47.000)', 4326)), "
    "(101, ST_GeomFromText('LINESTRING(8.002 47.000, 8.002 47.001, 8.000 47.001)', 4326)), "
    "(102, ST_GeomFromText('LINESTRING(8.000 52.000, 8.020 52.000)', 4326))",
    "INSERT INTO way_nodes VALUES (100, 1), (100, 2), (100, 3), (101, 3), (101, 4), (101, 5), "
    "(102, 1000), (102, 1040)",
    "INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, plug_types, "
    "geometry) VALUES (7, 'test', 52.0005, 8.01, 50, 'Roadside Power', 'Type 2, CCS', "
    "ST_SetSRID(ST_MakePoint(8.01, 52.0005), 4326))",
};

// The roads as graph files for `calculate-fast`, one for the town and one for the motorway (a file
// routes within its largest part only), where the trip needs one stop.
const std::string kTownGraph =
    "node 1 47.0 8.0\nnode 2 47.0 8.001\nnode 3 47.0 8.002\nnode 4 47.001 8.002\n"
    "node 5 47.001 8.0\nroad 1 2 length=80 class=primary speed=50 elev=412.3,418.7\n"
    "road 2 3 length=76 class=primary speed=50 elev=418.7,421\nroad 3 4 length=111\n"
    "edge 4 5 length=152\nedge 5 1 length=111\n";
std::string motorway_graph() {
  std::string text;
  for (int g = 0; g <= 40; ++g) {
    text += fmt::format("node {} 52.0 {}\n", 1000 + g, 8.0 + g * 0.0005);
  }
  for (int g = 0; g < 40; ++g) {
    text += fmt::format("road {} {} length=250 class=motorway\n", 1000 + g, 1001 + g);
  }
  return text;
}

// 0.5 kWh per motorway section of a 10 kWh battery: the trip needs two stops.
const std::string kVehicle =
    "battery_capacity_kwh: 10\nbase_consumption_wh_per_km: 1000\naero_factor: 0\n"
    "time_weight: 0\nmin_charge_kwh: 1\ncharge_target_pct: 0.8\nplug_types: [ccs]\n";

// Each run of the commands, with the file it writes.
struct CommandRun {
  const char* name;
  std::vector<std::string> args;
  std::string document;
  int status = 0;
};
const CommandRun kRuns[] = {
    {"calculate, car",
     {"calculate", "--start-address", "Station Square", "-o", "car.geojson"},
     "car.geojson"},
    {"calculate, electric vehicle",
     {"calculate", "--profile", "ev-default", "--start-address", "Motorway Start", "--end-lat",
      "52", "--end-lon", "8.02", "-o", "ev.geojson"},
     "ev.geojson"},
    {"analyse, box", {"analyse", "--bbox-margin", "0.005", "-o", "box.json"}, "box.json"},
    {"analyse, whole database", {"analyse", "-o", "whole.json"}, "whole.json"},
    {"calculate-fast, address",
     {"calculate-fast", "-g", "town.bin", "--start-address", "Station Square", "--end-lat",
      "47.00102", "--end-lon", "8.00201", "-o", "fast.geojson"},
     "fast.geojson"},
    {"calculate-fast, electric vehicle",
     {"calculate-fast", "-g", "motorway.bin", "--profile", "ev-default", "--start-lat", "52",
      "--start-lon", "8", "--end-lat", "52", "--end-lon", "8.02", "-o", "fast-ev.geojson"},
     "fast-ev.geojson"},
    // Fails inside the transaction.
    {"calculate, no such address",
     {"calculate", "--end-address", "Nowhere Street 99", "-o", "none.geojson"},
     "none.geojson",
     1},
};

class DatabaseReadsE2e : public test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    for (const std::string& statement : kNetwork) db().exec({statement});
    dir.write("config/navigation.yaml",
              "route:\n  start:\n    latitude: 47.0\n    longitude: 8.0\n"
              "  end:\n    latitude: 47.00102\n    longitude: 8.00201\n");
    dir.write("config/vehicles/velor_in.yaml", kVehicle);
    test_support::write_graph_file(dir.path() / "town.bin",
                                   test_support::parse_graph_text(kTownGraph));
    test_support::write_graph_file(dir.path() / "motorway.bin",
                                   test_support::parse_graph_text(motorway_graph()));
  }

  // `run` on the database at `port` (the cluster's by default), with every INFO line; the
  // output with its timestamps replaced, and the document appended.
  ProcessResult run_on(const CommandRun& run, const std::string& log,
                       std::optional<std::uint16_t> port = std::nullopt) {
    dir.write("config/database.yaml", db().master_yaml(port));
    std::vector<std::string> args = run.args;
    args.insert(args.begin() + 1, {"--config-dir", "config"});
    ProcessResult r = test_support::run_pathorn(args, test_support::plain_in(dir.path(), log));
    if (r.status == 0) r.out += test_support::read_file(dir.path() / run.document);
    r.out = test_support::normalised_output(r.out);
    return r;
  }

  test_support::TempDir dir;
};

// One read of a relation by a statement of a command, as the server saw it.
struct Read {
  std::string relation;
  std::string transaction;  // the virtual transaction id
  std::string state;        // isolation, read only, then the four settings
};

// Every relation the commands read becomes a view that reports, once per statement that reads
// it, its transaction and settings as a notice, which the command logs.
void report_every_read(const test_support::PgTestDatabase& db) {
  db.exec(
      {"CREATE FUNCTION report_read(relation text) RETURNS boolean LANGUAGE plpgsql AS $$ "
       "BEGIN RAISE NOTICE 'read % in % with %', relation, "
       "(SELECT virtualtransaction FROM pg_locks WHERE pid = pg_backend_pid() "
       "AND locktype = 'virtualxid'), concat_ws(' ', "
       "current_setting('transaction_isolation'), current_setting('transaction_read_only'), "
       "current_setting('jit'), current_setting('work_mem'), "
       "current_setting('synchronize_seqscans'), "
       "current_setting('max_parallel_workers_per_gather'), "
       "current_setting('idle_in_transaction_session_timeout')); RETURN true; END $$",
       "ALTER VIEW addresses RENAME TO addresses_read",
       "CREATE VIEW addresses AS SELECT * FROM addresses_read "
       "WHERE (SELECT report_read('addresses'))"});
  for (const std::string table :
       {"nodes", "routing_edges", "road_segments", "way_nodes", "charging_stations"}) {
    db.exec({"ALTER TABLE " + table + " RENAME TO " + table + "_read",
             "CREATE VIEW " + table + " AS SELECT * FROM " + table + "_read WHERE (SELECT " +
                 "report_read('" + table + "'))"});
  }
}

std::vector<Read> reads_in(const std::string& out) {
  static const std::regex notice(R"(NOTICE: read (\w+) in (\S+) with ([^\n]*))");
  std::vector<Read> reads;
  for (std::sregex_iterator it(out.begin(), out.end(), notice), end; it != end; ++it) {
    reads.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return reads;
}

// Every statement of a command reads in a read-only transaction with the settings for bulk reads.
// Directly, at REPEATABLE READ, `calculate` reads its address searches, nodes and edges in one and
// its stations (after the search) in a second; `analyse` everything in one. On a hot standby and
// behind a pooler that refuses transaction blocks, each statement reads in a transaction of its
// own: on the standby at REPEATABLE READ, behind the pooler at the server's default isolation.
TEST_F(DatabaseReadsE2e, EveryStatementReadsInItsTransactionWithTheSettings) {
  report_every_read(db());
  using Transactions = std::vector<std::set<std::string>>;  // the relations read in each, in order
  struct Case {
    const CommandRun& run;
    Transactions together;
    Transactions each_on_its_own;
  };
  const std::set<std::string> nodes = {"nodes", "routing_edges"};
  const Case cases[] = {
      {kRuns[1],
       {{"addresses", "nodes", "routing_edges"}, {"charging_stations"}},
       {{"addresses"}, nodes, nodes, {"charging_stations"}}},
      {kRuns[2],
       {{"nodes", "routing_edges", "road_segments", "way_nodes"}},
       {nodes,
        nodes,
        {"road_segments", "way_nodes"},
        nodes,
        {"nodes", "road_segments", "way_nodes"},
        nodes,
        nodes}},
  };
  const auto check = [&](const char* where, std::optional<std::uint16_t> port, bool together,
                         const std::string& isolation) {
    SCOPED_TRACE(where);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.run.name);
      const ProcessResult r = run_on(c.run, "velorin_routing::database=info", port);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<Read> reads = reads_in(r.out);
      ASSERT_FALSE(reads.empty()) << r.out;
      std::vector<std::string> order;
      std::map<std::string, std::set<std::string>> relations;
      for (const Read& read : reads) {
        EXPECT_EQ(read.state, isolation + " on off 64MB off 0 0") << read.relation;
        if (relations.count(read.transaction) == 0) order.push_back(read.transaction);
        relations[read.transaction].insert(read.relation);
      }
      Transactions transactions;
      for (const std::string& t : order) transactions.push_back(relations[t]);
      EXPECT_EQ(transactions, together ? c.together : c.each_on_its_own) << r.out;
    }
  };
  check("direct", std::nullopt, true, "repeatable read");
  {
    // A copy taken after the runs on the primary, whose reads may clean up pages as they go: the
    // replay of such a cleanup would cancel a read on the standby.
    const test_support::Standby standby(settings());
    check("standby", standby.port(), false, "repeatable read");
  }
  if (test_support::pooler_testable()) {
    const test_support::Pooler pooler(settings(), test_support::PoolMode::Statement);
    check("statement pooler", pooler.port(), false, "read committed");
  }
}

// The settings of the server connection as a new session of the test role sees them, and the
// server process that serves it.
struct Session {
  std::string backend;
  std::vector<std::string> settings;
  bool operator==(const Session&) const = default;
};
Session session_at(const test_support::PgTestDatabase& db,
                   std::optional<std::uint16_t> port = std::nullopt) {
  Session s;
  s.backend = db.rows("SELECT pg_backend_pid()", port).at(0).at(0);
  for (const char* name :
       {"work_mem", "jit", "synchronize_seqscans", "max_parallel_workers_per_gather",
        "transaction_isolation", "search_path"}) {
    s.settings.push_back(db.rows(std::string("SHOW ") + name, port).at(0).at(0));
  }
  // What else a session may keep: prepared statements, open cursors, listened channels and
  // advisory locks.
  s.settings.push_back(
      db.rows("SELECT (SELECT count(*) FROM pg_prepared_statements) + (SELECT count(*) FROM "
              "pg_cursors) + (SELECT count(*) FROM pg_listening_channels()) + (SELECT count(*) "
              "FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory')",
              port)
          .at(0)
          .at(0));
  return s;
}

// `out` without the one warning that the reads went statement by statement, for the reason `why`;
// a failure when it lacks that line.
std::string without_statement_reads_warning(std::string out, const std::string& why) {
  const std::string warning =
      "<ts> WARN velorin_routing::database: Reading statement by statement (" + why +
      "), so the reads are not one snapshot\n";
  const auto at = out.find(warning);
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) out.erase(at, warning.size());
  return out;
}

// Behind a pooler with one server connection, in transaction mode and in statement mode, every
// command gives what it gives on a direct connection (in statement mode, where each statement
// reads on its own with the same settings, with one warning that the reads are not one snapshot),
// and the pooled server connection keeps the server's defaults.
TEST_F(DatabaseReadsE2e, BehindAPoolerTheOutputIsTheSameAndTheServerConnectionKeepsItsDefaults) {
  if (!test_support::pooler_testable()) return;
  const Session direct_defaults = session_at(db());
  for (const test_support::PoolMode mode :
       {test_support::PoolMode::Transaction, test_support::PoolMode::Statement}) {
    const bool statements = mode == test_support::PoolMode::Statement;
    SCOPED_TRACE(statements ? "statement mode" : "transaction mode");
    const test_support::Pooler pooler(settings(), mode);
    for (const CommandRun& run : kRuns) {
      SCOPED_TRACE(run.name);
      const ProcessResult direct = run_on(run, "info");
      ASSERT_EQ(direct.status, run.status) << direct.err;
      const std::string before = session_at(db(), pooler.port()).backend;
      ProcessResult pooled = run_on(run, "info", pooler.port());
      EXPECT_EQ(pooled.status, direct.status);
      EXPECT_EQ(pooled.err, direct.err);
      if (statements) {
        pooled.out = without_statement_reads_warning(
            pooled.out, "transaction blocks not allowed in statement pooling mode");
      }
      EXPECT_EQ(pooled.out, direct.out);

      // The one server connection of the pool served the run: the statement it ran last is the
      // run's, and the settings it shows now are the server's defaults. (Its last statement is
      // read before the pooler is asked which one it is, which changes it.)
      std::map<std::string, std::string> last_statements;
      for (const auto& row : db().superuser_rows(
               "SELECT pid, query FROM pg_stat_activity WHERE datname = '" + db().name() + "'")) {
        last_statements[row.at(0)] = row.at(1);
      }
      const Session after = session_at(db(), pooler.port());
      ASSERT_EQ(last_statements.count(after.backend), 1u);
      const std::string& last = last_statements[after.backend];
      if (statements) {
        // The pooler refused the transaction by ending the server connection asked before.
        EXPECT_NE(after.backend, before);
        EXPECT_FALSE(last.empty() || last.starts_with("SHOW ")) << last;
      } else {
        EXPECT_EQ(after.backend, before);
        // A run that fails inside its transaction rolls it back.
        EXPECT_EQ(last, run.status == 0 ? "COMMIT" : "ROLLBACK");
      }
      EXPECT_EQ(after.settings, direct_defaults.settings);
    }
  }
}

// On a hot standby of the database every command gives what it gives on the primary, with one
// warning that each statement read on its own: directly and behind a pooler that hands out server
// connections statement by statement, and also where the default isolation is SERIALIZABLE, which
// a standby refuses (here the role's; it may also be the database's or the server's).
TEST_F(DatabaseReadsE2e, OnAHotStandbyTheOutputIsTheSame) {
  std::vector<ProcessResult> direct;
  for (const CommandRun& run : kRuns) {
    direct.push_back(run_on(run, "info"));
    ASSERT_EQ(direct.back().status, run.status) << direct.back().err;
  }
  const test_support::Standby standby(settings());
  for (const char* isolation : {"", "serializable"}) {
    SCOPED_TRACE(*isolation ? "default isolation serializable" : "default isolation as it is");
    if (*isolation) {
      db().superuser_rows("ALTER ROLE " + settings().user + " IN DATABASE " + db().name() +
                          " SET default_transaction_isolation = '" + isolation + "'");
      standby.catch_up();
    }
    // Started now, the pooler's server connection takes the role's default.
    std::optional<test_support::Pooler> pooler;
    std::vector<std::uint16_t> ports = {standby.port()};
    if (test_support::pooler_testable()) {
      test_support::PgTestSettings in_front = settings();
      in_front.port = standby.port();
      pooler.emplace(in_front, test_support::PoolMode::Statement);
      ports.push_back(pooler->port());
    }
    for (const std::uint16_t port : ports) {
      SCOPED_TRACE(port == standby.port() ? "standby" : "statement pooler in front of it");
      for (std::size_t i = 0; i < std::size(kRuns); ++i) {
        SCOPED_TRACE(kRuns[i].name);
        const ProcessResult on_standby = run_on(kRuns[i], "info", port);
        EXPECT_EQ(on_standby.status, direct[i].status);
        EXPECT_EQ(on_standby.err, direct[i].err);
        EXPECT_EQ(without_statement_reads_warning(on_standby.out, "the server is a hot standby"),
                  direct[i].out);
      }
    }
  }
}

}  // namespace
