// Charging stations: loading against a real PostgreSQL + PostGIS server
// (tests/support/pg_cluster.sh), the plug filter and the display names.

#include "charging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_events.h"
#include "support/pg_test_db.h"
#include "util/error.h"
#include "util/log.h"

namespace {

namespace vr = velorin_routing;
namespace db = vr::database;
using test_support::capture_stdout;
using vr::charging::ChargingStation;

// Log target of the charging code; charging_events keeps only lines from this target, so output
// from other modules in the captured standard output cannot disturb the expectations.
constexpr const char* kTarget = "velorin_routing::charging";

// The function-local static runs install only on the first call, so each test and each fixture
// SetUp can call this and the Trace-level logger is still installed just once per process.
void install_logger() {
  static const bool installed = vr::log::install(vr::log::Filter{vr::log::Level::Trace, {}}, false);
  (void)installed;
}

// Reduces captured standard output to the charging target's events, in the "LEVEL message" form
// the expectations below compare, such as "INFO Loaded 3 charging stations".
std::vector<std::string> charging_events(const std::string& out) {
  return test_support::log_events(out, kTarget);
}

// Projects stations onto their ids in order, so one vector comparison checks both which stations
// came back and in which order.
std::vector<std::int64_t> ids(const std::vector<ChargingStation>& stations) {
  std::vector<std::int64_t> out;
  for (const auto& s : stations) out.push_back(s.id);
  return out;
}

// Only id and the plug list are set and everything else keeps its default, which is all the plug
// matching reads.
ChargingStation with_plugs(std::int64_t id, std::optional<std::string> plugs) {
  ChargingStation s;
  s.id = id;
  s.plug_types = std::move(plugs);
  return s;
}

// ---- Plug matching and names ----

TEST(PlugMatching, TrimsUnicodeBlanksAndLowersAsciiOnly) {
  // Each case pairs a station's raw plug list (nullopt standing for a NULL column) with the
  // vehicle's plug names and the expected answer.
  struct Case {
    std::optional<std::string> station;
    std::vector<std::string> vehicle;
    bool match;
  };
  // After trimming and lower-casing, this list holds "ccs" and "type2" plus empty entries, and the
  // empty entries must match nothing.
  const std::string mixed = " CCS , type2,,";
  const Case cases[] = {
      {mixed, {"ccs"}, true},
      {mixed, {"Type2 "}, true},
      {mixed, {"CCS2"}, false},
      {mixed, {"type 2"}, false},
      {mixed, {"CHAdeMO", "TYPE2"}, true},  // any vehicle plug may answer
      {mixed, {}, false},
      {mixed, {"", " "}, false},  // an empty name never equals a (non-empty) station entry
      // no-break, ideographic, em and narrow no-break spaces trim like ASCII blanks
      {"\u00a0CCS\u3000,\u2003Type2", {"\u202fccs\u00a0"}, true},
      {"\u00a0CCS\u3000,\u2003Type2", {"type2"}, true},
      // a zero-width space is not white space, and only ASCII letters change case
      {"CCS\u200b", {"ccs"}, false},
      {"\u00c4C", {"\u00e4c"}, false},
      {"\u00c4C", {"\u00c4c"}, true},
      {std::nullopt, {"ccs"}, false},
      {"", {"ccs"}, false},
      {" , ,, ", {"ccs"}, false},
  };
  // Several cases share a station string, so the trace labels failures with it, or with "<NULL>"
  // when the column is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.station.value_or("<NULL>"));
    EXPECT_EQ(vr::charging::station_has_compatible_plug(with_plugs(1, c.station), c.vehicle),
              c.match);
  }
}

TEST(PlugFilter, KeepsOrderAndLogsTheConfiguredNames) {
  install_logger();
  const std::vector<ChargingStation> stations = {
      with_plugs(1, "Type2"), with_plugs(2, std::nullopt), with_plugs(3, "ccs, type2"),
      with_plugs(4, ", ,"), with_plugs(5, "CHAdeMO")};
  std::vector<ChargingStation> kept;
  // capture_stdout collects what the filter logs while it runs; the lambda writes the result into
  // kept by reference.
  std::string out = capture_stdout([&] {
    // " CCS" matches station 3 and "Chademo " matches station 5 after trimming and lower-casing.
    // Station 1 has only Type2, station 2 has no plug data and station 4 only empty entries, so
    // all three are dropped.
    kept = vr::charging::filter_by_plug_types(stations, {" CCS", "Chademo "});
  });
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{3, 5}));
  // The log gives the counts before and after (5 -> 2) and repeats the configured names untrimmed,
  // joined by ", ", which is why two spaces appear after the colon.
  EXPECT_EQ(charging_events(out),
            std::vector<std::string>{"INFO Plug filter: 5 -> 2 stations (vehicle supports:  CCS, "
                                     "Chademo )"});

  // A vehicle without plug names keeps everything, also stations without plug data, silently.
  out = capture_stdout([&] { kept = vr::charging::filter_by_plug_types(stations, {}); });
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out, "");
}

// display_name prefers the operator, then the network, and otherwise builds "Station #" followed
// by the id.
TEST(DisplayName, OperatorThenNetworkThenId) {
  struct Case {
    std::optional<std::string> op;
    std::optional<std::string> network;
    std::string name;
  };
  const Case cases[] = {
      {"Acme", "NetA", "Acme"},
      {std::nullopt, "NetA", "NetA"},
      {std::nullopt, std::nullopt, "Station #4711"},
      {"", "NetA", ""},  // present but empty still wins
  };
  for (const auto& c : cases) {
    // All cases share id 4711, so the case with neither operator nor network expects "Station
    // #4711".
    ChargingStation s;
    s.id = 4711;
    s.operator_name = c.op;
    s.network = c.network;
    EXPECT_EQ(vr::charging::display_name(s), c.name);
  }
}

// ---- Against the server ----

class ChargingTest : public test_support::PgTest {
 protected:
  // The logger is installed before the base fixture prepares the database; the tests read the
  // logger's lines from captured standard output.
  void SetUp() override {
    install_logger();
    PgTest::SetUp();
  }
};

// Builds one VALUES tuple. Latitude and longitude use 17 significant digits so the doubles read
// back exactly. The power is spliced in as raw SQL text, so NULL and quoted values such as 'NaN'
// pass through. The geometry point takes longitude first, then latitude, in SRID 4326.
std::string station_row(std::int64_t id, double lat, double lon, const char* power,
                        const char* rest) {
  return fmt::format(
      "({0}, 'osm', {1:.17g}, {2:.17g}, {3}, {4}, ST_SetSRID(ST_MakePoint({2:.17g}, {1:.17g}), "
      "4326))",
      id, lat, lon, power, rest);
}

// Inserted out of id order: the load orders by id. Box (8, 47) to (8.5, 47.5) holds 1, 2, 3, 5.
void station_fixture(test_support::PgTestDatabase& d) {
  // Powers of 150, 11, 150, 21.9, 22 and NULL cover the cases of the minimum-power filter and of
  // the counts line; stations 4 and 6 lie outside the box used below.
  d.exec(
      {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, "
       "plug_types, is_fast_ac, is_fast_dc, geometry) VALUES " +
       station_row(6, 46.0, 7.0, "150", "NULL, NULL, 'CCS', false, false") + ", " +
       station_row(3, 47.3, 8.3, "11", "'Town', NULL, 'Type2', true, false") + ", " +
       station_row(1, 47.1, 8.1, "150", "'Acme', 'NetA', 'CCS, Type2', false, true") + ", " +
       station_row(5, 47.15, 8.15, "21.9", "NULL, 'NetC', NULL, NULL, false") + ", " +
       station_row(4, 48.5, 9.5, "22", "NULL, NULL, NULL, NULL, NULL") + ", " +
       station_row(2, 47.2, 8.2, "NULL", "NULL, 'NetB', NULL, NULL, NULL")});
}

TEST_F(ChargingTest, BoxAndMinimumPowerSelectStationsInIdOrder) {
  station_fixture(db());
  // The client connects only after the fixture rows are committed through db().
  db::Client c = db::connect(db().connection());
  // Corners are (longitude, latitude): station 1 at lat 47.1, lon 8.1 falls inside, and station 4
  // at lon 9.5 falls outside.
  const db::BoundingBox box{8.0, 47.0, 8.5, 47.5};
  struct Case {
    const char* what;
    std::optional<db::BoundingBox> box;
    std::optional<float> min_power;
    std::vector<std::int64_t> ids;
    std::string counts;  // empty: no counts line
  };
  // The counts follow the is_fast flags, not the power. In "neither", station 6 has 150 kW but
  // is_fast_dc false, so only station 1 counts as fast_dc and only station 3 as fast_ac, and 5 of
  // 6 have a known power because station 2 is NULL. In "fractional minimum", 21.5 inside the box
  // keeps 1 (150) and 5 (21.9) and drops 3 (11) and 2 (NULL).
  const Case cases[] = {
      {"neither",
       std::nullopt,
       std::nullopt,
       {1, 2, 3, 4, 5, 6},
       "  1 fast_dc (>=50kW), 1 fast_ac (>=19kW), 5 with known power output"},
      // 22 itself passes; NULL power never does
      {"minimum",
       std::nullopt,
       22.0f,
       {1, 4, 6},
       "  1 fast_dc (>=50kW), 0 fast_ac (>=19kW), 3 with known power output"},
      {"box",
       box,
       std::nullopt,
       {1, 2, 3, 5},
       "  1 fast_dc (>=50kW), 1 fast_ac (>=19kW), 3 with known power output"},
      {"both",
       box,
       22.0f,
       {1},
       "  1 fast_dc (>=50kW), 0 fast_ac (>=19kW), 1 with known power output"},
      {"fractional minimum",
       box,
       21.5f,
       {1, 5},
       "  1 fast_dc (>=50kW), 0 fast_ac (>=19kW), 2 with known power output"},
      {"empty", db::BoundingBox{0, 0, 1, 1}, std::nullopt, {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<ChargingStation> got;
    const std::string out =
        capture_stdout([&] { got = vr::charging::load_charging_stations(c, k.box, k.min_power); });
    EXPECT_EQ(ids(got), k.ids);
    // Every load logs a start line and a loaded line with the count. The counts line is added only
    // when something was loaded, so "empty" logs "Loaded 0 charging stations" and nothing more.
    std::vector<std::string> expected = {
        "INFO Loading charging stations...",
        fmt::format("INFO Loaded {} charging stations", k.ids.size())};
    if (!k.counts.empty()) expected.push_back("INFO " + k.counts);
    EXPECT_EQ(charging_events(out), expected);
  }
}

TEST_F(ChargingTest, ReadsEveryColumnAndNullsAsAbsentOrFalse) {
  station_fixture(db());
  db::Client c = db::connect(db().connection());
  // With no box and no minimum, all six stations come back ordered by id: got[0] is station 1 with
  // every column filled, and got[1] is station 2 with most columns NULL.
  const auto got = vr::charging::load_charging_stations(c, std::nullopt, std::nullopt);
  ASSERT_EQ(got.size(), 6u);
  const ChargingStation& full = got[0];
  EXPECT_EQ(full.id, 1);
  EXPECT_EQ(full.source, "osm");
  // Exact equality holds because station_row writes 17 significant digits and lat is read as
  // double precision.
  EXPECT_EQ(full.lat, 47.1);
  EXPECT_EQ(full.lon, 8.1);
  EXPECT_EQ(full.power_kw, std::optional<float>(150.0f));
  EXPECT_EQ(full.operator_name, std::optional<std::string>("Acme"));
  EXPECT_EQ(full.network, std::optional<std::string>("NetA"));
  EXPECT_EQ(full.plug_types, std::optional<std::string>("CCS, Type2"));
  EXPECT_FALSE(full.is_fast_ac);
  EXPECT_TRUE(full.is_fast_dc);

  const ChargingStation& sparse = got[1];
  EXPECT_EQ(sparse.id, 2);
  EXPECT_EQ(sparse.power_kw, std::nullopt);
  EXPECT_EQ(sparse.operator_name, std::nullopt);
  EXPECT_EQ(sparse.network, std::optional<std::string>("NetB"));
  EXPECT_EQ(sparse.plug_types, std::nullopt);
  // NULL is_fast flags are read as false, not as absent.
  EXPECT_FALSE(sparse.is_fast_ac);
  EXPECT_FALSE(sparse.is_fast_dc);
  // got[4] is station 5, since ids 1 to 6 arrive in order.
  EXPECT_EQ(got[4].power_kw,
            std::optional<float>(21.9f));  // read as real, not rounded through text
}

TEST_F(ChargingTest, BadRowsAndMissingTableFailWithoutPartialResult) {
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> chain;  // the last entry only needs to be contained
  };
  // In the first case id can become NULL only after the primary key and the NOT NULL constraint
  // are dropped. Each expected chain is the outer context followed by the cause, which names the
  // column index and the column name.
  const Case cases[] = {
      {{"ALTER TABLE charging_stations DROP CONSTRAINT charging_stations_pkey",
        "ALTER TABLE charging_stations ALTER id DROP NOT NULL",
        "UPDATE charging_stations SET id = NULL WHERE id = 3"},
       {"Failed to query charging stations",
        "error retrieving column 0: id: unexpected NULL value"}},
      {{"UPDATE charging_stations SET source = NULL WHERE id = 6"},
       {"Failed to query charging stations",
        "error retrieving column 1: source: unexpected NULL value"}},
      {{"UPDATE charging_stations SET lon = NULL WHERE id = 5"},
       {"Failed to query charging stations",
        "error retrieving column 3: lon: unexpected NULL value"}},
      // A position that is not a finite number fails the row like a NULL.
      {{"UPDATE charging_stations SET lat = 'NaN' WHERE id = 5"},
       {"Failed to query charging stations",
        "error retrieving column 2: lat: non-finite value NaN"}},
      {{"UPDATE charging_stations SET lon = '-Infinity' WHERE id = 2"},
       {"Failed to query charging stations",
        "error retrieving column 3: lon: non-finite value -inf"}},
      {{"ALTER TABLE charging_stations ALTER lat TYPE real"},
       {"Failed to query charging stations",
        "error retrieving column 2: lat: cannot read real as double precision"}},
      {{"ALTER TABLE charging_stations ALTER power_kw TYPE double precision"},
       {"Failed to query charging stations",
        "error retrieving column 4: power_kw: cannot read double precision as real"}},
      {{"ALTER TABLE charging_stations ALTER power_kw TYPE text"},
       {"Failed to query charging stations",
        "error retrieving column 4: power_kw: cannot read text as real"}},
      {{"DROP TABLE charging_stations"},
       {"Failed to query charging stations", "relation \"charging_stations\" does not exist"}},
      {{"ALTER TABLE charging_stations DROP COLUMN network"},
       {"Failed to query charging stations", "column \"network\" does not exist"}},
  };
  // Each case alters or drops the table, so it runs on a fresh database of its own; the shared
  // db() and later cases stay intact.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setup.back());
    test_support::PgTestDatabase fresh(settings());
    station_fixture(fresh);
    // Setup statements run in order after the fixture rows exist, so the UPDATEs have rows to
    // change.
    for (const std::string& statement : k.setup) fresh.exec({statement});
    db::Client c = db::connect(fresh.connection());
    std::vector<std::string> chain;
    std::string out = capture_stdout([&] {
      try {
        vr::charging::load_charging_stations(c, std::nullopt, std::nullopt);
        // ADD_FAILURE records a load that did not throw but lets the loop go on to the remaining
        // cases.
        ADD_FAILURE() << "no error was raised";
      } catch (const vr::util::Error& e) {
        chain = e.chain();
      }
    });
    ASSERT_EQ(chain.size(), k.chain.size());
    // All chain entries except the last are compared exactly; the server's message in the last one
    // may carry more text.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) EXPECT_EQ(chain[i], k.chain[i]);
    EXPECT_NE(chain.back().find(k.chain.back()), std::string::npos) << chain.back();
    // Nothing was loaded, so nothing is counted.
    EXPECT_EQ(charging_events(out), std::vector<std::string>{"INFO Loading charging stations..."});
  }
}

TEST_F(ChargingTest, PowerThatIsNotAFiniteNumberIsUnknown) {
  station_fixture(db());
  // A real column stores NaN and infinities; PostgreSQL sorts NaN above every number, so NaN and
  // Infinity would pass a minimum in the statement.
  db().exec(
      {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, "
       "plug_types, is_fast_ac, is_fast_dc, geometry) VALUES " +
       station_row(7, 47.0, 8.0, "'NaN'", "'Odd', NULL, 'CCS', false, true") + ", " +
       station_row(8, 47.0, 8.0, "'Infinity'", "NULL, NULL, NULL, NULL, NULL") + ", " +
       station_row(9, 47.0, 8.0, "'-Infinity'", "NULL, NULL, NULL, NULL, NULL")});
  // The client connects after the extra rows are committed, so the load sees stations 7 to 9.
  db::Client c = db::connect(db().connection());

  std::vector<ChargingStation> all;
  std::string out = capture_stdout(
      [&] { all = vr::charging::load_charging_stations(c, std::nullopt, std::nullopt); });
  // A NaN or infinite power does not reject the row: stations 7, 8 and 9 load after 1 to 6.
  ASSERT_EQ(ids(all), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (std::size_t i = 6; i < 9; ++i) EXPECT_EQ(all[i].power_kw, std::nullopt) << all[i].id;
  // fast_dc rises to 2 because station 7 sets is_fast_dc although its power is unknown. The
  // known-power count stays 5, since the three new powers count as unknown.
  EXPECT_EQ(charging_events(out).back(),
            "INFO   2 fast_dc (>=50kW), 1 fast_ac (>=19kW), 5 with known power output");

  // Under a minimum a station without a known power is left out, as a NULL power is.
  std::vector<ChargingStation> fast;
  out =
      capture_stdout([&] { fast = vr::charging::load_charging_stations(c, std::nullopt, 22.0f); });
  // Stations 7 (NaN) and 8 (Infinity) pass the minimum in SQL but are dropped afterwards; station
  // 9 (-Infinity) fails the comparison. The result is again 1, 4 and 6.
  EXPECT_EQ(ids(fast), (std::vector<std::int64_t>{1, 4, 6}));
  EXPECT_EQ(charging_events(out),
            (std::vector<std::string>{
                "INFO Loading charging stations...", "INFO Loaded 3 charging stations",
                "INFO   1 fast_dc (>=50kW), 0 fast_ac (>=19kW), 3 with known power output"}));
}

// A power of 0 or less, one below what any charger delivers (under 1 kW, which the reports would
// show as 0 or 1 kW while its minutes count the stored power), or one far above any charger states
// none a charge could use: it is unknown, as a NULL power is, and the planners assume their
// default for it. The smallest and the largest plannable powers are kept.
TEST_F(ChargingTest, PowerOutsideThePlannableRangeIsUnknown) {
  // Fills operator, network, plug_types, is_fast_ac and is_fast_dc with NULL, so only the power
  // differs between rows.
  const char* none = "NULL, NULL, NULL, NULL, NULL";
  // Ids 1 to 10 hold powers outside the range: zero, negative zero, a negative value, values under
  // 1 kW (including the floats just above 0.5 and just below 1), and values above 100000. Ids 11
  // and 12 hold the bounds 1 and 100000.
  db().exec(
      {"INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, "
       "plug_types, is_fast_ac, is_fast_dc, geometry) VALUES " +
       station_row(1, 47.0, 8.0, "0", none) + ", " + station_row(2, 47.0, 8.0, "'-0'", none) +
       ", " + station_row(3, 47.0, 8.0, "-50", none) + ", " +
       station_row(4, 47.0, 8.0, "0.001", none) + ", " + station_row(5, 47.0, 8.0, "0.5", none) +
       ", " + station_row(6, 47.0, 8.0, "1e-30", none) + ", " +
       station_row(7, 47.0, 8.0, "100001", none) + ", " + station_row(8, 47.0, 8.0, "3e38", none) +
       ", " + station_row(9, 47.0, 8.0, "0.50000006", none) + ", " +
       station_row(10, 47.0, 8.0, "0.99999994", none) + ", " +
       station_row(11, 47.0, 8.0, "1", none) + ", " + station_row(12, 47.0, 8.0, "100000", none)});
  db::Client c = db::connect(db().connection());
  std::vector<ChargingStation> all;
  const std::string out = capture_stdout(
      [&] { all = vr::charging::load_charging_stations(c, std::nullopt, std::nullopt); });
  // An out-of-range power does not reject the row; all twelve stations load in id order.
  ASSERT_EQ(ids(all), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i].power_kw, std::nullopt) << all[i].id;
  EXPECT_EQ(all[10].power_kw, std::optional<float>(1.0f));
  EXPECT_EQ(all[11].power_kw, std::optional<float>(100000.0f));
  // Only stations 11 and 12 have a known power, and no flags are set, so both fast counts are 0.
  EXPECT_EQ(charging_events(out).back(),
            "INFO   0 fast_dc (>=50kW), 0 fast_ac (>=19kW), 2 with known power output");

  // Under a minimum the huge ones pass the statement and are then left out, as NULL powers are.
  std::vector<ChargingStation> fast;
  capture_stdout([&] { fast = vr::charging::load_charging_stations(c, std::nullopt, 22.0f); });
  // Station 11 with 1 kW falls below the minimum of 22, and 100001 and 3e38 count as unknown, so
  // station 12 at exactly 100000 kW is the only one kept.
  EXPECT_EQ(ids(fast), (std::vector<std::int64_t>{12}));
}

}  // namespace
