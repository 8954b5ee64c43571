/*
 * Tests that Config::load_from_dir reads a directory of three YAML files (database settings,
 * navigation, and the vehicle file that navigation names) into typed fields with defaults, and
 * reports each failure as a chain of messages. Each test builds a directory with write_config
 * inside a TempDir, then loads it through load_in or error_in, which switch the working directory
 * because the loader resolves relative paths against it. The files are read in a fixed order
 * (database, then navigation, then the vehicle), so a broken earlier file hides errors in later
 * ones. Cases that could hang, or that must drop root, run in a forked child through
 * error_in_child. The last test covers DatabaseConnection::connection_string.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/process.h"
#include "util/error.h"

namespace {

using velorin_routing::config::Config;
using velorin_routing::config::DatabaseConnection;
using velorin_routing::util::Error;
using Chain = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const std::string kNavigation =
    "route:\n"
    "  start: {latitude: 1, longitude: 2}\n"
    "  end: {latitude: 3, longitude: 4}\n";

// A configuration directory "config" inside a fresh TempDir: the three files of a loadable
// configuration, with `files` replacing or adding entries (an empty name removes nothing).
void write_config(const test_support::TempDir& tmp, const Files& files) {
  // The vehicle file is velor_in.yaml because that is the name the loader uses when navigation
  // sets no vehicle.
  Files all = {
      {"database.yaml", ""}, {"navigation.yaml", kNavigation}, {"vehicles/velor_in.yaml", ""}};
  // A given name replaces the default content, while any other name is added next to the defaults.
  for (const auto& [name, content] : files) all[name] = content;
  // Every call writes all the files again, so tests that reuse one TempDir overwrite the previous
  // contents. Files added by an earlier call under other names stay on disk.
  for (const auto& [name, content] : all) tmp.write("config/" + name, content);
}

// Runs from `cwd` for the lifetime of the object: the loader resolves paths against it.
struct ChangeDir {
  // The member initializer runs before the constructor body, so the old directory is saved before
  // the change.
  std::filesystem::path old = std::filesystem::current_path();
  explicit ChangeDir(const std::filesystem::path& to) { std::filesystem::current_path(to); }
  // The destructor restores the directory even when the load throws, which keeps later tests in
  // the same process from running in a removed TempDir.
  ~ChangeDir() { std::filesystem::current_path(old); }
};

Config load_in(const std::filesystem::path& cwd, const std::string& dir = "config") {
  ChangeDir cd(cwd);
  // The directory changes back only after the returned Config is fully built.
  return Config::load_from_dir(dir);
}

// Returns the chain of the first Error thrown. A load that succeeds records a failure and returns
// an empty chain, which then also fails the caller's comparison. Other exception types pass
// through.
Chain error_in(const std::filesystem::path& cwd, const std::string& dir = "config") {
  ChangeDir cd(cwd);
  try {
    Config::load_from_dir(dir);
  } catch (const Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "loaded without error";
  return {};
}

// `error_in` in a child process that runs `prepare` first (false: it gives up) and sends the chain
// back, one line a message. A child that has not answered by a deadline far beyond what any file
// here needs is killed and the test fails: a reader that never ends must not hang the suite.
Chain error_in_child(
    const std::filesystem::path& cwd, const std::function<bool()>& prepare = [] { return true; }) {
  // The deadline is checked only by the parent: a child that has not closed its end of the pipe by
  // then is killed.
  constexpr std::chrono::seconds kDeadline{120};
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  // In the child, the parent sees only what is written to the pipe and the exit status: 2 if
  // prepare gave up, 3 for a short write, 0 otherwise. _exit skips atexit handlers and stdio
  // flushing inherited from the test process.
  if (pid == 0) {
    ::close(fds[0]);
    if (!prepare()) ::_exit(2);
    std::string text;
    for (const auto& line : error_in(cwd)) text += line + "\n";
    // The whole chain goes out in a single write. Anything short of its full length counts as
    // failure.
    const bool sent =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string text;
  bool answered = false;
  while (true) {
    // The remaining time is recomputed on each pass, so repeated polls never wait beyond the
    // single deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fds[0], POLLIN, 0};
    // A poll that times out or is interrupted returns to the loop, where the deadline check ends
    // it.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of pipe, which comes when the child exits, marks the answer as complete. Data arrives in
    // 512-byte pieces that are appended until then.
    if (n <= 0) {
      answered = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Killing first lets the waitpid below reap the child in both outcomes.
  if (!answered) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!answered) {
    ADD_FAILURE() << "no answer within " << kDeadline.count() << " s: the reader does not end";
    return {};
  }
  // A complete answer still fails the test if the child did not exit with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Chain chain;
  // Each newline ends one message, giving back the chain the child sent. Text after the last
  // newline is not kept.
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    chain.push_back(text.substr(from, nl - from));
  }
  return chain;
}

TEST(ConfigTest, ReadsEveryField) {
  test_support::TempDir tmp;
  // The files use YAML core-schema forms on purpose: 0x40 reads as 64, 0o1 as 1, 1e1 as 10, .5 as
  // 0.5, -.inf and .nan as themselves, and ~ or an empty value as no value. Unknown keys such as
  // color are ignored, and 4294967295 is the largest value that fits in 32 bits.
  write_config(tmp, {
                        {"database.yaml",
                         "master:\n  host: db.example\n  port: 5432\n  user: me\n  password: \"p "
                         "w\"\n  database: osm\n"
                         "local:\n"
                         "production: ~\n"},
                        {"navigation.yaml",
                         "vehicle: small/car\n"
                         "route:\n"
                         "  start: {latitude: 47.5, longitude: -8, address: Main Street 1}\n"
                         "  end: {latitude: 1e1, longitude: .5, address: ~}\n"
                         "  profile: ev-default\n"
                         "  avoid_tolls: {ch: true, AT: false, ch: false}\n"},
                        {"vehicles/small/car.yaml",
                         "name: Small car\n"
                         "vehicle_mass_kg: 1500\n"
                         "battery_capacity_kwh: 0x40\n"
                         "base_consumption_wh_per_km: 150.5\n"
                         "regen_efficiency: 0.7\n"
                         "motor_efficiency: 0o1\n"
                         "aero_factor: -.inf\n"
                         "time_weight: .nan\n"
                         "road_class_factors: {motorway: 1.2, residential: 2}\n"
                         "speed_table:\n  motorway: 120\n"
                         "initial_charge_kwh: 60\n"
                         "min_charge_kwh: 5.5\n"
                         "charge_target_pct: 80\n"
                         "max_charge_power_kw: 150\n"
                         "plug_types: [ccs, \"type 2\"]\n"
                         "forecast_drive_speed_factor: 0.95\n"
                         "forecast_intersection_delay_s: 3\n"
                         "forecast_intersection_min_out_degree: 4294967295\n"
                         "color: {nested: [1, 2]}\n"},
                    });
  const Config c = load_in(tmp.path());

  ASSERT_TRUE(c.database.master.has_value());
  EXPECT_EQ(c.database.master->host, "db.example");
  EXPECT_EQ(c.database.master->port, 5432);
  EXPECT_EQ(c.database.master->user, "me");
  EXPECT_EQ(c.database.master->password, "p w");
  EXPECT_EQ(c.database.master->database, "osm");
  // An empty local entry and a ~ production entry both leave their target unset.
  EXPECT_FALSE(c.database.local.has_value());
  EXPECT_FALSE(c.database.production.has_value());

  const auto& nav = c.navigation;
  EXPECT_EQ(nav.vehicle, "small/car");
  EXPECT_EQ(nav.route.start.latitude, 47.5);
  EXPECT_EQ(nav.route.start.longitude, -8.0);
  EXPECT_EQ(nav.route.start.address, "Main Street 1");
  EXPECT_EQ(nav.route.end.latitude, 10.0);
  EXPECT_EQ(nav.route.end.longitude, 0.5);
  EXPECT_FALSE(nav.route.end.address.has_value());
  EXPECT_EQ(nav.route.profile, "ev-default");
  // In a free map such as avoid_tolls, a repeated key keeps its last value (ch ends false),
  // whereas a repeated record field is refused in the error table below.
  EXPECT_EQ(nav.route.avoid_tolls, (std::map<std::string, bool>{{"AT", false}, {"ch", false}}));

  const auto& ev = c.vehicle;
  EXPECT_EQ(ev.name, "Small car");
  EXPECT_EQ(ev.vehicle_mass_kg, 1500.0f);
  EXPECT_EQ(ev.battery_capacity_kwh, 64.0f);
  EXPECT_EQ(ev.base_consumption_wh_per_km, 150.5f);
  EXPECT_EQ(ev.regen_efficiency, 0.7f);
  EXPECT_EQ(ev.motor_efficiency, 1.0f);
  // -.inf reaches aero_factor unchanged: reading does not check ranges, as check_ev_values does
  // that.
  EXPECT_TRUE(std::isinf(ev.aero_factor) && ev.aero_factor < 0);
  ASSERT_TRUE(ev.time_weight.has_value());
  EXPECT_TRUE(std::isnan(*ev.time_weight));
  EXPECT_EQ(ev.road_class_factors,
            (std::map<std::string, float>{{"motorway", 1.2f}, {"residential", 2.0f}}));
  EXPECT_EQ(ev.speed_table, (std::map<std::string, float>{{"motorway", 120.0f}}));
  EXPECT_EQ(ev.initial_charge_kwh, 60.0f);
  EXPECT_EQ(ev.min_charge_kwh, 5.5f);
  EXPECT_EQ(ev.charge_target_pct, 80.0f);
  EXPECT_EQ(ev.max_charge_power_kw, 150.0f);
  EXPECT_EQ(ev.plug_types, (std::vector<std::string>{"ccs", "type 2"}));
  EXPECT_EQ(ev.forecast_drive_speed_factor, 0.95f);
  EXPECT_EQ(ev.forecast_intersection_delay_s, 3.0f);
  EXPECT_EQ(ev.forecast_intersection_min_out_degree, 4294967295u);
}

TEST(ConfigTest, EmptyFilesGiveDefaults) {
  test_support::TempDir tmp;
  write_config(tmp,
               {{"navigation.yaml", "route:\n  start:\n  end: {address: Zurich}\n  avoid_tolls:\n"},
                {"vehicles/velor_in.yaml", "# nothing set\n"}});
  const Config c = load_in(tmp.path());

  EXPECT_FALSE(c.database.master || c.database.production || c.database.local);
  // Without a vehicle key, the vehicle name and its file default to velor_in.
  EXPECT_EQ(c.navigation.vehicle, "velor_in");
  EXPECT_EQ(c.navigation.route.start.latitude, 0.0);
  EXPECT_EQ(c.navigation.route.start.longitude, 0.0);
  EXPECT_FALSE(c.navigation.route.start.address.has_value());
  EXPECT_EQ(c.navigation.route.end.address, "Zurich");
  EXPECT_EQ(c.navigation.route.profile, "car-fast");
  EXPECT_TRUE(c.navigation.route.avoid_tolls.empty());

  const auto& ev = c.vehicle;
  EXPECT_FALSE(ev.name.has_value());
  EXPECT_EQ(ev.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(ev.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(ev.base_consumption_wh_per_km, 180.0f);
  // The default is the float nearest 0.65, which is exactly 0.6499999761581421 when widened to
  // double. Comparing as double pins that exact value.
  EXPECT_EQ(static_cast<double>(ev.regen_efficiency), 0.6499999761581421);
  EXPECT_EQ(ev.motor_efficiency, 0.9f);
  EXPECT_EQ(ev.aero_factor, 0.6f);
  EXPECT_EQ(ev.charge_target_pct, 0.8f);
  EXPECT_TRUE(ev.road_class_factors.empty() && ev.speed_table.empty() && ev.plug_types.empty());
  // Every optional vehicle value stays unset when its key is absent.
  EXPECT_FALSE(ev.time_weight || ev.initial_charge_kwh || ev.min_charge_kwh ||
               ev.max_charge_power_kw || ev.forecast_drive_speed_factor ||
               ev.forecast_intersection_delay_s || ev.forecast_intersection_min_out_degree);
}

// The example directory config/ of the repository loads, and every key it sets holds the value
// the program takes when the key is absent, as its comments say: a changed default shows here.
// The one exception is the vehicle's plugs, which name a real car's.
TEST(ConfigTest, ShippedExampleStatesTheDefaults) {
  // PATHORN_SOURCE_DIR is the repository root, so this loads its config directory rather than a
  // temporary one.
  const Config shipped = load_in(PATHORN_SOURCE_DIR);
  test_support::TempDir tmp;
  // Only the required route ends are given, so every other field of this load holds its default.
  write_config(tmp, {{"navigation.yaml", "route:\n  start:\n  end:\n"}});
  const Config absent = load_in(tmp.path());

  ASSERT_TRUE(shipped.database.master.has_value());
  const DatabaseConnection& master = *shipped.database.master;
  // Connection settings have no defaults to compare against, so the example's master entry is
  // checked value by value.
  EXPECT_EQ(std::tie(master.host, master.port, master.user, master.password, master.database),
            std::make_tuple(std::string("localhost"), std::uint16_t{5432}, std::string("pathorn"),
                            std::string(""), std::string("pathorn_osm")));
  EXPECT_FALSE(shipped.database.production || shipped.database.local);

  const auto& nav = shipped.navigation;
  EXPECT_EQ(nav.vehicle, absent.navigation.vehicle);
  EXPECT_EQ(nav.route.profile, absent.navigation.route.profile);
  EXPECT_EQ(nav.route.avoid_tolls, absent.navigation.route.avoid_tolls);
  // The Monaco demo's car trip, so that the commands run on the demo's data.
  EXPECT_EQ(std::tie(nav.route.start.latitude, nav.route.start.longitude, nav.route.end.latitude,
                     nav.route.end.longitude),
            std::make_tuple(43.739839, 7.4275645, 43.749012, 7.4385586));
  EXPECT_FALSE(nav.route.start.address || nav.route.end.address);

  // std::tie builds tuples of references, so the two vehicles compare field by field in one
  // EXPECT_EQ, with gtest printing both tuples on a mismatch.
  const auto fields = [](const velorin_routing::config::EvConfig& v) {
    return std::tie(v.name, v.vehicle_mass_kg, v.battery_capacity_kwh, v.base_consumption_wh_per_km,
                    v.regen_efficiency, v.motor_efficiency, v.aero_factor, v.time_weight,
                    v.road_class_factors, v.speed_table, v.initial_charge_kwh, v.min_charge_kwh,
                    v.charge_target_pct, v.max_charge_power_kw, v.plug_types,
                    v.forecast_drive_speed_factor, v.forecast_intersection_delay_s,
                    v.forecast_intersection_min_out_degree);
  };
  EXPECT_EQ(shipped.vehicle.plug_types, (std::vector<std::string>{"Type2", "CCS"}));
  // The default vehicle with the example's plugs substituted must match the example in every other
  // field.
  velorin_routing::config::EvConfig with_plugs = absent.vehicle;
  with_plugs.plug_types = shipped.vehicle.plug_types;
  EXPECT_EQ(fields(shipped.vehicle), fields(with_plugs));
}

// The vehicle value picks the file as written: empty, "~" and quoted null words are names.
TEST(ConfigTest, VehicleValueNamesTheFile) {
  struct Case {
    std::string vehicle_line;
    std::string file;
  };
  // The file name is the vehicle value as written, with no null handling: an empty value gives
  // ".yaml", ~ gives "~.yaml", and the number 12 gives "12.yaml".
  const Case cases[] = {
      {"", "velor_in.yaml"},        {"vehicle:\n", ".yaml"},
      {"vehicle: ~\n", "~.yaml"},   {"vehicle: 'null'\n", "null.yaml"},
      {"vehicle: 12\n", "12.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vehicle_line);
    test_support::TempDir tmp;
    write_config(tmp, {{"navigation.yaml", c.vehicle_line + kNavigation},
                       {"vehicles/" + c.file, "name: found\n"}});
    // Only the named file contains "name: found", so a name read back proves that exact file was
    // chosen.
    EXPECT_EQ(load_in(tmp.path()).vehicle.name, "found");
  }
}

// 32-bit keys get the float nearest to the written decimal, not the float nearest to the
// nearest double (which here is exactly halfway and would round to even, 1.0).
TEST(ConfigTest, FloatKeysRoundOnceFromTheText) {
  test_support::TempDir tmp;
  write_config(tmp, {{"vehicles/velor_in.yaml",
                      "vehicle_mass_kg: 1.0000000596046447753906251\n"
                      "aero_factor: 1e39\n"
                      "time_weight: -1e-50\n"}});
  const Config c = load_in(tmp.path());
  // The text is 1e-25 above 1 + 2^-24, the point halfway between 1.0f and the next float. Rounding
  // once from the text therefore gives that next float.
  EXPECT_EQ(c.vehicle.vehicle_mass_kg, std::nextafter(1.0f, 2.0f));
  // 1e39 is beyond the largest float, so it reads as infinity rather than as an error.
  EXPECT_EQ(c.vehicle.aero_factor, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(c.vehicle.time_weight.has_value());
  EXPECT_EQ(*c.vehicle.time_weight, 0.0f);
  // -1e-50 underflows to zero but keeps its minus sign.
  EXPECT_TRUE(std::signbit(*c.vehicle.time_weight));
}

TEST(ConfigTest, BooleansInEveryCoreSchemaSpelling) {
  // Each spelling of true and false that the core schema knows; other casings and quoted words
  // stay text, which a boolean field refuses.
  test_support::TempDir tmp;
  write_config(
      tmp, {{"navigation.yaml",
             kNavigation +
                 "  avoid_tolls: {A: true, B: True, C: TRUE, D: false, E: False, F: FALSE}\n"}});
  EXPECT_EQ(load_in(tmp.path()).navigation.route.avoid_tolls,
            (std::map<std::string, bool>{
                {"A", true}, {"B", true}, {"C", true}, {"D", false}, {"E", false}, {"F", false}}));
  for (const char* text : {"tRUE", "\"true\"", "fALSE"}) {
    SCOPED_TRACE(text);
    // The same TempDir is reused; write_config rewrites navigation.yaml for each spelling.
    write_config(tmp, {{"navigation.yaml", kNavigation + "  avoid_tolls: {A: " + text + "}\n"}});
    const Chain chain = error_in(tmp.path());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], std::string("route.avoid_tolls.A: invalid type: string \"") +
                            (text[0] == '"' ? "true" : text) +
                            "\", expected a boolean at line 4 column 20");
  }
}

TEST(ConfigTest, DirectoryFallsBackTwoLevelsUp) {
  test_support::TempDir tmp;
  write_config(tmp, {});
  std::filesystem::create_directories(tmp.path() / "a/b");
  const auto deep = tmp.path() / "a/b";

  // deep holds no config directory, so the loader finds one two levels up, ../../config, and reads
  // it.
  EXPECT_EQ(load_in(deep).navigation.route.end.longitude, 4.0);
  // Later messages name the paths as found.
  std::filesystem::remove(tmp.path() / "config/vehicles/velor_in.yaml");
  // With the vehicle file gone, the first message names the path relative to deep, and the second
  // message is the system's.
  const Chain err = error_in(deep);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(
      err[0],
      "Failed to read vehicle config '../../config/vehicles/velor_in.yaml'. Available vehicles "
      "are in ../../config/vehicles/");
  EXPECT_EQ(err[1], "No such file or directory");

  // When neither place exists, the message lists both paths tried.
  EXPECT_EQ(error_in(deep, "elsewhere"),
            Chain{"Config directory not found: 'elsewhere' (also tried '../../elsewhere')"});
  const std::string absent = (tmp.path() / "absent").string();
  // For an absolute path, both attempts are shown as that same path.
  EXPECT_EQ(error_in(deep, absent),
            Chain{"Config directory not found: '" + absent + "' (also tried '" + absent + "')"});
}

// One row of the error table: a name for the generated test, the files that replace defaults, and
// the exact chain expected.
struct ErrorCase {
  const char* name;
  Files files;
  Chain expected;
};

// gtest calls this to print a parameter, so failures show the case name instead of the raw bytes
// of its files.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ConfigErrorTest : public testing::TestWithParam<ErrorCase> {};

// Each parameter gets its own fresh directory.
TEST_P(ConfigErrorTest, ReportsChain) {
  test_support::TempDir tmp;
  write_config(tmp, GetParam().files);
  EXPECT_EQ(error_in(tmp.path()), GetParam().expected);
}

// The first message of each chain names the file that failed, with the parser's message second.
const char* const kDbPrefix = "Failed to parse config/database.yaml";
const char* const kNavPrefix = "Failed to parse config/navigation.yaml";
const char* const kEvPrefix = "Failed to parse vehicle config: config/vehicles/velor_in.yaml";

// Lines and columns are 1-based. Paths join record fields with dots and sequence positions with
// [n], and range errors name the target type. The table also fixes the reading order
// (DatabaseFailsFirst, NavigationFailsBeforeVehicle). Repeated fields are refused even when the
// values are equal, or before the value is read. An alias is reported at its anchor's position.
// Echoed values are cut to 300 bytes. The last argument turns each name into the test's name, so
// names must stay valid test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Records, ConfigErrorTest,
    testing::Values(
        ErrorCase{"EmptyNavigation",
                  {{"navigation.yaml", ""}},
                  {kNavPrefix, "missing field `route` at line 1 column 1"}},
        ErrorCase{"EmptyRoute",
                  {{"navigation.yaml", "route:\n"}},
                  {kNavPrefix, "route: missing field `start` at line 1 column 7"}},
        ErrorCase{"MissingEnd",
                  {{"navigation.yaml", "route:\n  start: {}\n"}},
                  {kNavPrefix, "route: missing field `end` at line 2 column 3"}},
        ErrorCase{"RouteNull",
                  {{"navigation.yaml", "route: ~\n"}},
                  {kNavPrefix,
                   "route: invalid type: null, expected struct RouteConfig at line 1 column 8"}},
        ErrorCase{"TopLevelSequence",
                  {{"navigation.yaml", "- route\n"}},
                  {kNavPrefix,
                   "invalid type: sequence, expected struct NavigationConfig at line 1 column 1"}},
        ErrorCase{"UserAndPasswordMissing",
                  {{"database.yaml", "local:\n  host: h\n  port: 1\n  database: d\n"}},
                  {kDbPrefix, "local: missing field `user` at line 2 column 3"}},
        ErrorCase{"TargetScalar",
                  {{"database.yaml", "local: 'yes'\n"}},
                  {kDbPrefix,
                   "local: invalid type: string \"yes\", expected struct DatabaseConnection at "
                   "line 1 column 8"}},
        ErrorCase{"PortTooLarge",
                  {{"database.yaml",
                    "local: {host: h, port: 70000, user: u, password: p, database: d}\n"}},
                  {kDbPrefix,
                   "local.port: invalid value: integer 70000, expected u16 at line 1 column 24"}},
        ErrorCase{
            "PortNegative",
            {{"database.yaml", "local: {port: -1}\n"}},
            {kDbPrefix, "local.port: invalid value: integer -1, expected u16 at line 1 column 15"}},
        ErrorCase{"PortQuoted",
                  {{"database.yaml", "local: {port: \"5432\"}\n"}},
                  {kDbPrefix,
                   "local.port: invalid type: string \"5432\", expected u16 at line 1 column 15"}},
        ErrorCase{"PortFloat",
                  {{"database.yaml", "local: {port: 5432.0}\n"}},
                  {kDbPrefix,
                   "local.port: invalid type: float 5432.0, expected u16 at line 1 column 15"}},
        ErrorCase{"HostSequence",
                  {{"database.yaml", "local: {host: [a]}\n"}},
                  {kDbPrefix,
                   "local.host: invalid type: sequence, expected a string at line 1 column 15"}},
        ErrorCase{"KeyIsMapping",
                  {{"database.yaml", "? {a: 1}\n: x\n"}},
                  {kDbPrefix, "invalid type: map, expected field identifier at line 1 column 3"}},
        ErrorCase{"DuplicateBeforeValueIsRead",
                  {{"vehicles/velor_in.yaml", "vehicle_mass_kg: 1\nvehicle_mass_kg: [bad]\n"}},
                  {kEvPrefix, "duplicate field `vehicle_mass_kg` at line 2 column 1"}},
        ErrorCase{"DuplicateEqualValues",
                  {{"navigation.yaml", "route:\n  start: {latitude: 1, latitude: 1}\n"}},
                  {kNavPrefix, "route.start: duplicate field `latitude` at line 2 column 24"}},
        ErrorCase{"CoordinateQuoted",
                  {{"navigation.yaml", "route:\n  start: {latitude: '1.5'}\n"}},
                  {kNavPrefix,
                   "route.start.latitude: invalid type: string \"1.5\", expected f64 at line 2 "
                   "column 21"}},
        ErrorCase{"FloatFromBoolean",
                  {{"vehicles/velor_in.yaml", "aero_factor: true\n"}},
                  {kEvPrefix,
                   "aero_factor: invalid type: boolean true, expected f32 at line 1 column 14"}},
        ErrorCase{"RequiredFloatEmpty",
                  {{"vehicles/velor_in.yaml", "aero_factor:\n"}},
                  {kEvPrefix, "aero_factor: invalid type: null, expected f32 at line 1 column 13"}},
        ErrorCase{
            "OutDegreeTooLarge",
            {{"vehicles/velor_in.yaml", "forecast_intersection_min_out_degree: 4294967296\n"}},
            {kEvPrefix,
             "forecast_intersection_min_out_degree: invalid value: integer 4294967296, expected "
             "u32 at line 1 column 39"}},
        ErrorCase{"TollNotBoolean",
                  {{"navigation.yaml", kNavigation + "  avoid_tolls: {DE: yes}\n"}},
                  {kNavPrefix,
                   "route.avoid_tolls.DE: invalid type: string \"yes\", expected a boolean at line "
                   "4 column 21"}},
        ErrorCase{
            "TollsNotMap",
            {{"navigation.yaml", kNavigation + "  avoid_tolls: [DE]\n"}},
            {kNavPrefix,
             "route.avoid_tolls: invalid type: sequence, expected a map at line 4 column 16"}},
        ErrorCase{
            "PlugTypesScalar",
            {{"vehicles/velor_in.yaml", "plug_types: ccs\n"}},
            {kEvPrefix,
             "plug_types: invalid type: string \"ccs\", expected a sequence at line 1 column 13"}},
        ErrorCase{"PlugTypeCycle",
                  {{"vehicles/velor_in.yaml", "plug_types: &a [ccs, *a]\n"}},
                  {kEvPrefix,
                   "plug_types[1]: invalid type: sequence, expected a string at line 1 column 13"}},
        ErrorCase{"SyntaxError",
                  {{"navigation.yaml", "route:\n  start: {latitude: 1\n"}},
                  {kNavPrefix,
                   "did not find expected ',' or '}' at line 3 column 1 (while parsing a flow "
                   "mapping at line 2 column 10)"}},
        ErrorCase{"UnterminatedQuote",
                  {{"vehicles/velor_in.yaml", "name: 'abc\n"}},
                  {kEvPrefix,
                   "found unexpected end of stream at line 2 column 1 (while scanning a quoted "
                   "scalar at line 1 column 7)"}},
        ErrorCase{"UndefinedAlias",
                  {{"navigation.yaml", "route: *nowhere\n"}},
                  {kNavPrefix, "found undefined alias at line 1 column 8"}},
        ErrorCase{"TwoDocuments",
                  {{"database.yaml", "---\nlocal:\n---\nlocal:\n"}},
                  {kDbPrefix, "more than one document in the file at line 3 column 1"}},
        ErrorCase{"ControlCharacter",
                  {{"database.yaml", std::string("local: a\x01\n")}},
                  {kDbPrefix, "control characters are not allowed at line 1 column 9"}},
        ErrorCase{"DatabaseFailsFirst",
                  {{"database.yaml", "[\n"}, {"navigation.yaml", "["}},
                  {kDbPrefix,
                   "did not find expected node content at line 2 column 1 (while parsing a flow "
                   "node at line 2 column 1)"}},
        ErrorCase{"NavigationFailsBeforeVehicle",
                  {{"navigation.yaml", "vehicle: absent\n"}},
                  {kNavPrefix, "missing field `route` at line 1 column 1"}},
        // Anchors: a name is defined once, before its aliases; a syntax error anywhere in the
        // file is reported before them.
        ErrorCase{"DuplicateAnchor",
                  {{"vehicles/velor_in.yaml", "a: &x 1\nb: [&y 2, &x 3]\nc: *x\n"}},
                  {kEvPrefix,
                   "second occurrence at line 2 column 11 (found duplicate anchor; first "
                   "occurrence at line 1 column 4)"}},
        ErrorCase{"AliasBeforeItsAnchor",
                  {{"vehicles/velor_in.yaml", "a: &x 1\nb: *y\nc: &y 2\n"}},
                  {kEvPrefix, "found undefined alias at line 2 column 4"}},
        ErrorCase{"SyntaxErrorAfterUndefinedAlias",
                  {{"vehicles/velor_in.yaml", "a: *y\nb: [\n"}},
                  {kEvPrefix,
                   "did not find expected node content at line 3 column 1 (while parsing a flow "
                   "node at line 3 column 1)"}},
        ErrorCase{"AliasedNodeKeepsItsPosition",
                  {{"vehicles/velor_in.yaml", "s: &s 'str'\naero_factor: *s\n"}},
                  {kEvPrefix,
                   "aero_factor: invalid type: string \"str\", expected f32 at line 1 column 4"}},
        // A value echoed in a message is cut to its first 300 bytes and its length.
        ErrorCase{"LongStringIsCut",
                  {{"database.yaml", "local: '" + std::string(400, 'x') + "'\n"}},
                  {kDbPrefix, "local: invalid type: string \"" + std::string(300, 'x') +
                                  "\"\u2026 (cut; 400 bytes in all), expected struct "
                                  "DatabaseConnection at line 1 column 8"}},
        ErrorCase{"LongNumberIsCut",
                  {{"database.yaml", "local: {port: 1" + std::string(400, '0') + "}\n"}},
                  {kDbPrefix, "local.port: invalid value: integer 1" + std::string(299, '0') +
                                  "\u2026 (cut; 401 bytes in all), expected u16 at line 1 "
                                  "column 15"}},
        ErrorCase{"LongKeyIsCut",
                  {{"vehicles/velor_in.yaml",
                    "speed_table:\n  ? " + std::string(400, 'k') + "\n  : fast\n"}},
                  {kEvPrefix, "speed_table." + std::string(300, 'k') +
                                  "\u2026 (cut; 400 bytes in all): invalid type: string "
                                  "\"fast\", expected f32 at line 3 column 5"}}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(ConfigTest, NestingAndAliasesAreBounded) {
  test_support::TempDir tmp;
  // Cycles and deep structures under undeclared keys are never looked into.
  write_config(tmp, {{"vehicles/velor_in.yaml", "color: &a [1, *a]\nshape: &m {self: *m}\n"},
                     {"navigation.yaml", kNavigation + "  other: " + std::string(50, '[') +
                                             std::string(50, ']') + "\n"}});
  // Fifty levels of brackets under an undeclared key are skipped without error, and so are
  // self-referencing anchors.
  EXPECT_NO_THROW(load_in(tmp.path()));

  write_config(tmp, {{"vehicles/velor_in.yaml", "color: " + std::string(100000, '[') + "\n"}});
  const Chain err = error_in(tmp.path());
  ASSERT_EQ(err.size(), 2u);
  // Column 71 is the 64th '[' after the seven characters of "color: ". Reading stops there, so the
  // remaining brackets are never parsed.
  EXPECT_EQ(err[1], "nesting deeper than 64 levels at line 1 column 71");
}

// Anchors and aliases in numbers a file at the size limit may hold: each alias is the node of its
// anchor. Looking anchors up one by one, this file took over ten minutes to read.
TEST(ConfigTest, ManyAnchorsAndAliases) {
  constexpr int kCount = 450000;
  std::string vehicle = "defined:\n";
  // Each anchor sits under the undeclared key "defined". Aliases resolve to their nodes no matter
  // which key holds the anchor.
  for (int i = 0; i < kCount; ++i)
    vehicle += "  - &p" + std::to_string(i) + " plug" + std::to_string(i) + "\n";
  vehicle += "plug_types:\n";
  // The aliases are listed in reverse, so the first plug is the last one anchored, which the
  // checks at the end confirm.
  for (int i = kCount - 1; i >= 0; --i) vehicle += "  - *p" + std::to_string(i) + "\n";
  // An alias can also stand for a number: battery_capacity_kwh reads the same 1234.5 as the
  // anchored mass.
  vehicle += "vehicle_mass_kg: &m 1234.5\nbattery_capacity_kwh: *m\n";
  test_support::TempDir tmp;
  write_config(tmp, {{"vehicles/velor_in.yaml", vehicle}});
  const Config config = load_in(tmp.path());
  ASSERT_EQ(config.vehicle.plug_types.size(), std::size_t{kCount});
  EXPECT_EQ(config.vehicle.plug_types.front(), "plug" + std::to_string(kCount - 1));
  EXPECT_EQ(config.vehicle.plug_types.back(), "plug0");
  EXPECT_EQ(config.vehicle.battery_capacity_kwh, 1234.5f);
}

// An alias of no anchor probes the table of anchors until it meets a free slot: a table that the
// anchors fill to its last slot would never let it stop.
TEST(ConfigTest, UndefinedAliasAmongAsManyAnchorsAsTheTableHasSlots) {
  for (const int count : {16, 32, 64}) {
    SCOPED_TRACE(count);
    std::string anchors;
    // Builds a flow list "&a0 0, &a1 0, ..." with count anchors.
    for (int i = 0; i < count; ++i) anchors += (i ? ", &a" : "&a") + std::to_string(i) + " 0";
    test_support::TempDir tmp;
    write_config(tmp, {{"vehicles/velor_in.yaml", "color: [" + anchors + "]\nname: *missing\n"}});
    // Runs in a child with the deadline, so a lookup that never ends fails this test instead of
    // blocking the suite. "name: " is six characters, so the alias is reported at column 7.
    EXPECT_EQ(error_in_child(tmp.path()),
              (Chain{kEvPrefix, "found undefined alias at line 2 column 7"}));
    // After a failure, the larger counts would likely wait out the deadline again, so the loop
    // stops.
    if (HasFailure()) break;  // one wait for the deadline is enough
  }
}

// Aliases repeat what their anchor holds without copying it in the file: a short list of aliases
// to a long text would make the reader copy the text without end (a list of 100,000 aliases to a
// text of 1 MB is 100 GB). What a reader looks at is bounded.
TEST(ConfigTest, AliasesCannotMultiplyTheValuesRead) {
  // The anchored text is 1 MiB long. "long: " takes six characters, so the anchor's node starts at
  // column 7, the position every error below reports.
  const std::string text = "long: &t " + std::string(1 << 20, 'x') + "\n";
  std::string list, keys, lines;
  for (int i = 0; i < 100000; ++i) list += "*t, ";
  for (int i = 0; i < 100000; ++i) keys += "*t : 1, ";
  for (int i = 0; i < 100000; ++i) lines += "*t : 1\n";
  struct Case {
    const char* name;
    std::string vehicle;
    std::string error;
  };
  // At 1 MiB per alias, the list stops at index 63, the 64th alias. Aliases used as keys are
  // counted the same way, both in a map and at the top level, where the keys are not even declared
  // fields.
  const Case cases[] = {
      {"list", text + "plug_types: [" + list + "]\n",
       "plug_types[63]: aliases repeat more than 64 MiB of values at line 1 column 7"},
      {"map keys", text + "speed_table: {" + keys + "}\n",
       "speed_table: aliases repeat more than 64 MiB of values at line 1 column 7"},
      {"record keys", text + lines, "aliases repeat more than 64 MiB of values at line 1 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    write_config(tmp, {{"vehicles/velor_in.yaml", c.vehicle}});
    EXPECT_EQ(error_in(tmp.path()), (Chain{kEvPrefix, c.error}));
  }
  // A few aliases of a long text stay well within the bound.
  test_support::TempDir tmp;
  // Three aliases in the list plus one for name repeat about 4 MiB, so the file loads.
  write_config(tmp, {{"vehicles/velor_in.yaml", text + "plug_types: [*t, *t, *t]\nname: *t\n"}});
  EXPECT_EQ(load_in(tmp.path()).vehicle.plug_types.size(), 3u);
}

// The YAML parser searches its %TAG directives once per directive and per tagged node: their
// number is bounded. Other uses of '%' are not directives.
TEST(ConfigTest, TagDirectivesAreBounded) {
  const auto directives = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      // Each directive declares its own handle, !t0! to !t16!, so the directives differ only in
      // count.
      text += "%TAG !t" + std::to_string(i) + "! tag:example.com,2024:\n";
    }
    return text + "---\n";
  };
  test_support::TempDir tmp;
  // Sixteen directives are allowed, and the last handle is used on name. The forty '%' signs
  // inside a quoted password are text, not directives.
  write_config(tmp, {{"vehicles/velor_in.yaml", directives(16) + "name: !t15!car Zoe\n"},
                     {"database.yaml", "local: {host: h, port: 1, user: u, password: '" +
                                           std::string(40, '%') + "', database: d}\n"}});
  const Config config = load_in(tmp.path());
  EXPECT_EQ(config.vehicle.name, "Zoe");
  EXPECT_EQ(config.database.local->password, std::string(40, '%'));

  write_config(tmp, {{"vehicles/velor_in.yaml", directives(17) + "name: Zoe\n"}});
  EXPECT_EQ(error_in(tmp.path()),
            (Chain{kEvPrefix, "more than 16 %TAG directives at line 17 column 1"}));
  // Collections side by side are counted as they close: 65 of them before the directives of a
  // second document do not stop the count.
  std::string flat;
  for (int i = 0; i < 65; ++i) flat += "- []\n";
  write_config(tmp, {{"vehicles/velor_in.yaml", flat + "...\n" + directives(17)}});
  EXPECT_EQ(error_in(tmp.path()),
            (Chain{kEvPrefix, "more than 16 %TAG directives at line 83 column 1"}));
  // Counting them never looks deeper than the nesting bound.
  write_config(tmp, {{"vehicles/velor_in.yaml", "# " + std::string(20, '%') + "\ncolor: " +
                                                    std::string(1000000, '[') + "\n"}});
  EXPECT_EQ(error_in(tmp.path()),
            (Chain{kEvPrefix, "nesting deeper than 64 levels at line 2 column 71"}));
}

TEST(ConfigTest, ReadErrorsCarryTheSystemMessage) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // An empty name removes nothing.
    std::string remove;  // a file of the loadable configuration to delete first
    Files files;
    Chain expected;
  };
  // The long-name case keeps 16 bytes of "config/vehicles/" plus 284 'v's, which makes 300 bytes
  // out of 16 + 5000 + ".yaml" = 5021. In the NUL case, the YAML escape \0 puts a real NUL byte in
  // the name.
  const Case cases[] = {
      {"missing navigation",
       "navigation.yaml",
       {},
       {"Failed to read config/navigation.yaml", "No such file or directory"}},
      {"directory",
       "database.yaml",
       {{"database.yaml/x", ""}},
       {"Failed to read config/database.yaml", "Is a directory"}},
      {"not UTF-8",
       "",
       {{"database.yaml", "host: \xff\n"}},
       {"Failed to read config/database.yaml", "stream did not contain valid UTF-8"}},
      // A long name is cut in the message.
      {"vehicle name too long",
       "",
       {{"navigation.yaml", "vehicle: " + std::string(5000, 'v') + "\n" + kNavigation}},
       {"Failed to read vehicle config 'config/vehicles/" + std::string(284, 'v') +
            "\u2026 (cut; 5021 bytes in all)'. Available vehicles are in config/vehicles/",
        "File name too long"}},
      // The message shows the name's control character as U+FFFD.
      {"vehicle with NUL",
       "",
       {{"navigation.yaml", "vehicle: \"a\\0b\"\n" + kNavigation}},
       {"Failed to read vehicle config 'config/vehicles/a\xEF\xBF\xBD"
        "b.yaml'. Available vehicles are in config/vehicles/",
        "file name contains a NUL byte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    write_config(tmp, {});
    // The system message depends on the failing file, so each case first changes one file of an
    // otherwise loadable directory.
    if (!c.remove.empty()) std::filesystem::remove(tmp.path() / "config" / c.remove);
    // The directory case removes database.yaml and then creates database.yaml/x, which turns that
    // name into a directory.
    for (const auto& [name, content] : c.files) tmp.write("config/" + name, content);
    EXPECT_EQ(error_in(tmp.path()), c.expected);
  }
}

// `error_in`, run as the unprivileged user `nobody` when the test runs as root (root reads every
// file).
Chain error_in_unprivileged(const std::filesystem::path& cwd) {
  // Root could read the file despite its mode, so only a root run needs the child. That child
  // drops privileges there, and the test process keeps its own user.
  if (geteuid() != 0) return error_in(cwd);
  return error_in_child(cwd, test_support::drop_root_privileges);
}

TEST(ConfigTest, UnreadableFileGivesPermissionError) {
  test_support::TempDir tmp;
  write_config(tmp, {});
  // Everything but the file stays open to the unprivileged user.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod((tmp.path() / "config").c_str(), 0755);
  ::chmod((tmp.path() / "config/vehicles").c_str(), 0755);
  ::chmod((tmp.path() / "config/database.yaml").c_str(), 0);
  EXPECT_EQ(error_in_unprivileged(tmp.path()),
            (Chain{"Failed to read config/database.yaml", "Permission denied"}));
}

// Configuration files must be regular files of at most 16 MiB: a device never ends, a FIFO waits
// for a writer. Sizes come from sparse files.
TEST(ConfigTest, OnlyRegularFilesOfBoundedSize) {
  namespace fs = std::filesystem;
  const std::string vehicle_context =
      "Failed to read vehicle config 'config/vehicles/velor_in.yaml'. Available vehicles are in "
      "config/vehicles/";
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> make;
    Chain expected;
  };
  // The link replaces the written file, so the loader meets a device where it expects the file.
  const auto link_to = [](const char* target, const char* name) {
    return [=](const fs::path& config) {
      fs::remove(config / name);
      fs::create_symlink(target, config / name);
    };
  };
  const auto sized = [](std::uintmax_t bytes) {
    // resize_file extends the file with zero bytes, so no data is written.
    return [=](const fs::path& config) { fs::resize_file(config / "database.yaml", bytes); };
  };
  const Case cases[] = {
      {"vehicle linked to /dev/zero",
       link_to("/dev/zero", "vehicles/velor_in.yaml"),
       {vehicle_context, "not a regular file"}},
      {"database linked to /dev/urandom",
       link_to("/dev/urandom", "database.yaml"),
       {"Failed to read config/database.yaml", "not a regular file"}},
      {"navigation is a FIFO",
       [](const fs::path& config) {
         fs::remove(config / "navigation.yaml");
         // A FIFO opened for reading would wait for a writer, so it must be refused before it is
         // opened.
         ASSERT_EQ(::mkfifo((config / "navigation.yaml").c_str(), 0600), 0);
       },
       {"Failed to read config/navigation.yaml", "not a regular file"}},
      {"one byte over 16 MiB",
       sized((16u << 20) + 1),
       {"Failed to read config/database.yaml", "file is larger than 16 MiB (16777217 bytes)"}},
      // Read whole, then refused by the parser for its NUL bytes.
      {"exactly 16 MiB",
       sized(16u << 20),
       {"Failed to parse config/database.yaml",
        "control characters are not allowed at line 1 column 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    write_config(tmp, {});
    // Only database.yaml, navigation.yaml or the vehicle file changes, so the expected first
    // message names the changed file.
    c.make(tmp.path() / "config");
    EXPECT_EQ(error_in(tmp.path()), c.expected);
  }
}

// A UTF-8 byte-order mark may start any of the files.
TEST(ConfigTest, ByteOrderMarkIsAccepted) {
  const std::string bom = "\xEF\xBB\xBF";
  test_support::TempDir tmp;
  // Each of the three files starts with the mark. The values read back show that each file parsed
  // past it.
  write_config(tmp, {{"database.yaml", bom + "master: {host: h, port: 1, user: u, password: p, "
                                             "database: d}\n"},
                     {"navigation.yaml", bom + "vehicle: v\n" + kNavigation},
                     {"vehicles/v.yaml", bom + "name: V\n"}});
  const Config c = load_in(tmp.path());
  ASSERT_TRUE(c.database.master.has_value());
  EXPECT_EQ(c.database.master->host, "h");
  EXPECT_EQ(c.navigation.vehicle, "v");
  EXPECT_EQ(c.navigation.route.end.longitude, 4.0);
  EXPECT_EQ(c.vehicle.name, "V");
}

TEST(ConnectionStringTest, QuotesWhereTheFormatNeedsIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A value is written bare unless it is empty or contains a space, tab, newline, quote, backslash
  // or NUL. Then it is put in single quotes, with each quote and backslash preceded by a
  // backslash. '=' and non-ASCII letters alone do not force quotes.
  const Case cases[] = {
      {"secret", "secret"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there", "'tab\there'"},
      {"line\ndbname=other", "'line\ndbname=other'"},
      {std::string("nul\0x", 5), std::string("'nul\0x'", 7)},
      {"ünïcode=ok", "ünïcode=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the password differs from a plain connection, so the expected text fixes the order of
    // the keys and the form of the port.
    const DatabaseConnection plain{"localhost", 5432, "osm", "pw", "routing"};
    DatabaseConnection as_password = plain;
    as_password.password = c.value;
    EXPECT_EQ(as_password.connection_string(),
              "host=localhost port=5432 user=osm password=" + c.written + " dbname=routing");
    // Every string field follows the same quoting rule, and a port of 0 is written as plain 0.
    DatabaseConnection everywhere{c.value, 0, c.value, c.value, c.value};
    EXPECT_EQ(everywhere.connection_string(), "host=" + c.written + " port=0 user=" + c.written +
                                                  " password=" + c.written +
                                                  " dbname=" + c.written);
  }
}

}  // namespace
