// The steps the commands share, in-process: the loading box, the checks of the values that go
// into statements and of the vehicle values that go into planning.
#include "commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace {

using pathorn::LatLon;

// route_box sorts the two corners itself and widens the box by the margin on every side: latitudes
// 47.0 and 47.2 give 46.95 to 47.25, and longitudes 8.0 and 7.9 give 7.85 to 8.05, so the smaller
// longitude comes from the end point. The expected values are written as the same sums so that the
// exact doubles compare equal.
TEST(Commands, RouteBox) {
  const auto box = pathorn::route_box({47.0, 8.0}, {47.2, 7.9}, 0.05);
  EXPECT_EQ(box.min_lon, 7.9 - 0.05);
  EXPECT_EQ(box.min_lat, 47.0 - 0.05);
  EXPECT_EQ(box.max_lon, 8.0 + 0.05);
  EXPECT_EQ(box.max_lat, 47.2 + 0.05);
  // A coordinate that is not a number yields the other one.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // Traced: the latitude comes from the end's 47.2 alone and, with margin 1, spans 46.2 to 48.2;
  // the longitude comes from the start's 8.0 alone and spans 7.0 to 9.0.
  const auto half = pathorn::route_box({nan, 8.0}, {47.2, nan}, 1.0);
  EXPECT_EQ(half.min_lat, 46.2);
  EXPECT_EQ(half.max_lat, 48.2);
  EXPECT_EQ(half.min_lon, 7.0);
  EXPECT_EQ(half.max_lon, 9.0);
}

TEST(Commands, StatementValuesOutsideTheirRangeAreRefused) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Each helper binds the value and returns a call to run later, so the table can list checks and
  // the loop can run each one inside its own try. The label and the source given here ("start"
  // with "--start-lat", "end" with "nav.yaml") are the words the message repeats.
  const auto lat = [](double v) {
    return [v] { pathorn::check_latitude("start", v, "--start-lat"); };
  };
  const auto lon = [](double v) { return [v] { pathorn::check_longitude("end", v, "nav.yaml"); }; };
  const auto margin = [](double v) { return [v] { pathorn::check_margin(v, "--bbox-margin"); }; };
  struct Case {
    std::function<void()> check;
    std::string error;  // empty: accepted
  };
  // Every message of a check ends with its rule text, so a case spells out only the label, the
  // value as printed and the source.
  const std::string lat_range = ": it must be a number from -90 to 90";
  const std::string lon_range = ": it must be a number from -180 to 180";
  const std::string margin_rule = ": it must be a finite number of at least 0";
  // Values exactly at the bounds, negative zero included, are accepted. Values just past them,
  // infinities, NaN and huge values are refused. The printed value keeps the form the cases show:
  // 90.000000000001 and -0.0000001 keep their digits, -91 has no fraction, and 1e300 prints as
  // 1e+300.
  const Case cases[] = {
      {lat(90.0), ""},
      {lat(-90.0), ""},
      {lat(-0.0), ""},
      {lon(180.0), ""},
      {lon(-180.0), ""},
      {margin(0.0), ""},
      {margin(-0.0), ""},
      {margin(25.5), ""},
      {lat(90.000000000001), "Invalid start latitude 90.000000000001 from --start-lat" + lat_range},
      {lat(-91.0), "Invalid start latitude -91 from --start-lat" + lat_range},
      {lat(inf), "Invalid start latitude inf from --start-lat" + lat_range},
      {lat(nan), "Invalid start latitude NaN from --start-lat" + lat_range},
      {lat(1e300), "Invalid start latitude 1e+300 from --start-lat" + lat_range},
      {lon(180.5), "Invalid end longitude 180.5 from nav.yaml" + lon_range},
      {lon(-inf), "Invalid end longitude -inf from nav.yaml" + lon_range},
      {lon(-1e300), "Invalid end longitude -1e+300 from nav.yaml" + lon_range},
      {lon(nan), "Invalid end longitude NaN from nav.yaml" + lon_range},
      {margin(-1.0), "Invalid bounding-box margin -1 from --bbox-margin" + margin_rule},
      {margin(-0.0000001),
       "Invalid bounding-box margin -0.0000001 from --bbox-margin" + margin_rule},
      {margin(nan), "Invalid bounding-box margin NaN from --bbox-margin" + margin_rule},
      {margin(inf), "Invalid bounding-box margin inf from --bbox-margin" + margin_rule},
  };
  // A check that returns must have no expected message. A check that throws must leave a chain of
  // exactly one message equal to the expected text, so an accepted case that throws also fails,
  // because its chain never equals {""}.
  for (const auto& c : cases) {
    // The trace prints the expected message with any failure, which identifies the case.
    SCOPED_TRACE(c.error);
    try {
      c.check();
      EXPECT_EQ(c.error, "");
    } catch (const velorin_routing::util::Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.error});
    }
  }
}

// check_ev_values takes a whole Config whose vehicle file supplies the name in messages. Each case
// edits a default EvConfig and may add an initial charge as the second argument.
TEST(Commands, MeaninglessEnergyModelValuesAreRefused) {
  using velorin_routing::config::EvConfig;
  static constexpr float inf = std::numeric_limits<float>::infinity();
  static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::function<void(EvConfig&)> set;
    std::string error;  // empty: accepted
    std::optional<double> initial_charge = std::nullopt;
  };
  // The key is closed by a backtick, and the vehicle file set further down follows it.
  const std::string file = "` in cfg/vehicles/v.yaml: ";
  const auto invalid = [&](const std::string& key, const std::string& shown,
                           const std::string& expected) {
    // Example: invalid("min_charge_kwh", "1000001", kwh) builds "Invalid `min_charge_kwh` in
    // cfg/vehicles/v.yaml: 1000001 (expected a number of kWh from 0 to 1000000)".
    return "Invalid `" + key + file + shown + " (expected " + expected + ")";
  };
  const std::string kg = "a number of kg from 0 to 10000000";
  const std::string kwh = "a number of kWh from 0 to 1000000";
  const std::string wh = "a number of Wh per km from 0 to 100000";
  const std::string aero = "a number from 0 to 1000";
  const std::string fraction = "a fraction from 0 to 1";
  // Motor efficiency and charge power have lower bounds above zero, 0.01 and 1, so 0 is refused
  // for both, while a speed may be exactly 0 or lie from 1 upward.
  const std::string motor = "a fraction from 0.01 to 1";
  const std::string kw = "a number of kW from 1 to 100000";
  const std::string weight = "a finite number of Wh per second, up to 1000000";
  const std::string factor = "a finite number, up to 1000000";
  const std::string kmh = "0, or a number of km/h from 1 to 1000";
  // The first two cases set every checked field to its lower bound and then to its upper bound.
  // Every later case changes a single field of the default EvConfig, so any refusal it meets names
  // that field.
  const Case cases[] = {
      // The limits themselves, a weight that adds nothing, factors that are raised to 1, a class
      // closed by a speed of 0.
      {[](EvConfig& v) {
         v.vehicle_mass_kg = 0.0f;
         v.base_consumption_wh_per_km = 0.0f;
         v.aero_factor = 0.0f;
         v.regen_efficiency = 0.0f;
         v.motor_efficiency = 1.0f;
         // time_weight and the road class factors have no lower bound: only finiteness and the
         // upper limit of 1e6 are checked, so -3e38f passes here while -inf and 3e38f are refused
         // below.
         v.time_weight = -3e38f;
         v.battery_capacity_kwh = 0.0f;
         v.max_charge_power_kw = 1.0f;
         v.road_class_factors = {{"residential", -3e38f}, {"service", 0.0f}};
         // Speeds of 0 and -0 both count as the closing 0. The refused 0.9 and 1e-30 below fall in
         // the gap between 0 and 1.
         v.speed_table = {{"service", 0.0f}, {"track", -0.0f}, {"motorway", 250.0f}};
       },
       ""},
      {[](EvConfig& v) {
         v.vehicle_mass_kg = 1e7f;
         v.base_consumption_wh_per_km = 1e5f;
         v.aero_factor = 1000.0f;
         v.regen_efficiency = 1.0f;
         v.motor_efficiency = 0.01f;
         v.time_weight = 1e6f;
         v.battery_capacity_kwh = 1e6f;
         // A starting charge equal to a capacity of 1e6 kWh sits at both limits and is accepted.
         v.initial_charge_kwh = 1e6f;
         v.min_charge_kwh = 0.0f;
         v.max_charge_power_kw = 1e5f;
         v.road_class_factors = {{"track", 1e6f}};
         v.speed_table = {{"living_street", 1.0f}, {"motorway", 1000.0f}};
       },
       ""},
      // Without a capacity a charge is bounded alone.
      {[](EvConfig& v) { v.battery_capacity_kwh = 0.0f; }, "", 1e6},
      {[](EvConfig& v) { v.battery_capacity_kwh = 0.0f; },
       "Invalid --initial-charge: 1e+300 (expected " + kwh + ")", 1e300},
      {[](EvConfig& v) { v.battery_capacity_kwh = 3e38f; },
       invalid("battery_capacity_kwh", "3" + std::string(38, '0'), kwh)},
      {[](EvConfig& v) { v.min_charge_kwh = 1000001.0f; },
       invalid("min_charge_kwh", "1000001", kwh)},
      {[](EvConfig& v) { v.vehicle_mass_kg = -1.0f; }, invalid("vehicle_mass_kg", "-1", kg)},
      {[](EvConfig& v) { v.vehicle_mass_kg = inf; }, invalid("vehicle_mass_kg", "inf", kg)},
      {[](EvConfig& v) { v.vehicle_mass_kg = 1.0000001e7f; },
       invalid("vehicle_mass_kg", "10000001", kg)},
      {[](EvConfig& v) { v.base_consumption_wh_per_km = -120.0f; },
       invalid("base_consumption_wh_per_km", "-120", wh)},
      {[](EvConfig& v) { v.base_consumption_wh_per_km = nan; },
       invalid("base_consumption_wh_per_km", "NaN", wh)},
      {[](EvConfig& v) { v.base_consumption_wh_per_km = 3e38f; },
       invalid("base_consumption_wh_per_km", "3" + std::string(38, '0'), wh)},
      {[](EvConfig& v) { v.aero_factor = nan; }, invalid("aero_factor", "NaN", aero)},
      {[](EvConfig& v) { v.aero_factor = -1e30f; },
       invalid("aero_factor", "-1000000000000000000000000000000", aero)},
      {[](EvConfig& v) { v.aero_factor = 3e38f; },
       invalid("aero_factor", "3" + std::string(38, '0'), aero)},
      {[](EvConfig& v) { v.regen_efficiency = 1.5f; },
       invalid("regen_efficiency", "1.5", fraction)},
      {[](EvConfig& v) { v.regen_efficiency = -0.1f; },
       invalid("regen_efficiency", "-0.1", fraction)},
      {[](EvConfig& v) { v.regen_efficiency = nan; }, invalid("regen_efficiency", "NaN", fraction)},
      {[](EvConfig& v) { v.motor_efficiency = 0.0f; }, invalid("motor_efficiency", "0", motor)},
      {[](EvConfig& v) { v.motor_efficiency = 1e-38f; },
       invalid("motor_efficiency", "0.00000000000000000000000000000000000001", motor)},
      {[](EvConfig& v) { v.motor_efficiency = 0.0099999f; },
       invalid("motor_efficiency", "0.0099999", motor)},
      {[](EvConfig& v) { v.motor_efficiency = 1.01f; }, invalid("motor_efficiency", "1.01", motor)},
      {[](EvConfig& v) { v.motor_efficiency = nan; }, invalid("motor_efficiency", "NaN", motor)},
      {[](EvConfig& v) { v.max_charge_power_kw = 0.0f; }, invalid("max_charge_power_kw", "0", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = -0.0f; },
       invalid("max_charge_power_kw", "-0", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = -50.0f; },
       invalid("max_charge_power_kw", "-50", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = 1e-30f; },
       invalid("max_charge_power_kw", "0.000000000000000000000000000001", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = 0.5f; },
       invalid("max_charge_power_kw", "0.5", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = 0.99999994f; },
       invalid("max_charge_power_kw", "0.99999994", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = 100001.0f; },
       invalid("max_charge_power_kw", "100001", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = inf; }, invalid("max_charge_power_kw", "inf", kw)},
      {[](EvConfig& v) { v.max_charge_power_kw = nan; }, invalid("max_charge_power_kw", "NaN", kw)},
      {[](EvConfig& v) { v.time_weight = nan; }, invalid("time_weight", "NaN", weight)},
      {[](EvConfig& v) { v.time_weight = -inf; }, invalid("time_weight", "-inf", weight)},
      {[](EvConfig& v) { v.time_weight = 3e38f; },
       invalid("time_weight", "3" + std::string(38, '0'), weight)},
      {[](EvConfig& v) {
         // The valid primary entry passes, and the message names the first bad entry by its dotted
         // path, road_class_factors.track.
         v.road_class_factors = {{"primary", 2.0f}, {"track", inf}};
       },
       invalid("road_class_factors.track", "inf", factor)},
      {[](EvConfig& v) {
         v.road_class_factors = {{"track", nan}};
       },
       invalid("road_class_factors.track", "NaN", factor)},
      {[](EvConfig& v) {
         // A float is printed in positional form with the fewest digits that identify it:
         // 1.0000001e6f is stored as 1000000.125 but shows as 1000000.1, 3e38f shows as 3 followed
         // by 38 zeros, and 1e-38f as a 1 in the 38th decimal place.
         v.road_class_factors = {{"track", 1.0000001e6f}};
       },
       invalid("road_class_factors.track", "1000000.1", factor)},
      {[](EvConfig& v) {
         v.speed_table = {{"residential", -30.0f}};
       },
       invalid("speed_table.residential", "-30", kmh)},
      {[](EvConfig& v) {
         // 1e-30 is positive but below 1 km/h, so it falls in the refused gap just like 0.9.
         v.speed_table = {{"residential", 1e-30f}};
       },
       invalid("speed_table.residential", "0.000000000000000000000000000001", kmh)},
      {[](EvConfig& v) {
         v.speed_table = {{"residential", 0.9f}};
       },
       invalid("speed_table.residential", "0.9", kmh)},
      {[](EvConfig& v) {
         v.speed_table = {{"motorway", 1001.0f}};
       },
       invalid("speed_table.motorway", "1001", kmh)},
      {[](EvConfig& v) {
         v.speed_table = {{"motorway", inf}};
       },
       invalid("speed_table.motorway", "inf", kmh)},
      {[](EvConfig& v) {
         v.speed_table = {{"motorway", nan}};
       },
       invalid("speed_table.motorway", "NaN", kmh)},
      // A class name from the file is quoted in printable form and cut.
      {[](EvConfig& v) {
         // The cut counts bytes of the original 405-byte name: 'a', the escape byte, "[2J" and 295
         // 'b's make 300 bytes. The escape byte is then shown as U+FFFD, three bytes in UTF-8, so
         // the shown text is longer than 300 bytes.
         v.speed_table = {{"a\x1b[2J" + std::string(400, 'b'), nan}};
       },
       invalid("speed_table.a\xEF\xBF\xBD[2J" + std::string(295, 'b') +
                   "\u2026 (cut; 405 bytes in all)",
               "NaN", kmh)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh Config for each case, so no field edited by an earlier case carries over.
    velorin_routing::config::Config cfg;
    // This name is the file that every vehicle message cites.
    cfg.vehicle_file = "cfg/vehicles/v.yaml";
    c.set(cfg.vehicle);
    try {
      // The initial charge is checked against the same kWh range; with a capacity of 0, it is
      // bounded by that range alone.
      pathorn::check_ev_values(cfg, c.initial_charge, std::nullopt);
      EXPECT_EQ(c.error, "");
    } catch (const velorin_routing::util::Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.error});
    }
  }
}

// Values from the command line or a configuration file that a message repeats are cut.
TEST(Commands, LongValuesAreCutInMessages) {
  const std::string cut = "\u2026 (cut; 400 bytes in all)";
  try {
    // An empty connection set is given, so the unknown 400-byte target fails by name. Only its
    // first 300 bytes are echoed, followed by the total length.
    pathorn::get_database_connection({}, std::string(400, 't'));
    ADD_FAILURE() << "no error";
  } catch (const velorin_routing::util::Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"Invalid target '" + std::string(300, 't') + cut +
                                                  "'. Use 'master', 'production', or 'local'"});
  }
  // The cut applies to the joined path: 384 bytes of directory plus "/navigation.yaml" (16 bytes)
  // make the 400 bytes the message reports.
  EXPECT_EQ(pathorn::navigation_file_of(std::string(384, 'd')), std::string(300, 'd') + cut);
  EXPECT_EQ(pathorn::navigation_file_of("config"), "config/navigation.yaml");
}

}  // namespace
