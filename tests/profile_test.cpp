/*
 * Tests the car and electric-vehicle routing profiles: travel time, distance, energy cost, toll
 * rules, selection by name and toll overrides. Each cost is worked out in up to three ways:
 * `compute_cost` on an `EdgeData` record, `compute_cost_inline` on raw fields, and a prepared
 * pricer on a graph `EdgeView`. The tests check that these ways agree, mostly bit for bit. The
 * helpers below turn the optional fields of a record into raw arguments: a missing class or
 * country becomes nullopt, a missing limit becomes a false flag with 0, a missing toll becomes
 * false, and a missing elevation becomes 0 with a false flag.
 */
#include "profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/log.h"

namespace vr = velorin_routing;
using vr::database::EdgeData;
using vr::profile::CarProfile;
using vr::profile::EvProfile;
using vr::profile::IMPASSABLE;
using vr::profile::is_impassable;
using vr::profile::OptText;
using vr::profile::RoutingProfile;

namespace {

// The raw-field form of a car cost for an EdgeData, with the same field values.
float car_inline(const CarProfile& p, const EdgeData& e) {
  // Raw arguments in order: class text, whether a limit exists, the limit, the toll flag, the
  // country text and the length.
  return p.compute_cost_inline(
      e.highway_type ? OptText(*e.highway_type) : std::nullopt, e.speed_limit_kmh.has_value(),
      e.speed_limit_kmh.value_or(0), e.is_toll.value_or(false),
      e.country_code ? OptText(*e.country_code) : std::nullopt, e.distance_m);
}

// Same as `car_inline`, plus both elevations (0 when absent) and their two presence flags at the
// end.
float ev_inline(const EvProfile& p, const EdgeData& e) {
  return p.compute_cost_inline(
      e.highway_type ? OptText(*e.highway_type) : std::nullopt, e.speed_limit_kmh.has_value(),
      e.speed_limit_kmh.value_or(0), e.is_toll.value_or(false),
      e.country_code ? OptText(*e.country_code) : std::nullopt, e.distance_m,
      e.from_elevation_m.value_or(0.0f), e.to_elevation_m.value_or(0.0f),
      e.from_elevation_m.has_value(), e.to_elevation_m.has_value());
}

// The energy form takes no toll or country, and its order differs from `ev_inline`: the presence
// flags come before the length, and the elevations come last.
float ev_energy(const EvProfile& p, const EdgeData& e) {
  return p.compute_energy_inline(
      e.highway_type ? OptText(*e.highway_type) : std::nullopt, e.speed_limit_kmh.has_value(),
      e.speed_limit_kmh.value_or(0), e.from_elevation_m.has_value(), e.to_elevation_m.has_value(),
      e.distance_m, e.from_elevation_m.value_or(0.0f), e.to_elevation_m.value_or(0.0f));
}

// Only class and length are required; the other fields stay unset unless given, so cases can model
// edges with missing map data.
EdgeData edge(std::optional<std::string> cls, float length, std::optional<std::int16_t> limit = {},
              std::optional<bool> toll = {}, std::optional<std::string> country = {},
              std::optional<float> from_elev = {}, std::optional<float> to_elev = {}) {
  EdgeData e;
  e.highway_type = std::move(cls);
  e.distance_m = length;
  e.speed_limit_kmh = limit;
  e.is_toll = toll;
  e.country_code = std::move(country);
  e.from_elevation_m = from_elev;
  e.to_elevation_m = to_elev;
  return e;
}

// Compares the raw bytes, so two NaN results count as equal when their bits match, and 0.0 and
// -0.0 count as different; `==` would report every NaN as unequal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(CarProfile, CostsPerClassLimitAndToll) {
  CarProfile fast = CarProfile::car_fast();
  CarProfile shrt = CarProfile::car_short();
  // A true entry refuses that country's toll roads and a false entry allows them, as the DE and AT
  // cases below show.
  fast.tolls = {{"DE", true}, {"AT", false}};
  shrt.tolls = fast.tolls;
  struct Case {
    const char* what;
    const CarProfile* p;
    EdgeData e;
    float expected;  // NaN: impassable
  };
  // A NaN in `expected` marks an impassable case, which is checked with `is_impassable` instead of
  // a number.
  const float inf = NAN;
  // Motorway with no limit: 1000 m at 130 km/h is 1000 / 36.11 = 27.69 s. With limit 80 it is 1000
  // / 22.22 = 45 s. Residential gives 120 s (30 km/h) even with limit 50, so the lower class speed
  // wins. No class is priced at 90 s (40 km/h), and the lower-case "de" finds no toll entry.
  const std::vector<Case> cases = {
      {"motorway, no limit", &fast, edge("motorway", 1000), 27.6923f},
      {"motorway, limit 80", &fast, edge("motorway", 1000, 80), 45.0f},
      {"residential, limit above class", &fast, edge("residential", 1000, 50), 120.0f},
      {"no class is unclassified", &fast, edge(std::nullopt, 1000), 90.0f},
      {"class outside the table", &fast, edge("track", 1000), 120.0f},
      {"limit 0 never passes", &fast, edge("primary", 1000, 0), inf},
      {"toll in avoided country", &fast, edge("motorway", 1000, {}, true, "DE"), inf},
      {"toll in allowed country", &fast, edge("motorway", 1000, {}, true, "AT"), 27.6923f},
      {"toll, country not listed", &fast, edge("motorway", 1000, {}, true, "FR"), 27.6923f},
      {"toll without country", &fast, edge("motorway", 1000, {}, true), 27.6923f},
      {"toll flag false", &fast, edge("motorway", 1000, {}, false, "DE"), 27.6923f},
      {"code looked up as carried", &fast, edge("motorway", 1000, {}, true, "de"), 27.6923f},
      {"short: length whatever else", &shrt, edge("service", 1234.5f, 5), 1234.5f},
      {"short: zero length", &shrt, edge("motorway", 0), 0.0f},
      {"short: avoided toll", &shrt, edge("motorway", 1000, {}, true, "DE"), inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    float got = c.p->compute_cost(c.e);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(is_impassable(got)) << got;
    } else {
      EXPECT_NEAR(got, c.expected, 1e-3f);
    }
    // Every case, impassable ones included, must give the same bits in the raw-field form.
    EXPECT_TRUE(same_bits(got, car_inline(*c.p, c.e)));
  }
  // An avoided toll returns exactly the `IMPASSABLE` constant, not merely some value that
  // `is_impassable` accepts.
  EXPECT_EQ(fast.compute_cost(edge("motorway", 1000, {}, true, "DE")), IMPASSABLE);
}

TEST(CarProfile, FactorsScaleTimeAndFormsAgreeBitForBit) {
  CarProfile p = CarProfile::car_fast();
  // Factors multiply the time of their class: 120 s × 1.7 for residential, and 90 s × 0.9 for an
  // edge with no class, which is priced as unclassified.
  p.factors = {{"residential", 1.7f}, {"unclassified", 0.9f}};
  EXPECT_FLOAT_EQ(p.compute_cost(edge("residential", 1000)), 120.0f * 1.7f);
  EXPECT_FLOAT_EQ(p.compute_cost(edge(std::nullopt, 1000)), 90.0f * 0.9f);
  const std::vector<std::optional<std::string>> classes = {std::nullopt, "motorway", "service",
                                                           "track"};
  // The limits include 0, 300 and negative values, and the lengths include negative and NaN
  // values; only agreement between the two forms is checked, not whether the costs make sense.
  const std::vector<std::optional<std::int16_t>> limits = {std::nullopt, 0, 7, 50, 300, -20};
  const std::vector<float> lengths = {0.0f, 0.1f, 13.37f, 999.9f, 65535.0f, -5.0f, NAN};
  for (const auto& cls : classes)
    for (const auto& lim : limits)
      for (float len : lengths) {
        EdgeData e = edge(cls, len, lim);
        // `ASSERT` stops at the first mismatch instead of reporting hundreds of failures.
        ASSERT_TRUE(same_bits(p.compute_cost(e), car_inline(p, e)));
      }
}

TEST(CarProfile, MaxSpeed) {
  // `max_speed_ms` gives metres per second: 130 km/h / 3.6 = 36.11 for `car_fast`.
  EXPECT_DOUBLE_EQ(CarProfile::car_fast().max_speed_ms(), 130.0 / 3.6);
  EXPECT_DOUBLE_EQ(CarProfile::car_short().max_speed_ms(), 30.0 / 3.6);
  CarProfile slow = CarProfile::car_fast();
  // With only a 20 km/h entry and a NaN entry, the maximum still comes out as 30 km/h, so the NaN
  // entry does not become the maximum.
  slow.speeds = {{"residential", 20.0f}, {"service", NAN}};
  EXPECT_DOUBLE_EQ(slow.max_speed_ms(), 30.0 / 3.6);
}

TEST(EvProfile, CostAndEnergyTable) {
  vr::config::EvConfig vehicle;  // mass 2000, base 180, regen 0.65, motor 0.9, aero 0.6
  EvProfile p = EvProfile::from_config(vehicle);
  // Both values come from the default vehicle record. At 120 km/h a kilometre takes 30 s, so the
  // time term of a flat motorway kilometre is 4.5 × 30 = 135.
  ASSERT_FLOAT_EQ(p.time_weight, 4.5f);
  ASSERT_FLOAT_EQ(p.max_speed_kmh, 120.0f);
  struct Case {
    const char* what;
    EdgeData e;
    float cost;
    float energy;
  };
  // For the flat motorway, cost 500.185 is energy 365.185 plus the 135 time term. The limit of 150
  // is capped at 120 km/h, so it prices the same. The climb of 10 m adds 2000 kg × 9.81 × 10 m =
  // 54.5 Wh, divided by 0.9 motor efficiency, which gives 60.56 Wh. With only one elevation there
  // is no climb term, leaving 180 + 82.3045.
  const std::vector<Case> cases = {
      {"flat motorway", edge("motorway", 1000), 500.185f, 365.185f},
      {"limit above the cap", edge("motorway", 1000, 150), 500.185f, 365.185f},
      {"residential, limit 50", edge("residential", 1000, 50), 777.42f, 191.574f},
      {"primary rising 10 m", edge("primary", 1000, {}, {}, {}, 100.0f, 110.0f), 551.63f,
       180.0f + 60.5556f + 82.3045f},
      {"only one elevation", edge("primary", 1000, {}, {}, {}, 100.0f), 488.04f, 262.3045f},
      {"tertiary falling 50 m", edge("tertiary", 500, {}, {}, {}, 100.0f, 50.0f), 86.65f, 0.1f},
      {"class outside both tables", edge("track", 1000), 1170.52f, 191.574f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(p.compute_cost(c.e), c.cost, 0.01f);
    EXPECT_NEAR(ev_inline(p, c.e), c.cost, 0.01f);
    EXPECT_NEAR(ev_energy(p, c.e), c.energy, 0.01f);
  }
  // Toll rule: the cost refuses the road, the energy estimate still prices it.
  p.tolls = {{"CH", true}};
  EdgeData toll = edge("motorway", 1000, {}, true, "CH");
  EXPECT_EQ(p.compute_cost(toll), IMPASSABLE);
  EXPECT_EQ(ev_inline(p, toll), IMPASSABLE);
  EXPECT_NEAR(ev_energy(p, toll), 365.185f, 0.01f);
}

TEST(EvProfile, BuildRulesFromVehicleRecord) {
  vr::config::EvConfig vehicle;
  // After building, the record's 0.8 and NaN factors both read back as 1.0, while 1.3 is kept. An
  // edge with no class and a footway get 1.15 and 1.18, which are not in this record.
  vehicle.road_class_factors = {{"residential", 0.8f}, {"track", NAN}, {"motorway", 1.3f}};
  vehicle.speed_table = {{"motorway", 150.0f}, {"track", 15.0f}};
  // A time weight of zero and a negative time weight both leave out the time term.
  for (float weight : {0.0f, -2.0f}) {
    vehicle.time_weight = weight;
    EvProfile p = EvProfile::from_config(vehicle);
    EXPECT_FLOAT_EQ(p.road_class_factor("residential"), 1.0f);
    EXPECT_FLOAT_EQ(p.road_class_factor("track"), 1.0f);
    EXPECT_FLOAT_EQ(p.road_class_factor("motorway"), 1.3f);
    EXPECT_FLOAT_EQ(p.road_class_factor(std::nullopt), 1.15f);
    EXPECT_FLOAT_EQ(p.road_class_factor("footway"), 1.18f);
    // The speed cap comes from the speed table's fastest entry, motorway at 150.
    EXPECT_FLOAT_EQ(p.max_speed_kmh, 150.0f);
    // No time term: base 180 + drag 289.35 at 150 km/h, times 1.3; both forms then agree bit
    // for bit.
    EdgeData e = edge("motorway", 1000);
    EXPECT_NEAR(p.compute_cost(e), 610.157f, 0.01f);
    EXPECT_TRUE(same_bits(p.compute_cost(e), ev_inline(p, e)));
  }

  vr::config::EvConfig base180;
  // The efficient variant scales base consumption by 0.833 (180 gives 149.94) and adds 0.05 to
  // regeneration (0.65 gives 0.7). With base 110 the result is 100, not 91.63. With regeneration
  // 0.99 the result is capped at 1.0.
  EvProfile eff = EvProfile::from_config_efficient(base180);
  EXPECT_EQ(eff.name, "ev-efficient");
  EXPECT_NEAR(eff.base_consumption_wh_per_km, 149.94f, 1e-3f);
  EXPECT_NEAR(eff.regen_efficiency, 0.7f, 1e-6f);
  vr::config::EvConfig base110;
  base110.base_consumption_wh_per_km = 110.0f;
  base110.regen_efficiency = 0.99f;
  eff = EvProfile::from_config_efficient(base110);
  EXPECT_FLOAT_EQ(eff.base_consumption_wh_per_km, 100.0f);
  EXPECT_FLOAT_EQ(eff.regen_efficiency, 1.0f);
}

// Here the two forms need only agree within a relative error of 1e-6, not bit for bit; the
// elevation changes range from a drop of 30 m to a rise of 12.5 m.
TEST(EvProfile, RawAndRecordFormsAgreeUpToTimeRounding) {
  EvProfile p = EvProfile::from_config(vr::config::EvConfig{});
  for (const char* cls : {"motorway", "residential", "service", "living_street"})
    for (std::optional<std::int16_t> lim :
         {std::optional<std::int16_t>{}, std::optional<std::int16_t>{30},
          std::optional<std::int16_t>{130}})
      for (float len : {0.5f, 17.3f, 812.6f, 40000.0f})
        for (float drop : {-30.0f, 0.0f, 12.5f}) {
          EdgeData e = edge(cls, len, lim, {}, {}, 200.0f, 200.0f + drop);
          float a = p.compute_cost(e);
          float b = ev_inline(p, e);
          ASSERT_NEAR(a, b, std::fabs(a) * 1e-6f) << cls << " " << len;
        }
}

TEST(RoutingProfile, SelectionByName) {
  // Installs a logger at Warn level whose output goes to stdout, where `CaptureStdout` can read
  // it.
  ASSERT_TRUE(vr::log::install(vr::log::Filter{vr::log::Level::Warn, {}}, false));
  vr::config::EvConfig vehicle;
  struct Case {
    std::string name;
    std::string expected;
    std::string unit;
    bool warns;
    std::string shown = "";  // the name in the warning, when not as given
  };
  // Names match exactly: a change in case, an underscore, a leading space or an empty name each
  // falls back to `car-fast` with a warning.
  const std::vector<Case> cases = {
      {"car-fast", "car-fast", "time (seconds)", false},
      {"car-short", "car-short", "distance (meters)", false},
      {"ev-default", "ev-default", "energy (Wh)", false},
      {"ev-efficient", "ev-efficient", "energy (Wh)", false},
      {"Car-Short", "car-fast", "time (seconds)", true},
      {"car_short", "car-fast", "time (seconds)", true},
      {" ev-default", "car-fast", "time (seconds)", true},
      {"", "car-fast", "time (seconds)", true},
      // A long name (a navigation file's value) is cut.
      {std::string(400, 'p'), "car-fast", "time (seconds)", true,
       std::string(300, 'p') + "\u2026 (cut; 400 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    RoutingProfile p = RoutingProfile::by_name_with_config(c.name, vehicle);
    // Flushes before reading the capture, so that any buffered warning text is included.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.name(), c.expected);
    EXPECT_EQ(p.cost_unit(), c.unit);
    // The warning shows a 400-byte name as its first 300 bytes, followed by an ellipsis and the
    // full length.
    std::string warn =
        "Unknown profile '" + (c.shown.empty() ? c.name : c.shown) + "', falling back to car-fast";
    EXPECT_EQ(out.find(warn) != std::string::npos, c.warns) << out;
    // The warning line also carries the profile module's log target, and only when a warning is
    // expected.
    EXPECT_EQ(out.find("velorin_routing::profile") != std::string::npos, c.warns) << out;
  }
}

TEST(RoutingProfile, TollOverrides) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    List avoid;
    List allow;
    bool allow_all;
    std::map<std::string, bool> expected;
  };
  // Avoid entries are upper-cased and set to true, and allow entries are upper-cased and set to
  // false, so "De" in the allow list turns DE from avoided to allowed. Allowing all clears the
  // map, so even the preset FR entry is gone. In the German case the sharp s upper-cases to "SS".
  const std::vector<Case> cases = {
      {"avoid then allow",
       List{{"de", "AT"}},
       List{{"De"}},
       false,
       {{"AT", true}, {"DE", false}, {"FR", true}}},
      {"allow all wins", List{{"CH"}}, std::nullopt, true, {}},
      {"nothing given", std::nullopt, std::nullopt, false, {{"FR", true}}},
      {"later avoid replaces", List{{"fr"}}, List{}, false, {{"FR", true}}},
      {"unicode upper-casing",
       List{{"\xc3\xa9s", "stra\xc3\x9f"}},
       std::nullopt,
       false,
       {{"FR", true}, {"\xc3\x89S", true}, {"STRASS", true}}},
      // U+01F0 and U+1F80 grow into two characters, U+FB17 into two Armenian capitals.
      {"expanding upper-casing",
       List{{"\xc7\xb0", "\xe1\xbe\x80", "\xef\xac\x97"}},
       std::nullopt,
       false,
       {{"FR", true},
        {"J\xcc\x8c", true},
        {"\xe1\xbc\x88\xce\x99", true},
        {"\xd5\x84\xd4\xbd", true}}},
  };
  for (const char* name : {"car-short", "ev-default"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      RoutingProfile p = RoutingProfile::by_name_with_config(name, vr::config::EvConfig{});
      // The preset FR entry shows that the overrides merge into the existing map rather than
      // replacing it.
      p.tolls()["FR"] = true;  // as the navigation file would have set it
      p = RoutingProfile::with_toll_overrides(std::move(p), c.avoid, c.allow, c.allow_all);
      // Copies the entries into a `std::map`, so the comparison does not depend on the order of
      // the profile's own container.
      std::map<std::string, bool> got(p.tolls().begin(), p.tolls().end());
      EXPECT_EQ(got, c.expected);
    }
  }
  // Pricing after the overrides: German toll roads allowed, Austrian ones refused.
  RoutingProfile p = RoutingProfile::with_toll_overrides(
      RoutingProfile::by_name_with_config("car-fast", {}), List{{"de", "AT"}}, List{{"De"}}, false);
  // After the overrides, the German toll motorway is priced at the normal 27.69 s.
  EXPECT_NEAR(p.compute_cost(edge("motorway", 1000, {}, true, "DE")), 27.6923f, 1e-3f);
  EXPECT_EQ(p.compute_cost(edge("motorway", 1000, {}, true, "AT")), IMPASSABLE);
}

TEST(EdgePricers, MatchTheRawFieldFormsOnEveryClassCode) {
  CarProfile fast = CarProfile::car_fast();
  fast.factors = {{"service", 2.0f}, {"unclassified", 1.1f}};
  fast.tolls = {{"AT", true}, {"DE", false}};
  CarProfile shrt = CarProfile::car_short();
  shrt.tolls = fast.tolls;
  vr::config::EvConfig vehicle;
  vehicle.speed_table = {{"service", 5.0f}};
  EvProfile ev = EvProfile::from_config(vehicle);
  ev.tolls = fast.tolls;
  // Each pricer is prepared once from its profile and must match the raw-field form for all 16
  // class codes, four limits, four countries, and every combination of the toll and elevation
  // flags.
  auto fast_pricer = vr::profile::CarEdgePricer::prepare(fast);
  auto short_pricer = vr::profile::CarEdgePricer::prepare(shrt);
  auto ev_pricer = vr::profile::EvEdgePricer::prepare(ev);
  for (int code = 0; code < 16; ++code)
    for (int limit : {0, 25, 130, 255})
      for (int country : {0, 1, 5, 34})
        for (int flags = 0; flags < 4; ++flags) {
          vr::graph::EdgeView e;
          // The graph stores the class and the country as small codes; these names are what the
          // pricer receives for each code.
          e.highway_type = vr::graph::road_class_name(static_cast<std::uint8_t>(code));
          e.speed_limit_kmh = static_cast<std::uint8_t>(limit);
          e.country_code = vr::graph::country_code_name(static_cast<std::uint8_t>(country));
          e.is_toll = flags & 1;
          e.has_elevation = flags & 2;
          e.distance_m = 123.4f;
          e.from_elevation_m = 410.5f;
          e.to_elevation_m = 402.0f;
          // On an `EdgeView` a limit of 0 stands for no limit, so the raw form gets a false flag
          // in that case.
          bool lim = limit != 0;
          auto sl = static_cast<std::int16_t>(limit);
          ASSERT_TRUE(same_bits(fast_pricer.cost(e),
                                fast.compute_cost_inline(e.highway_type, lim, sl, e.is_toll,
                                                         e.country_code, e.distance_m)));
          ASSERT_TRUE(same_bits(short_pricer.cost(e),
                                shrt.compute_cost_inline(e.highway_type, lim, sl, e.is_toll,
                                                         e.country_code, e.distance_m)));
          // The graph has one elevation flag per edge, so it is passed for both ends.
          ASSERT_TRUE(
              same_bits(ev_pricer.cost(e),
                        ev.compute_cost_inline(e.highway_type, lim, sl, e.is_toll, e.country_code,
                                               e.distance_m, e.from_elevation_m, e.to_elevation_m,
                                               e.has_elevation, e.has_elevation)));
        }
  // A class text outside the code table still prices through the maps.
  vr::graph::EdgeView track;
  track.highway_type = "track";
  track.distance_m = 1000.0f;
  // 1000 m at the default 30 km/h gives 120 s, the same as the record-form case for "track".
  EXPECT_FLOAT_EQ(fast_pricer.cost(track), 120.0f);
}
